/*
 * Drives a CGI application through whole request cycles against a fake system and checks the bytes
 * written, the order of system calls and the life of the module. The fixture's Run initializes the
 * application, registers a module class and serves one request; small module classes throw,
 * decline or log into the shared Events list. Other tests wrap steps in GuardedEntry and expect
 * failures that the cycle cannot answer to come out as a failure line in system_.text. The last
 * ones check the raise offset and the formatting and cutting of that line.
 */
#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "app/cgi_application.h"
#include "app/entry.h"
#include "app/failure_line.h"
#include "module/main_unit/MainUnit.h"
#include "tests/support/deck_text.h"
#include "tests/support/fake_system.h"

namespace {

// What the test modules saw happen, in order.
std::vector<std::string>& Events() {
  // One list for the whole test program, since the modules are created by the application and
  // cannot be handed a list of their own. It outlives each test, so the fixture's constructor must
  // clear it.
  static std::vector<std::string> events;
  return events;
}

// A module whose single default action answers "ok", logging its life.
class LoggingModule : public TWebModule {
 public:
  LoggingModule() {
    Events().push_back("module created");
    TWebActionItem& item = Actions.Add("Only");
    // As the default, this item answers although the fixture's environment names no path.
    item.Default = true;
    item.OnAction = [](TEventSource&, const TWebRequest&, TWebResponse& response, bool&) {
      Events().push_back("dispatched");
      response.SetContent("ok");
    };
  }
  ~LoggingModule() override { Events().push_back("module destroyed"); }
};

// Throws before any instance exists, so the application has no module to keep afterwards.
class FailsWhileCreated : public TWebModule {
 public:
  FailsWhileCreated() { throw Exception("design is broken"); }
};

// The base constructor still logs "module created", but the hook throws before the action runs, so
// "dispatched" must not appear.
class FailsInDispatch : public LoggingModule {
 public:
  FailsInDispatch() {
    BeforeDispatch = [](TEventSource&, const TWebRequest&, TWebResponse&, bool&) {
      throw std::bad_alloc();
    };
  }
};

class LeavesUnhandled : public LoggingModule {
 public:
  LeavesUnhandled() {
    // The base constructor has already added "Only", so this loop replaces its handler instead of
    // adding a second action.
    for (const auto& item : Actions) {
      item->OnAction = [](TEventSource&, const TWebRequest&, TWebResponse&, bool& handled) {
        Events().push_back("declined");
        handled = false;
      };
    }
  }
};

class RequestCycleTest : public testing::Test {
 protected:
  RequestCycleTest() {
    Events().clear();
    // CONTENT_LENGTH must agree with the input: "body" is 4 bytes. A test that changes one has to
    // change the other.
    system_.env = {
        {"REQUEST_METHOD", "POST"}, {"SERVER_PROTOCOL", "HTTP/1.0"}, {"CONTENT_LENGTH", "4"}};
    system_.input = "body";
  }

  // Registration has to come before the application's Run, which creates the module; the check
  // between them shows that registering alone does not. The fake system is passed twice because it
  // plays both roles that Run asks for.
  template <class TModule>
  void Run(TCGIApplication& application) {
    application.Initialize();
    application.RegisterModuleClass<TModule>();
    EXPECT_EQ(application.Module(), nullptr) << "registration creates no instance";
    application.Run(system_, system_);
  }

  static std::string ErrorBody(const std::string& className, const std::string& message) {
    return "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1>"
           "<hr>\r\nException: " +
           className + "<br>\r\nMessage: " + message + "<br></html>\r\n";
  }
  // The length is taken from the built body, so this expects a Content-Length in bytes that fits
  // any message. The message appears twice: in the status line and in the HTML.
  static std::string ErrorAnswer(const std::string& className, const std::string& message) {
    const std::string body = ErrorBody(className, message);
    return "Status: 500 " + message +
           "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent:\r\n\r\n" + body;
  }

