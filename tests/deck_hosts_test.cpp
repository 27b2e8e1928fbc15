// The deck's hosts asked for at run time: the rules a host must pass, and the module reading them
// from the request.
#include <gtest/gtest.h>

#include <string>

#include "module/main_unit/MainUnit.h"
#include "module/main_unit/deck.h"
#include "tests/support/deck_text.h"
#include "tests/support/test_records.h"

namespace {

struct HostCase {
  // Becomes part of the test's name through RowName, so it must be unique in its table and hold
  // only letters, digits and underscores.
  const char* name;
  std::string value;
  bool passes;
};

void PrintTo(const HostCase& row, std::ostream* out) { *out << row.name; }

std::string RowName(const testing::TestParamInfo<HostCase>& info) { return info.param.name; }

// Joins copies of part with joint between them: "ab", 3 and "." give "ab.ab.ab". The first copy is
// there from the start, so times 0 gives one copy too.
std::string Repeated(const std::string& part, std::size_t times, const std::string& joint) {
  std::string text = part;
  for (std::size_t i = 1; i < times; ++i) text += joint + part;
  return text;
}

class MenuHostRuleTest : public testing::TestWithParam<HostCase> {};

TEST_P(MenuHostRuleTest, Decides) { EXPECT_EQ(IsMenuHost(GetParam().value), GetParam().passes); }

// Four labels of 63 bytes and three dots make 255 bytes; substr(2) cuts that to 253 and substr(1)
// to 254. The cut shortens only the first label, to 61 or 62 bytes, so every label keeps its own
// rule and the total length alone decides. Label63 and Label64 test the limit of a single label in
// the same way.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuHostRuleTest,
    testing::Values(HostCase{"Default", "wap.example.com", true},
                    HostCase{"MixedCaseDigitsAndHyphens", "Menu-7.operator.example.net", true},
                    HostCase{"OneLabel", "localhost", true}, HostCase{"OneLetter", "a", true},
                    HostCase{"Label63", std::string(63, 'a') + ".example", true},
                    HostCase{"Label64", std::string(64, 'a') + ".example", false},
                    HostCase{"Length253", Repeated(std::string(63, 'a'), 4, ".").substr(2), true},
                    HostCase{"Length254", Repeated(std::string(63, 'a'), 4, ".").substr(1), false},
                    HostCase{"Empty", "", false},
                    HostCase{"LeadingHyphen", "-wap.example.com", false},
                    HostCase{"TrailingHyphen", "wap-.example.com", false},
                    HostCase{"DoubleDot", "wap..example.com", false},
                    HostCase{"LeadingDot", ".wap.example.com", false},
                    HostCase{"TrailingDot", "wap.example.com.", false},
                    HostCase{"Slash", "wap.example.com/x", false},
                    HostCase{"Port", "wap.example.com:80", false},
                    HostCase{"Quote", "wap.example.com\"><a", false},
                    HostCase{"Underscore", "wap_1.example.com", false},
                    HostCase{"Space", "wap example.com", false},
                    HostCase{"HighByte", "wap.\xB5\xA5.com", false}),
    RowName);

class HeadlineAddressRuleTest : public testing::TestWithParam<HostCase> {};

TEST_P(HeadlineAddressRuleTest, Decides) {
  EXPECT_EQ(IsHeadlineAddress(GetParam().value), GetParam().passes);
}

// A zero part passes as "0" but not as "00", the smallest case of a leading zero. 255 and 256 mark
// the limit of a part, and the rows with three and five parts show that exactly four are needed.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadlineAddressRuleTest,
    testing::Values(
        HostCase{"Default", "192.0.2.10", true}, HostCase{"Highest", "255.255.255.255", true},
        HostCase{"Zeros", "0.0.0.0", true}, HostCase{"Mixed", "255.0.100.9", true},
        HostCase{"Part256", "192.0.2.256", false}, HostCase{"Part300", "300.0.2.1", false},
        HostCase{"ThreeParts", "192.0.2", false}, HostCase{"FiveParts", "192.0.2.10.1", false},
        HostCase{"LeadingZero", "192.0.02.10", false}, HostCase{"DoubleZero", "192.0.00.10", false},
        HostCase{"FourDigits", "192.0.0002.10", false}, HostCase{"EmptyPart", "192..2.10", false},
        HostCase{"TrailingDot", "192.0.2.10.", false}, HostCase{"Sign", "192.0.+2.10", false},
        HostCase{"Name", "example.com", false}, HostCase{"Empty", "", false},
        HostCase{"Port", "192.0.2.10:80", false}),
    RowName);

std::string WithHosts(std::string deck, const std::string& menuHost,
                      const std::string& headlineAddress) {
  for (const auto& [from, to] :
       {std::pair{"http://" + std::string(kDefaultMenuHost) + "/", "http://" + menuHost + "/"},
        std::pair{"http://" + std::string(kDefaultHeadlineAddress) + "/",
                  "http://" + headlineAddress + "/"}}) {
    for (std::size_t at = deck.find(from); at != std::string::npos; at = deck.find(from, at)) {
      deck.replace(at, from.size(), to);
      // Goes on behind the inserted text. EachHostIsSetAlone passes a default host as its own
      // replacement, and a search from the same place would find it again without end.
      at += to.size();
    }
  }
  return deck;
}

