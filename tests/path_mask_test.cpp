#include "module/path_mask.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Case {
  std::string mask;
  std::string path;
  bool matches;
};

void PrintTo(const Case& row, std::ostream* os) {
  *os << "mask " << testing::PrintToString(row.mask) << ", path "
      << testing::PrintToString(row.path);
}

class PathMaskTest : public testing::TestWithParam<Case> {};

TEST_P(PathMaskTest, Matches) {
  EXPECT_EQ(MatchesMask(GetParam().path, GetParam().mask), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathMaskTest,
    testing::Values(
        // Plain masks match the whole path, letters in any case.
        Case{"/main", "/main", true}, Case{"/main", "/MAIN", true}, Case{"/MaIn", "/mAiN", true},
        Case{"/main", "/main/", false}, Case{"/main", "/mainx", false},
        Case{"/main", "/x/main", false}, Case{"/main", "", false}, Case{"", "", true},
        Case{"", "/", false}, Case{"/main", "/mai", false},
        // "*" and "?".
        Case{"*", "", true}, Case{"*", "/anything/at/all", true}, Case{"/m*", "/m", true},
        Case{"/m*n", "/main", true}, Case{"/m*n", "/mainx", false}, Case{"*main", "/x/main", true},
        Case{"/*/main", "/x/main", true}, Case{"/*/main", "/main", false},
        Case{"/ma?n", "/main", true}, Case{"/ma?n", "/man", false}, Case{"?", "", false},
        Case{"a*b*c", "aXbYc", true}, Case{"a*b*c", "aXbYcZ", false}, Case{"*a*", "bab", true},
        // Sets, ranges, negation, letters in sets.
        Case{"/[mn]ain", "/nain", true}, Case{"/[mn]ain", "/pain", false},
        Case{"/[a-z]", "/q", true}, Case{"/[a-z]", "/Q", true}, Case{"/[A-Z]", "/q", true},
        Case{"/[0-9]", "/5", true}, Case{"/[0-9]", "/a", false}, Case{"/[!0-9]", "/a", true},
        Case{"/[!0-9]", "/5", false}, Case{"/[!m]ain", "/Main", false}, Case{"[*?]", "*", true},
        Case{"[*?]", "x", false},
        // High bytes compare exactly and never fold.
        Case{"/\xB5\xA5", "/\xB5\xA5", true}, Case{"/\xB5\xA5", "/\xB5\xA6", false},
        Case{"/\xC0", "/\xE0", false}, Case{"/[\x80-\xFF]", "/\xC7", true},
        Case{"/[\x80-\xFF]", "/A", false}, Case{"/?", "/\xFF", true},
        // Malformed masks: an unclosed "[" is a byte, "-" at an end is a member, "z-a" is empty.
        Case{"/[main", "/[main", true}, Case{"/[main", "/main", false}, Case{"[", "[", true},
        Case{"[!", "[!", true}, Case{"/[a-]", "/-", true}, Case{"/[a-]", "/a", true},
        Case{"/[-a]", "/-", true}, Case{"/[z-a]", "/m", false}, Case{"/[]", "/]", false},
        Case{"/[]", "/", false}, Case{"/[!]", "/x", true}, Case{"]", "]", true},
        Case{"[[]", "[", true}));

// A backtracking matcher would need longer than the age of the universe for these; the suite's
// time-out is what catches one.
TEST(PathMaskTest, ManyStarsAndBracketsOnALongPath) {
  const std::string path(100 * 1024, 'a');
  const std::string stars(30, '*');
  const std::string spread = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  EXPECT_TRUE(MatchesMask(path, stars));
  EXPECT_TRUE(MatchesMask(path + "b", spread));
  EXPECT_FALSE(MatchesMask(path, spread));
  EXPECT_FALSE(MatchesMask(path, std::string(5000, '[') + "b"));
}

}  // namespace
