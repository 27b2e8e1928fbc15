/*
 * Checks the exact bytes that responses, WriteAll and the server error page hand to the system.
 * SendTest gives each of its tests a FakeSystem with a protocol set; the test builds a request on
 * it, then a response, sets fields, calls Send and looks at the recorded writes. A normal answer
 * is the header block in one write and the content in the next, so the two are compared apart. The
 * server error tests need neither object and write straight to the system.
 */
#include "gateway/cgi_response.h"
#include "gateway/cgi_request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "gateway/exchange_io.h"
#include "gateway/server_error.h"
#include "tests/support/fake_system.h"
#include "web/exception.h"

namespace {

// SERVER_PROTOCOL is set because without it Send writes no header block; the tests of that case
// erase it before they create the request.
class SendTest : public testing::Test {
 protected:
  SendTest() { system_.env["SERVER_PROTOCOL"] = "HTTP/1.1"; }
  FakeSystem system_;
};

TEST_F(SendTest, NormalAnswerIsTwoWrites) {
  const TCGIRequest request(system_);
  TCGIResponse response(request, system_);
  response.ContentType = "text/vnd.wap.wml";
  // The length counts bytes: 5 for the opening tag, 2 high bytes, 6 for the closing tag and 2 for
  // CR LF make the 15 expected below.
  response.SetContent("<wml>\xB5\xA5</wml>\r\n");
  response.Send();
  EXPECT_TRUE(response.Sent);
  ASSERT_EQ(system_.writes.size(), 2U);
  EXPECT_EQ(system_.writes[0],
            "Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 15\r\n"
            "Content:\r\n\r\n");
  EXPECT_EQ(system_.writes[1], "<wml>\xB5\xA5</wml>\r\n");
}

TEST_F(SendTest, SentAfterAFailedWriteButNotAfterAFailureThrown) {
  const TCGIRequest request(system_);
  TCGIResponse refused(request, system_);
  refused.SetContent("body");
  // One failure for the header and one for the body: with a single entry, a body written after the
  // refused header would reach the output.
  system_.writePlan = {-EPIPE, -EPIPE};
  refused.Send();
  EXPECT_EQ(system_.output, "");
  EXPECT_TRUE(refused.Sent) << "the reader is gone; the answer was sent all the same";

  TCGIResponse failing(request, system_);
  // The hook throws out of Send, so Sent may be set only once the writing is over.
  system_.beforeWrite = [] { throw ESystemError("write refused"); };
  EXPECT_THROW(failing.Send(), ESystemError);
  EXPECT_FALSE(failing.Sent);
}

TEST_F(SendTest, NoProtocolNoHeaderBlock) {
  system_.env.erase("SERVER_PROTOCOL");
  const TCGIRequest request(system_);
  TCGIResponse response(request, system_);
  response.SetContent("body");
  response.Send();
  EXPECT_EQ(system_.writes, (std::vector<std::string>{"body"}));
  EXPECT_TRUE(response.Sent);
}

// With nothing set, the response shows its defaults, 200 OK and text/html. The length line is left
// out, not written as 0.
TEST_F(SendTest, EmptyContentHasNoLengthLineAndNoBodyWrite) {
  const TCGIRequest request(system_);
  TCGIResponse response(request, system_);
  response.Send();
  EXPECT_EQ(
      system_.writes,
      (std::vector<std::string>{"Status: 200 OK\r\nContent-Type: text/html\r\nContent:\r\n\r\n"}));
}

TEST_F(SendTest, NothingAtAllWithoutProtocolOrContent) {
  system_.env.erase("SERVER_PROTOCOL");
  const TCGIRequest request(system_);
  TCGIResponse response(request, system_);
  response.Send();
  EXPECT_TRUE(system_.writes.empty());
  // Sent records that Send ran to its end, not that a byte went out.
  EXPECT_TRUE(response.Sent);
}

struct Status {
  std::int32_t code;
  std::string reason;
  std::string contentType;
  std::string header;
};

void PrintTo(const Status& row, std::ostream* os) {
  *os << row.code << " " << testing::PrintToString(row.reason) << ", content type "
      << testing::PrintToString(row.contentType);
}

// WithParamInterface and not TestWithParam, because SendTest already derives from testing::Test
// and a second copy of that base would be ambiguous.
class StatusLineTest : public SendTest, public testing::WithParamInterface<Status> {};

TEST_P(StatusLineTest, FollowsTheStatusRule) {
  const TCGIRequest request(system_);
  TCGIResponse response(request, system_);
  response.StatusCode = GetParam().code;
  response.ReasonPhrase = GetParam().reason;
  response.ContentType = GetParam().contentType;
  response.SetContent("x");
  response.Send();
  ASSERT_EQ(system_.writes.size(), 2U);
  EXPECT_EQ(system_.writes[0], GetParam().header);
}

// Code and reason count only together, when the code is above 0 and the reason is not empty;
// otherwise both give way to 200 OK, so 404 without a reason becomes 200. An empty content type
// has no such fallback: its line is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusLineTest,
    testing::Values(
        Status{404, "Not Found", "text/plain",
               "Status: 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
               "Content:\r\n\r\n"},
        Status{404, "", "t",
               "Status: 200 OK\r\nContent-Type: t\r\nContent-Length: 1\r\nContent:\r\n\r\n"},
        Status{0, "Zero", "t",
               "Status: 200 OK\r\nContent-Type: t\r\nContent-Length: 1\r\nContent:\r\n\r\n"},
        Status{-1, "Neg", "t",
               "Status: 200 OK\r\nContent-Type: t\r\nContent-Length: 1\r\nContent:\r\n\r\n"},
        Status{201, "Created", "",
               "Status: 201 Created\r\nContent-Length: 1\r\nContent:\r\n\r\n"}));

