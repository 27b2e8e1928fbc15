/*
 * Checks the deck's lines and the page built from them, byte for byte. One constant table of lines
 * feeds all the tests: some look at single lines, while the others pass the table through a page
 * producer and examine the joined result. Expected link texts and lengths are worked out from the
 * configured host macros, so the same checks hold for either build.
 */
#include "module/main_unit/deck.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "module/page_producer.h"
#include "tests/support/deck_text.h"
#include "tests/support/expected_deck.h"

// This file is built once with the default hosts and once with others; WAPDECK_MENU_HOST and
// WAPDECK_HEADLINE_ADDRESS name the hosts the deck under test was built with.

namespace {

const std::array<ByteString, 23> kDeckLines = DefaultDeckLines();

// Builds a new producer for each call, so no test sees state left by another.
ByteString ProducedDeck() {
  TPageProducer producer;
  producer.HTMLDoc.assign(kDeckLines.begin(), kDeckLines.end());
  return producer.Content();
}

TEST(DeckTest, ProducedBytesAreTheFixtureBytes) {
  const std::string expected = ExpectedDeck();
  // Stops here when the fixture can't be read, so that its absence isn't reported as a wrong deck.
  ASSERT_FALSE(expected.empty()) << "fixture missing";
  EXPECT_EQ(ProducedDeck(), expected);
}

TEST(DeckTest, LinesHaveTheirExactShape) {
  EXPECT_EQ(kDeckLines[0], "<?xml version=\"1.0\" encoding=\"ks_c_5601-1987\"?> ");
  // The 48 bytes include the blank after "?>", which is easy to lose when editing the line.
  EXPECT_EQ(kDeckLines[0].size(), 48U);
  EXPECT_EQ(kDeckLines[1], "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" ");
  EXPECT_EQ(kDeckLines[2], "    \"http://www.wapforum.org/DTD/wml_1.1.xml\"> ");
  EXPECT_EQ(kDeckLines[3], "");
  EXPECT_EQ(kDeckLines[5], "<card  title=\"WAP-WML Demo\">");
  EXPECT_EQ(kDeckLines[17], "<card  id=\"bcb\">");
  EXPECT_EQ(kDeckLines[19].size(), 78U);
  EXPECT_EQ(kDeckLines[22], "</wml>");
  for (std::size_t line = 9; line <= 13; ++line) {
    EXPECT_TRUE(kDeckLines[line].starts_with("        <option  onpick=\"")) << line + 1;
  }
  for (const ByteView line : kDeckLines) EXPECT_EQ(line.find('\t'), ByteView::npos) << line;
}

TEST(DeckTest, KoreanRunsAreKsC5601Bytes) {
  const ByteString deck = ProducedDeck();
  struct Run {
    const char* bytes;
    const char* meaning;
  };
  // The neighbouring ">", "<", "?" or CR LF is part of a run, so extra or missing bytes at that
  // edge fail the search too.
  for (const Run run :
       {Run{"Quorbel \xB5\xA5\xB8\xF0\r\n", "demo"},
        Run{">\xB1\xB9\xB3\xBB\xB4\xBA\xBD\xBA<", "domestic news"},
        Run{">\xBF\xAC\xBF\xB9<", "entertainment"}, Run{">\xBD\xBA\xC6\xF7\xC3\xF7<", "sports"},
        Run{">US \xC7\xEC\xB5\xE5\xB6\xF3\xC0\xCE<", "headlines"},
        Run{"Quorbel5\xB6\xF5?", "what is"}}) {
    EXPECT_NE(deck.find(run.bytes), ByteString::npos) << run.meaning;
  }
  EXPECT_EQ(deck.find("\xEB\x8D\xB0\xEB\xAA\xA8"), ByteString::npos)
      << "UTF-8 form of the demo run";
}

TEST(DeckTest, LinksNameTheConfiguredHosts) {
  const std::string menu = std::string("onpick=\"http://") + WAPDECK_MENU_HOST + "/menu.cgi?menu=";
  EXPECT_TRUE(kDeckLines[9].starts_with("        <option  " + menu + "news\">"));
  EXPECT_TRUE(kDeckLines[10].starts_with("        <option  " + menu + "enter\">"));
  EXPECT_TRUE(kDeckLines[11].starts_with("        <option  " + menu + "sport\">"));
  EXPECT_TRUE(kDeckLines[12].starts_with(std::string("        <option  onpick=\"http://") +
                                         WAPDECK_HEADLINE_ADDRESS +
                                         "/up/sections/us/index.hdml\">US "));
}

TEST(DeckTest, LengthIsTheLinesPlusTwoBytesEach) {
  const std::size_t lines =
      std::accumulate(kDeckLines.begin(), kDeckLines.end(), std::size_t{0},
                      [](std::size_t sum, ByteView l) { return sum + l.size(); });
  // 23 lines with CR LF after each add 2 * 23 = 46 bytes.
  EXPECT_EQ(ProducedDeck().size(), lines + 46);
  // The menu host occurs in three links and the headline address in one. A shorter host makes the
  // unsigned difference wrap, but the later addition wraps back: a menu host of 13 characters
  // against 15 gives 808 - 6 = 802.
  const std::size_t hostGrowth =
      3 * (std::string(WAPDECK_MENU_HOST).size() - std::string("wap.example.com").size()) +
      (std::string(WAPDECK_HEADLINE_ADDRESS).size() - std::string("192.0.2.10").size());
  EXPECT_EQ(ProducedDeck().size(), 808 + hostGrowth);
}

}  // namespace
