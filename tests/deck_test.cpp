/*
 * Checks the deck's bytes after they have passed through a page producer, and the hosts in its
 * links. The lines are built once into kDeckLines; the byte tests run them through a new producer,
 * while the link test reads them directly.
 */
#include "module/main_unit/deck.h"

#include <gtest/gtest.h>

#include <string>

#include "module/page_producer.h"
#include "tests/support/deck_text.h"
#include "tests/support/expected_deck.h"

// This file is built once with the default hosts and once with others; WAPDECK_MENU_HOST and
// WAPDECK_HEADLINE_ADDRESS name the hosts the deck under test was built with.

namespace {

const std::array<ByteString, 23> kDeckLines = DefaultDeckLines();

ByteString ProducedDeck() {
  TPageProducer producer;
  producer.HTMLDoc.assign(kDeckLines.begin(), kDeckLines.end());
  return producer.Content();
}

TEST(DeckTest, ProducedBytesAreTheFixtureBytes) {
  // The size is taken from the fixture and not from the produced deck, so 808 applies whichever
  // hosts the build uses.
  EXPECT_EQ(ReadFixture("deck.wml").size(), 808U)
      << "README's length of the deck with the defaults";
  EXPECT_EQ(ProducedDeck(), ExpectedDeck());
}

TEST(DeckTest, KoreanRunsAreKsC5601Bytes) {
  const ByteString deck = ProducedDeck();
  struct Run {
    const char* bytes;
    const char* meaning;
  };
  // Each run includes its neighbouring bytes, such as ">" and "<", so a match proves that the text
  // stands whole in its place.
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
  // Entries 9 to 12 are the options that link outside. Comparing only their beginnings leaves the
  // labels to the test above.
  EXPECT_TRUE(kDeckLines[9].starts_with("        <option  " + menu + "news\">"));
  EXPECT_TRUE(kDeckLines[10].starts_with("        <option  " + menu + "enter\">"));
  EXPECT_TRUE(kDeckLines[11].starts_with("        <option  " + menu + "sport\">"));
  EXPECT_TRUE(kDeckLines[12].starts_with(std::string("        <option  onpick=\"http://") +
                                         WAPDECK_HEADLINE_ADDRESS +
                                         "/up/sections/us/index.hdml\">US "));
}

}  // namespace
