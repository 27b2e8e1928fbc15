/*
 * Pins down which texts ParseContentLength reads as a signed 32-bit number and which give -1, one
 * table row for each text.
 */
#include "web/content_length.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct Case {
  const char* text;
  std::int32_t expected;
};

void PrintTo(const Case& row, std::ostream* os) { *os << testing::PrintToString(row.text); }

class ContentLengthTest : public testing::TestWithParam<Case> {};

TEST_P(ContentLengthTest, ReadsByTheRule) {
  EXPECT_EQ(ParseContentLength(GetParam().text), GetParam().expected);
}

// Leading spaces, one sign and leading zeros are accepted; a tab or a trailing space is not.
// Hexadecimal takes $, x or 0x, but no sign. Values outside the 32-bit range give -1 and do not
// wrap. The lowest value is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit
// int.
INSTANTIATE_TEST_SUITE_P(
    Texts, ContentLengthTest,
    testing::Values(Case{"", -1}, Case{"0", 0}, Case{"-5", -5}, Case{"12", 12}, Case{" 12", 12},
                    Case{"   12", 12}, Case{"12 ", -1}, Case{"+12", 12}, Case{"$1F", 31},
                    Case{"x1f", 31}, Case{"X1F", 31}, Case{"0x1f", 31}, Case{"0X1F", 31},
                    Case{"0x", -1}, Case{"$", -1}, Case{"-$5", -1}, Case{"+0x5", -1},
                    Case{"1e3", -1}, Case{"2147483647", 2147483647}, Case{"2147483648", -1},
                    Case{"-2147483648", -2147483647 - 1}, Case{"-2147483649", -1},
                    Case{"0x7FFFFFFF", 2147483647}, Case{"0x80000000", -1},
                    Case{"99999999999999999999999", -1}, Case{"000000000000000000012", 12},
                    Case{"\t12", -1}, Case{"- 12", -1}, Case{"+", -1}, Case{"-", -1},
                    Case{"12abc", -1}, Case{"0x1G", -1}, Case{"00x1F", -1}, Case{" ", -1}));

}  // namespace
