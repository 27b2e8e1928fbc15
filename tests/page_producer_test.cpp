/*
 * Sets lines or a file on a TPageProducer and compares what Content() returns, byte for byte.
 * Lines are joined with CR LF before the tag rules apply, so a tag or a blank run can reach past
 * the end of its line. Tags vanish unless an OnHTMLTag handler supplies a replacement. The last
 * test reuses one producer across changes of its lines and handler, because content is kept
 * between calls.
 */
#include "module/page_producer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "web/exception.h"

namespace {

// Each call has a fresh producer with no handler, so no content kept from an earlier row can reach
// the next.
ByteString Produce(std::vector<ByteString> lines) {
  TPageProducer producer;
  producer.HTMLDoc = std::move(lines);
  return producer.Content();
}

TEST(PageProducerTest, LinesEachEndInCrLf) {
  EXPECT_EQ(Produce({}), "");
  EXPECT_EQ(Produce({""}), "\r\n");
  EXPECT_EQ(Produce({"a", "", "b "}), "a\r\n\r\nb \r\n");
}

struct Case {
  std::string line;
  std::string produced;  // from the line and its CR LF, without a handler
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class TagRuleTest : public testing::TestWithParam<Case> {};

TEST_P(TagRuleTest, AppliesTheTagRules) {
  EXPECT_EQ(Produce({GetParam().line}), GetParam().produced);
}

// Only the blanks right after a "<" go: "<  option  x" keeps the two before the x. An unclosed tag
// swallows the CR LF of its line as well, which is why the last row gives a bare "a".
INSTANTIATE_TEST_SUITE_P(
    Texts, TagRuleTest,
    testing::Values(Case{"no tags at all", "no tags at all\r\n"},
                    Case{"<p mode=\"nowrap\">", "<p mode=\"nowrap\">\r\n"},
                    Case{"a<#tag>b", "ab\r\n"}, Case{"a<#tag x=1 y=\"2 3\">b", "ab\r\n"},
                    Case{"a< \t#tag>b", "ab\r\n"},  // blanks before the "#"
                    Case{"< p>", "<p>\r\n"},        // blanks after a "<" are dropped
                    Case{"<   ?xml", "<?xml\r\n"},  // a one-byte token
                    Case{"<  option  x", "<option  x\r\n"},
                    Case{"< 1a", "<1a\r\n"},  // a digit is a one-byte token
                    Case{"\xB5\xA5<\xB8\xF0", "\xB5\xA5<\xB8\xF0\r\n"},
                    // CR and LF are blanks too: a "<" at the end of a line takes them.
                    Case{"x <", "x <"}, Case{"<  ", "<"},
                    // A tag with no ">" runs to the end of the text.
                    Case{"a<#open to the end", "a"}));

TEST(PageProducerTest, HandlerReplacesTagsWithNameAndParams) {
  TPageProducer producer;
  producer.HTMLDoc = {"[<#greet who=\"big world\" loud>] [<#none>]"};
  std::vector<std::string> seen;
  producer.OnHTMLTag = [&](TEventSource& sender, ByteView name,
                           const std::vector<ByteString>& params, ByteString& replace) {
    EXPECT_EQ(&sender, &producer);
    // Records the call as name|param|param, so that one string shows the order and the split of
    // the parameters.
    std::string call(name);
    for (const auto& param : params) call += "|" + param;
    seen.push_back(call);
    // For any other name the replacement is left untouched, and the tag then yields nothing, as
    // "[]" shows.
    if (name == "greet") replace = "hello";
  };
  EXPECT_EQ(producer.Content(), "[hello] []\r\n");
  // The blank inside the quotes does not split the parameter, and the quotes themselves are gone.
  EXPECT_EQ(seen, (std::vector<std::string>{"greet|who=big world|loud", "none"}));

  producer.StripParamQuotes = false;
  // Without this, front() would still be the entry of the first call. The handler must run again
  // although the lines are unchanged.
  seen.clear();
  producer.Content();
  EXPECT_EQ(seen.front(), "greet|who=\"big world\"|loud");
}

class PageProducerFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, since mkstemp writes the chosen name over the X's.
    char name[] = "/tmp/wapdeck-producer-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Set before the write is checked, so TearDown removes the file even if that check ends SetUp
    // early.
    path_ = name;
    const std::string text = "from\r\nthe file<#x>\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(PageProducerFileTest, FileWinsOverLinesAndIsTakenAsItStands) {
  TPageProducer producer;
  producer.HTMLDoc = {"from the lines"};
  producer.HTMLFile = path_;
  // The tag rules still apply to a file, but its bare LF stays as it is and no CR LF is added.
  EXPECT_EQ(producer.Content(), "from\r\nthe file\n");
}

TEST_F(PageProducerFileTest, MissingFileIsAClearFailure) {
  TPageProducer producer;
  producer.HTMLFile = path_ + ".missing";
  try {
    producer.Content();
    FAIL() << "no failure";
  } catch (const ETemplateFileError& e) {
    EXPECT_NE(e.Message().find(path_ + ".missing"), std::string::npos) << e.Message();
    // The system's reason must be in the message beside the path.
    EXPECT_NE(e.Message().find("No such file"), std::string::npos) << e.Message();
  }
}

// The content of the lines is kept between calls; it must never outlive a change of the lines,
// nor stand in for a handler that came since.
TEST(PageProducerTest, KeptContentFollowsTheLinesAndTheHandler) {
  TPageProducer producer;
  producer.HTMLDoc = {"first<#tag>"};
  EXPECT_EQ(producer.Content(), "first\r\n");
  EXPECT_EQ(producer.Content(), "first\r\n");
  producer.HTMLDoc = {"second<#tag>"};
  EXPECT_EQ(producer.Content(), "second\r\n");
  // Here the list grows in place instead of being assigned anew, and the kept content must still
  // be dropped.
  producer.HTMLDoc.push_back("third");
  EXPECT_EQ(producer.Content(), "second\r\nthird\r\n");
  producer.OnHTMLTag = [](TEventSource&, ByteView, const std::vector<ByteString>&,
                          ByteString& replacement) { replacement = "!"; };
  EXPECT_EQ(producer.Content(), "second!\r\nthird\r\n");
  // Without a handler again, the "!" it produced must not linger.
  producer.OnHTMLTag = nullptr;
  EXPECT_EQ(producer.Content(), "second\r\nthird\r\n");
}

}  // namespace
