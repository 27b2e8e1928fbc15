/*
 * Runs one table of address lists through ParseWebServerAddrs and compares each whole result, so a
 * single malformed entry must reject the entire list, not just drop out of it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "gateway/fcgi/web_server_addrs.h"

namespace {

struct Case {
  const char* name;
  const char* text;
  std::optional<std::vector<std::uint32_t>> expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name << " \"" << c.text << '"'; }

class WebServerAddrsTest : public testing::TestWithParam<Case> {};

TEST_P(WebServerAddrsTest, Parses) {
  EXPECT_EQ(ParseWebServerAddrs(GetParam().text), GetParam().expected);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, WebServerAddrsTest,
    testing::Values(
        Case{"One", "127.0.0.1", std::vector<std::uint32_t>{0x7F000001}},
        Case{"Two", "199.170.183.28,199.170.183.71",
             std::vector<std::uint32_t>{0xC7AAB71C, 0xC7AAB747}},
        Case{"Extremes", "0.0.0.0,255.255.255.255", std::vector<std::uint32_t>{0, 0xFFFFFFFF}},
        Case{"PartOver255", "10.0.0.256", std::nullopt},
        Case{"LeadingZero", "10.0.0.01", std::nullopt}, Case{"ThreeParts", "10.0.1", std::nullopt},
        Case{"FiveParts", "10.0.0.1.2", std::nullopt},
        Case{"EmptyEntry", "10.0.0.1,,10.0.0.2", std::nullopt},
        Case{"TrailingComma", "10.0.0.1,", std::nullopt},
        Case{"Space", "10.0.0.1, 10.0.0.2", std::nullopt}, Case{"Sign", "+10.0.0.1", std::nullopt},
        Case{"HostName", "localhost", std::nullopt}, Case{"IPv6", "::1", std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