TEST_F(SendTest, ContentLengthLineCarriesTheFieldAsSet) {
  const TCGIRequest request(system_);
  TCGIResponse response(request, system_);
  response.SetContent("abc");
  // Set after SetContent, which gives the field the size of the content, 3 here. The header then
  // says 99 although the body has 3 bytes.
  response.ContentLength = 99;
  response.Send();
  EXPECT_NE(system_.writes[0].find("Content-Length: 99\r\n"), std::string::npos);
}

// Writing continues after short writes and stops at an error.
struct Writes {
  std::string name;
  // What the writes return, in order: a count makes a short write, a negative errno a failed one.
  // Writes after the plan are taken whole.
  std::deque<long> plan;
  std::string expected;
};

class WriteAllTest : public testing::TestWithParam<Writes> {};

TEST_P(WriteAllTest, WritesEveryByteOrStopsAtARealError) {
  FakeSystem system;
  system.writePlan = GetParam().plan;
  WriteAll(system, "0123456789");
  EXPECT_EQ(system.output, GetParam().expected);
}

// After {3, 3, 1} the remaining 3 of 10 bytes go out in a write past the plan. A write that takes
// 0 bytes ends the loop as an error does: a retry would find the plan used up and put out all ten
// bytes where none are expected.
INSTANTIATE_TEST_SUITE_P(Plans, WriteAllTest,
                         testing::Values(Writes{"Whole", {}, "0123456789"},
                                         Writes{"Short", {3, 3, 1}, "0123456789"},
                                         Writes{"ReaderGone", {4, -EPIPE}, "0123"},
                                         Writes{"Closed", {-EBADF}, ""},
                                         Writes{"NothingTaken", {0}, ""}),
                         [](const auto& info) { return info.param.name; });

TEST(ServerErrorTest, ExactBlockAndBody) {
  FakeSystem system;
  WriteServerError(system, "ETemplateFileError", "Cannot open file \"x\"");
  // The message is escaped in the body but not in the status line, so its quotes are entities here
  // and plain there. Content-Length counts the escaped body.
  const std::string body =
      "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>"
      "\r\nException: ETemplateFileError<br>\r\nMessage: Cannot open file "
      "&quot;x&quot;<br></html>\r\n";
  ASSERT_EQ(system.writes.size(), 2U);
  EXPECT_EQ(system.writes[0],
            "Status: 500 Cannot open file \"x\"\r\nContent-Type: text/html\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nContent:\r\n\r\n");
  EXPECT_EQ(system.writes[1], body);
}

TEST(ServerErrorTest, EmptyMessage) {
  FakeSystem system;
  WriteServerError(system, "Exception", "");
  ASSERT_EQ(system.writes.size(), 2U);
  // The blank after 500 stays even when no reason follows it.
  EXPECT_TRUE(system.writes[0].starts_with("Status: 500 \r\nContent-Type: text/html\r\n"));
  EXPECT_TRUE(system.writes[1].ends_with("Message: <br></html>\r\n"));
}

TEST(ServerErrorTest, MessageCannotSplitTheHeaderBlockOrInjectMarkup) {
  FakeSystem system;
  WriteServerError(system, "E<b>", "bad\r\nSet-Cookie: x=1\r\n\r\n<script>alert('&')</script>\x7F");
  ASSERT_EQ(system.writes.size(), 2U);
  const std::string& header = system.writes[0];
  // Each control byte becomes one blank: CR LF gives two, CR LF CR LF four, and 0x7F one. The
  // message thus stays on the status line.
  EXPECT_TRUE(header.starts_with(
      "Status: 500 bad  Set-Cookie: x=1    <script>alert('&')</script> \r\nContent-Type:"))
      << header;
  // find returns the first empty line, so a hit 4 bytes from the end proves that there is no
  // earlier one.
  EXPECT_EQ(header.find("\r\n\r\n"), header.size() - 4) << "one empty line, at the end";
  const std::string& body = system.writes[1];
  EXPECT_NE(body.find("Exception: E&lt;b&gt;<br>"), std::string::npos) << body;
  // The body keeps the message's line breaks and 0x7F as they are, since they cannot end the
  // header block there; only the markup characters and quotes are replaced.
  EXPECT_NE(body.find("Message: bad\r\nSet-Cookie: x=1\r\n\r\n&lt;script&gt;alert(&#39;&amp;&#39;)"
                      "&lt;/script&gt;\x7F<br>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_NE(header.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
}

}  // namespace