  FakeSystem system_;
};

TEST_F(RequestCycleTest, TheDeckModuleAnswersWithHeaderBlockAndDeck) {
  TCGIApplication application;
  Run<TWebModule1>(application);
  const std::string deck = DeckText();
  // One write for the header block and one for the content; the indexes below depend on this,
  // hence ASSERT.
  ASSERT_EQ(system_.writes.size(), 2U);
  // Spelled out here rather than taken from DeckAnswer: this is where the header block is tested.
  EXPECT_EQ(system_.writes[0],
            "Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n"
            "Content-Length: " +
                std::to_string(deck.size()) + "\r\nContent:\r\n\r\n");
  EXPECT_EQ(system_.writes[1], deck);
  EXPECT_EQ(system_.log.front(), "prepare");
  EXPECT_EQ(system_.Consumed(), 4U) << "the body was read";
}

TEST_F(RequestCycleTest, OneInstanceAfterTheRecordsKeptUntilTheApplicationGoes) {
  {
    // The inner scope ends the application's life before the last check, which can then see the
    // module's destructor in Events.
    TCGIApplication application;
    Run<LoggingModule>(application);
    EXPECT_NE(application.Module(), nullptr);
    EXPECT_EQ(Events(), (std::vector<std::string>{"module created", "dispatched"}));
    EXPECT_EQ(system_.log,
              (std::vector<std::string>{"prepare", "sandbox", "read", "write", "write"}))
        << "the sandbox comes before the first read, the body before the module";
    EXPECT_EQ(
        system_.output,
        "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\nContent:\r\n\r\nok");
  }
  EXPECT_EQ(Events().back(), "module destroyed");
}

TEST_F(RequestCycleTest, FailureWhileCreatingTheModuleIsTheOnlyOutput) {
  TCGIApplication application;
  Run<FailsWhileCreated>(application);
  // Comparing the whole output shows that no part of a 200 answer went out first.
  EXPECT_EQ(system_.output, ErrorAnswer("Exception", "design is broken"));
  EXPECT_EQ(application.Module(), nullptr);
}

TEST_F(RequestCycleTest, FailureInDispatchKeepsTheModule) {
  {
    TCGIApplication application;
    Run<FailsInDispatch>(application);
    // The two arguments are equal because a std::bad_alloc carries no text of its own: what()
    // gives the type's name.
    EXPECT_EQ(system_.output, ErrorAnswer("std::bad_alloc", "std::bad_alloc"));
    EXPECT_NE(application.Module(), nullptr) << "taken back, not destroyed";
    EXPECT_EQ(Events(), (std::vector<std::string>{"module created"}));
  }
  EXPECT_EQ(Events().back(), "module destroyed");
}

TEST_F(RequestCycleTest, NoSandboxIsTheErrorAnswerWithNothingRead) {
  // Must be set before Run, as the sandbox is installed during the cycle.
  system_.failSandbox = true;
  TCGIApplication application;
  Run<LoggingModule>(application);
  EXPECT_EQ(system_.output,
            ErrorAnswer("ESystemError", "Cannot install the sandbox: Function not implemented"));
  EXPECT_EQ(system_.Consumed(), 0U) << "nothing of the request is read outside the sandbox";
  EXPECT_TRUE(Events().empty()) << "no module either";
  EXPECT_TRUE(system_.text.empty()) << "the failure stays inside the cycle";
  EXPECT_EQ(system_.logLines,
            (std::vector<std::string>{
                "500 answer to POST (no path): ESystemError: Cannot install the sandbox: Function "
                "not implemented"}));
}

TEST_F(RequestCycleTest, FailureWhileReadingTheBodyDrainsItBeforeTheErrorAnswer) {
  system_.env["CONTENT_LENGTH"] = "9";
  system_.input = "012345678";
  // Nine bytes in three portions of 3. The second read throws before it takes anything, so
  // emptying the input needs two more: 3 + 0 + 3 + 3 = 9, which is why the log below holds four
  // reads.
  system_.readPlan = {3, 3, 3};
  int reads = 0;
  system_.beforeRead = [&] {
    if (++reads == 2) throw std::bad_alloc();
  };
  TCGIApplication application;
  Run<LoggingModule>(application);
  EXPECT_EQ(system_.Consumed(), 9U) << "the whole declared body was taken";
  EXPECT_EQ(system_.log, (std::vector<std::string>{"prepare", "sandbox", "read", "read", "read",
                                                   "read", "write", "write"}));
  EXPECT_EQ(system_.output, ErrorAnswer("std::bad_alloc", "std::bad_alloc"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(RequestCycleTest, FailureWhileSendingFollowsWhatWasWritten) {
  TCGIApplication application;
  int writes = 0;
  // The first write, the header block, passes and the second, the content, throws. The 200 header
  // cannot be taken back, so the error answer simply follows it.
  system_.beforeWrite = [&] {
    if (++writes == 2) throw ESystemError("write refused");
  };
  Run<LoggingModule>(application);
  EXPECT_EQ(system_.output,
            "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\nContent:\r\n\r\n" +
                ErrorAnswer("ESystemError", "write refused"));
}

TEST_F(RequestCycleTest, UnhandledRequestWritesNothing) {
  TCGIApplication application;
  Run<LeavesUnhandled>(application);
  // The module has one action yet "declined" is expected twice: after the first refusal it is
  // asked once more before the request is given up.
  EXPECT_EQ(Events(), (std::vector<std::string>{"module created", "declined", "declined"}));
  EXPECT_TRUE(system_.writes.empty());
  EXPECT_TRUE(system_.text.empty());
}

TEST_F(RequestCycleTest, NoModuleClassIsAFailureOfTheCycle) {
  TCGIApplication application;
  // Calls the application directly, because the fixture's Run would register a class.
  application.Run(system_, system_);
  EXPECT_EQ(system_.output, ErrorAnswer("EWebModuleError", "No web module class is registered"));
}

// The entry point's guard, around steps that fail outside the request cycle.
TEST_F(RequestCycleTest, FailurePreparingTheStreamsBecomesTheFailureLine) {
  system_.failPrepare = true;
  TCGIApplication application;
  // The guard turns the exception into text and still returns 0, so the status alone does not tell
  // that the entry failed.
  const int status = GuardedEntry(system_, [&] { Run<LoggingModule>(application); });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(system_.writes.empty());
  // "Exception ESystemError in module <name> at <8 hex digits>.\n<message>." and CR LF.
  const std::string& text = system_.text;
  const std::string head = "Exception ESystemError in module ";
  // All later positions count from here: " at " is 4 bytes, so the address starts at at + 4 and,
  // with its 8 digits, ends at at + 12.
  const std::size_t at = text.find(" at ");
  ASSERT_TRUE(text.starts_with(head) && at != std::string::npos) << text;
  // No slash means that the module is given by its file name, without directories.
  EXPECT_EQ(text.substr(head.size(), at - head.size()).find_first_of("/ "), std::string::npos);
  const std::string address = text.substr(at + 4, 8);
  EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF"), std::string::npos) << address;
  EXPECT_EQ(text.substr(at + 12), ".\nCannot ignore SIGPIPE: Invalid argument.\r\n");
  EXPECT_TRUE(Events().empty()) << "no module when the cycle never began";
}

TEST_F(RequestCycleTest, FailureOfTheErrorAnswerItselfBecomesTheFailureLine) {
  // Every write throws, so the error answer for the broken module fails too and the exception
  // reaches the guard. Its message already ends with a dot, and no second one is added.
  system_.beforeWrite = [] { throw Exception("stdout is gone."); };
  TCGIApplication application;
  EXPECT_EQ(GuardedEntry(system_, [&] { Run<FailsWhileCreated>(application); }), 0);
  EXPECT_TRUE(system_.text.ends_with(".\nstdout is gone.\r\n")) << system_.text;
}

TEST_F(RequestCycleTest, StandardLibraryFailuresAreNamedDemangled) {
  EXPECT_EQ(GuardedEntry(system_, [] { throw std::bad_alloc(); }), 0);
  EXPECT_TRUE(system_.text.starts_with("Exception std::bad_alloc in module ")) << system_.text;
  // A standard exception records no raise offset, so the address is all zeros.
  EXPECT_TRUE(system_.text.ends_with(" at 00000000.\nstd::bad_alloc.\r\n")) << system_.text;
  // Cleared so that the next checks see the second failure's text alone.
  system_.text.clear();
  // A thrown int has no message to show, but its type can still be named.
  EXPECT_EQ(GuardedEntry(system_, [] { throw 42; }), 0);
  EXPECT_TRUE(system_.text.starts_with("Exception int in module ")) << system_.text;
}

TEST(RaiseOffsetTest, SitesOfRaiseDiffer) {
  // Two throw expressions in one function: the offsets must tell the sites apart, not just the
  // functions.
  const auto raise = [](int site) -> std::uintptr_t {
    try {
      if (site == 0) throw Exception("first");
      throw ESystemError("second");
    } catch (const Exception& e) {
      return e.RaiseOffset();
    }
  };
  EXPECT_NE(raise(0), raise(1));
  EXPECT_NE(raise(0), 0U);
}

struct Line {
  std::string message;
  std::string expected;
};

// Found by GoogleTest through the argument's namespace; it prints high bytes as escapes instead of
// raw.
void PrintTo(const Line& row, std::ostream* os) {
  *os << "message " << testing::PrintToString(row.message);
}

class FailureLineTest : public testing::TestWithParam<Line> {};

TEST_P(FailureLineTest, Formats) {
  // 0x1A2B has four digits and is padded to eight: 00001A2B.
  EXPECT_EQ(FormatFailureLine("ESystemError", "wapdeck.cgi", 0x1A2B, GetParam().message),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FailureLineTest,
    testing::Values(
        Line{"broken", "Exception ESystemError in module wapdeck.cgi at 00001A2B.\nbroken."},
        Line{"ends with a dot.",
             "Exception ESystemError in module wapdeck.cgi at 00001A2B.\nends with a dot."},
        Line{"", "Exception ESystemError in module wapdeck.cgi at 00001A2B.\n"},
        Line{"\xB5\xA5", "Exception ESystemError in module wapdeck.cgi at 00001A2B.\n\xB5\xA5."}));

TEST(FailureLineTest, CutTo1023Bytes) {
  // The address keeps its low 32 bits, ABCDEF01. The head up to the line feed takes 37 bytes, so
  // with 2000 of "x" and a dot the uncut line would be 2038 bytes long.
  const std::string line = FormatFailureLine("E", "m", 0xFFFFFFFFABCDEF01, std::string(2000, 'x'));
  EXPECT_EQ(line.size(), kFailureLineLimit);
  EXPECT_TRUE(line.starts_with("Exception E in module m at ABCDEF01.\nxxx"));
  EXPECT_EQ(line.back(), 'x') << "the closing dot is cut away with the rest";
}

}  // namespace