// Uses a new response for each request, so that one answer cannot carry over into the next, and
// returns the content by value because that response ends with the call.
ByteString Answer(TWebModule1& module, const TestRequest& request) {
  TestResponse response(request);
  EXPECT_TRUE(module.RouteRequest(request, response));
  return response.Content();
}

// The baseline for the tests below, which derive their expected decks from the same DeckText.
TEST(DeckHostsTest, WithNoneSetTheDeckIsTheBuiltOne) {
  TWebModule1 module;
  const TestRequest request(mtGet, "/main");
  EXPECT_EQ(Answer(module, request), DeckText());
}

TEST(DeckHostsTest, HostsTheRequestNamesAreLinked) {
  TWebModule1 module;
  TestRequest request(mtGet, "/main");
  request.SetField("WAPDECK_MENU_HOST", "menu-2.operator.example.org");
  request.SetField("WAPDECK_HEADLINE_ADDRESS", "198.51.100.7");
  const ByteString deck = Answer(module, request);
  EXPECT_EQ(deck, WithHosts(DeckText(), "menu-2.operator.example.org", "198.51.100.7"));
  // WithHosts exchanges links only, so the comparison above would not notice a default host left
  // elsewhere in the deck; these two searches would.
  EXPECT_EQ(deck.find(kDefaultMenuHost), ByteString::npos);
  EXPECT_EQ(deck.find(kDefaultHeadlineAddress), ByteString::npos);
}

TEST(DeckHostsTest, EachHostIsSetAlone) {
  TWebModule1 module;
  TestRequest menuOnly(mtGet, "/main");
  menuOnly.SetField("WAPDECK_MENU_HOST", "m.example.org");
  EXPECT_EQ(Answer(module, menuOnly),
            WithHosts(DeckText(), "m.example.org", std::string(kDefaultHeadlineAddress)));
  TestRequest headlineOnly(mtGet, "/main");
  headlineOnly.SetField("WAPDECK_HEADLINE_ADDRESS", "203.0.113.1");
  EXPECT_EQ(Answer(module, headlineOnly),
            WithHosts(DeckText(), std::string(kDefaultMenuHost), "203.0.113.1"));
}

TEST(DeckHostsTest, AnEmptyValueMeansTheBuiltHost) {
  TWebModule1 module;
  TestRequest request(mtGet, "/main");
  // The menu host rule refuses an empty text, as its table shows, so an empty value has to count
  // as unset before the rule is applied.
  request.SetField("WAPDECK_MENU_HOST", "");
  EXPECT_EQ(Answer(module, request), DeckText());
}

TEST(DeckHostsTest, OneModuleFollowsEachRequest) {
  TWebModule1 module;
  TestRequest other(mtGet, "/main");
  other.SetField("WAPDECK_MENU_HOST", "m.example.org");
  // Shows that the first request really changed the deck. Without that, the comparison below would
  // prove nothing about a host kept from one request to the next.
  EXPECT_NE(Answer(module, other), DeckText());
  const TestRequest plain(mtGet, "/main");
  EXPECT_EQ(Answer(module, plain), DeckText());
}

struct RefusalCase {
  const char* name;
  const char* variable;
  const char* value;
  // Compared whole, so a change to the wording or to a variable's name has to be made here too.
  const char* message;
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }

class DeckHostRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(DeckHostRefusalTest, NamesTheVariableAndTheRule) {
  TWebModule1 module;
  TestRequest request(mtGet, "/main");
  request.SetField(GetParam().variable, GetParam().value);
  TestResponse response(request);
  try {
    module.RouteRequest(request, response);
    // FAIL records the failure and returns from the test, so the check after the catch is skipped.
    // An exception of another type is not caught here and reaches googletest, which fails the
    // test.
    FAIL() << "accepted";
  } catch (const EDeckHostError& e) {
    EXPECT_EQ(e.Message(), GetParam().message);
  }
  // The refusal has to come before any content is set, so that a failed request leaves no part of
  // a deck behind.
  EXPECT_TRUE(response.Content().empty());
}

// One row for each variable. The second value is a well-formed DNS name and would pass as a menu
// host, so the row also shows that each variable is held to its own rule.
INSTANTIATE_TEST_SUITE_P(
    Table, DeckHostRefusalTest,
    testing::Values(
        RefusalCase{"MarkupInMenuHost", "WAPDECK_MENU_HOST", "wap.example.com\"><a",
                    "WAPDECK_MENU_HOST is not a DNS host name: labels of letters, digits and inner "
                    "hyphens (1 to 63 each) joined by single dots, 253 characters at most"},
        RefusalCase{"NameAsHeadlineAddress", "WAPDECK_HEADLINE_ADDRESS", "example.com",
                    "WAPDECK_HEADLINE_ADDRESS is not a dotted IPv4 address: four decimal parts "
                    "from 0 to 255 without leading zeros"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
