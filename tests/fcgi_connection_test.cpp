/*
 * Drives a TFCGIConnection entirely in memory: tests build FastCGI records as byte strings, pass
 * them to Receive, and parse what Output returns back into records for comparison. The responder
 * behind the connection echoes the path and body size it was given, so the expected answer follows
 * from the request bytes alone. Converse does this round trip for the table of cases and for
 * several later tests. The tests about unread output, shutdown, end of input and returned memory
 * call the connection step by step instead, because there the state between calls matters. Output
 * has to be copied before Delivered is told how much of it was sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/cgi_request.h"
#include "gateway/exchange_io.h"
#include "gateway/fcgi/connection.h"
#include "tests/support/fcgi_records.h"

namespace {

using namespace fcgi_test;

// Record types as FastCGI numbers them, for the records a connection sends. The inputs below use
// bare numbers: 1 begins a request, 2 aborts it, 4 carries params, 5 stdin and 8 data, while 9
// asks for values, 10 answers that and 11 reports an unknown type.
constexpr std::uint8_t kStdout = 6;
constexpr std::uint8_t kEnd = 3;

// Answers with what it saw of the request through the CGI request record, so that a test can
// tell which request's pairs and body an answer was made from.
class EchoResponder final : public TFCGIResponder {
 public:
  // The body size written is that of the content the request record exposes, not of the stdin
  // bytes sent: with CONTENT_LENGTH 4 and a body of "abcdef" the answer ends in "body=4". The
  // exact text is matched by the expected answers, so a change of format here must be made in them
  // too.
  bool AnswerRequest(TExchange& exchange) override {
    const TCGIRequest request(exchange);
    ++served;
    WriteAll(exchange, "path=" + std::string(request.PathInfo()) +
                           ";body=" + std::to_string(request.Content().size()));
    return true;
  }
  // Lets a test tell a request that was never served from one whose answer merely has not come out
  // yet.
  int served = 0;
};

// For a value under 128 bytes the pair takes two length bytes, nine for the name and then the
// value, so "/main" makes 16 bytes. PairsAsManyAsTheirBytesAllow counts on this.
std::string Path(const std::string& path) { return Pairs({{"PATH_INFO", path}}); }

// The records answering request `id` whose answer is `text`.
std::vector<Received> Answer(std::uint16_t id, const std::string& text) {
  // One stdout record with the text, an empty one that ends the stream, then the end of the
  // request with protocol status 0. The text must fit in a single record for this to match.
  return {{kStdout, id, text}, {kStdout, id, ""}, {kEnd, id, EndRequest(0)}};
}

// Keeps the order of the parts, so a comparison also fails when answers to successive requests
// come out in the wrong order.
std::vector<Received> Join(std::initializer_list<std::vector<Received>> parts) {
  std::vector<Received> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What a conversation left behind, unrelated to the TExchange a responder answers through.
// Converse fills it by position, so the order of the fields matters.
struct Exchange {
  std::vector<Received> records;
  TFCGIConnection::TState state;
  int served;
};

// Feeds `input` in pieces of `step` bytes (all at once when 0), sending all output at once.
Exchange Converse(const std::string& input, std::size_t step = 0) {
  // Everything is new for each call, so the count of served requests belongs to this input alone.
  // The 7 given to the connection is the number the GetValuesAnswersKnownNamesOnly case expects
  // back for FCGI_MAX_CONNS and FCGI_MAX_REQS.
  EchoResponder responder;
  TFCGITally tally;
  TFCGIConnection connection(responder, 7, tally);
  std::string output;
  for (std::size_t at = 0; at < input.size();) {
    // The last piece is cut to what is left: 16 bytes at step 7 go in as 7, 7 and 2.
    const std::size_t size = step == 0 ? input.size() : std::min(step, input.size() - at);
    connection.Receive(std::string_view(input).substr(at, size));
    at += size;
    // Output is taken once after each piece. Input whose answers pile up past kOutputMark needs a
    // loop that drains until nothing is left, as in UnreadAnswersHoldBackFurtherInput.
    output += connection.Output();
    connection.Delivered(connection.Output().size());
  }
  return {Records(output), connection.State(), responder.served};
}

// An empty `expected` means the connection must send nothing at all, not that its output goes
// unchecked.
struct Case {
  const char* name;
  std::string input;
  std::vector<Received> expected;
  TFCGIConnection::TState state;
};

// GoogleTest finds this by argument type and prints the name for a failing case, in place of a
// dump of the structure's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ConnectionTest : public testing::TestWithParam<Case> {};

TEST_P(ConnectionTest, AnswersAsTheProtocolSays) {
  // Where the input happens to be cut must not show in the result. Single bytes stop at every
  // possible place, and 7 is one less than a record header's 8 bytes, so the cuts drift through
  // headers and contents.
  for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const Exchange result = Converse(GetParam().input, step);
    EXPECT_EQ(result.records, GetParam().expected) << "fed " << step << " bytes at a time";
    EXPECT_EQ(result.state, GetParam().state) << "fed " << step << " bytes at a time";
  }
}

const std::string kGetValues = Pairs({{"FCGI_MAX_CONNS", ""},
                                      {"FCGI_UNKNOWN_NAME", ""},
                                      {"FCGI_MPXS_CONNS", ""},
                                      {"FCGI_MAX_REQS", ""}});

// The keep-connection flag decides between csOpen and csClosing once a request is answered or
// refused; a violation gives csBroken and no records. EndRequest takes the protocol status: 1
// refuses a second request at the same time, 3 an unsupported role. In
// SecondIdIsRefusedAndNeverMixedIn request 1 gets no answer because its stdin is never ended by an
// empty record. In HugePairLengthsDoNotWrap the two lengths and their eight length bytes would add
// up to 6 in 32 bits, which would look like a pair that fits.
INSTANTIATE_TEST_SUITE_P(
    Records, ConnectionTest,
    testing::Values(
        Case{"OneRequestThenClose", Request(1, false, Path("/main")),
             Answer(1, "path=/main;body=0"), TFCGIConnection::csClosing},
        Case{"KeptConnectionServesInTurnAndForgets",
             Request(1, true, Path("/a"), "12345") + Request(2, true, "") +
                 Request(1, true, Path("/c")),
             Join({Answer(1, "path=/a;body=0"), Answer(2, "path=;body=0"),
                   Answer(1, "path=/c;body=0")}),
             TFCGIConnection::csOpen},
        Case{"BodyByContentLength",
             Request(3, false, Pairs({{"CONTENT_LENGTH", "4"}, {"PATH_INFO", "/p"}}), "abcdef"),
             Answer(3, "path=/p;body=4"), TFCGIConnection::csClosing},
        Case{"PaddingIsSkipped",
             Begin(1, false) + Record(4, 1, Path("/x"), 3) + Record(4, 1, "", 255) +
                 Record(5, 1, "", 7),
             Answer(1, "path=/x;body=0"), TFCGIConnection::csClosing},
        Case{"PairsSplitAcrossRecordsAndLongLengths",
             Begin(1, false) + Record(4, 1, Length(9) + Length(200, true)) +
                 Record(4, 1, "PATH_I") + Record(4, 1, "NFO/" + std::string(199, 'q')) +
                 Record(4, 1, "") + Record(5, 1, ""),
             Answer(1, "path=/" + std::string(199, 'q') + ";body=0"), TFCGIConnection::csClosing},
        Case{"FirstOfTwoPairsOfANameCounts",
             Request(1, false, Pairs({{"PATH_INFO", "/first"}, {"PATH_INFO", "/second"}})),
             Answer(1, "path=/first;body=0"), TFCGIConnection::csClosing},
        Case{"StdinBeforeParamsEndWaitsForParams",
             Begin(1, false) + Record(5, 1, "") + Record(4, 1, Path("/late")) + Record(4, 1, ""),
             Answer(1, "path=/late;body=0"), TFCGIConnection::csClosing},
        Case{"GetValuesAnswersKnownNamesOnly",
             Record(9, 0, kGetValues),
             {{10, 0,
               Pairs({{"FCGI_MAX_CONNS", "7"}, {"FCGI_MPXS_CONNS", "0"}, {"FCGI_MAX_REQS", "7"}})}},
             TFCGIConnection::csOpen},
        Case{"UnknownManagementType",
             Record(42, 0, "xyz"),
             {{11, 0, std::string("\x2A\0\0\0\0\0\0\0", 8)}},
             TFCGIConnection::csOpen},
        Case{"NothingIsServedOnTheManagementId",
             Request(0, true, Path("/main")),
             {{11, 0, std::string("\x01\0\0\0\0\0\0\0", 8)},
              {11, 0, std::string("\x04\0\0\0\0\0\0\0", 8)},
              {11, 0, std::string("\x04\0\0\0\0\0\0\0", 8)},
              {11, 0, std::string("\x05\0\0\0\0\0\0\0", 8)}},
             TFCGIConnection::csOpen},
        Case{"AuthorizerRole",
             Begin(5, true, 2) + Record(4, 5, "") + Record(5, 5, ""),
             {{kEnd, 5, EndRequest(3)}},
             TFCGIConnection::csOpen},
        Case{"FilterRoleWithoutKeepConnCloses",
             Begin(5, false, 3),
             {{kEnd, 5, EndRequest(3)}},
             TFCGIConnection::csClosing},
        Case{
            "UnknownRole", Begin(5, true, 77), {{kEnd, 5, EndRequest(3)}}, TFCGIConnection::csOpen},
        Case{"AbortDuringParams",
             Begin(1, true) + Record(4, 1, Path("/gone")) + Record(2, 1, "") + Record(4, 1, "") +
                 Record(5, 1, "") + Request(2, true, Path("/next")),
             Join({{{kEnd, 1, EndRequest(0)}}, Answer(2, "path=/next;body=0")}),
             TFCGIConnection::csOpen},
        Case{"SecondIdIsRefusedAndNeverMixedIn",
             Begin(1, true) + Record(4, 1, Path("/one")) + Begin(2, true) +
                 Record(4, 2, Path("/two")) + Record(4, 2, "") + Record(5, 2, "") +
                 Record(4, 1, "") + Record(5, 1, "x"),
             {{kEnd, 2, EndRequest(1)}},
             TFCGIConnection::csOpen},
        Case{"OtherIdsAndLeftoversAreSkipped",
             Record(5, 9, "stray") + Request(1, true, Path("/a")) + Record(5, 1, "late body") +
                 Record(5, 1, "") + Begin(3, true) + Record(5, 4, "") + Record(4, 4, "") +
                 Record(4, 3, "") + Record(8, 3, "data") + Record(5, 3, ""),
             Join({Answer(1, "path=/a;body=0"), Answer(3, "path=;body=0")}),
             TFCGIConnection::csOpen},
        Case{"VersionOtherThanOne",
             std::string("\x02\x01\0\x01\0\x08\0\0", 8),
             {},
             TFCGIConnection::csBroken},
        Case{"BeginBodyTooShort",
             Record(1, 1, std::string("\0\x01\0\0\0\0\0", 7)),
             {},
             TFCGIConnection::csBroken},
        Case{"PairLengthPastItsStream",
             Begin(1, false) + Record(4, 1, Length(4) + Length(100) + "NAMEvalue") +
                 Record(4, 1, ""),
             {},
             TFCGIConnection::csBroken},
        Case{"HugePairLengthsDoNotWrap",
             Begin(1, false) + Record(4, 1, Length(0x7FFFFFFF) + Length(0x7FFFFFFF) + "x") +
                 Record(4, 1, ""),
             {},
             TFCGIConnection::csBroken},
        Case{"GetValuesCutShort",
             Record(9, 0, Length(14) + Length(0) + "FCGI"),
             {},
             TFCGIConnection::csBroken},
        Case{"SecondBeginForTheActiveId",
             Begin(1, true) + Begin(1, true),
             {},
             TFCGIConnection::csBroken}));

TEST(ConnectionBehaviour, PairsSplitAtEveryByteReadTheSame) {
  // The lengths 301 and 130 do not fit the one-byte form, which ends at 127, so some cuts fall
  // inside a four-byte length.
  const std::string pairs = Pairs({{"REQUEST_METHOD", "POST"},
                                   {"PATH_INFO", "/" + std::string(300, 'p')},
                                   {std::string(130, 'N'), "v"}});
  for (std::size_t cut = 0; cut <= pairs.size(); ++cut) {
    std::string input = Begin(1, false);
    // An empty params record ends the stream, so at the two extreme cuts the empty half must be
    // left out rather than sent.
    if (cut > 0) input += Record(4, 1, pairs.substr(0, cut));
    if (cut < pairs.size()) input += Record(4, 1, pairs.substr(cut));
    input += Record(4, 1, "") + Record(5, 1, "");
    EXPECT_EQ(Converse(input).records, Answer(1, "path=/" + std::string(300, 'p') + ";body=0"))
        << "cut at " << cut;
  }
}

TEST(ConnectionBehaviour, ParamsBeyondTheirBoundBreakTheConnection) {
  const std::string chunk(60000, 'v');
  std::string input = Begin(1, false);
  // With `<=` the total ends up past the bound even when the bound is a multiple of the chunk. The
  // stream is never ended, so the break cannot be put down to a pair cut short at its end.
  for (std::size_t sent = 0; sent <= TFCGIConnection::kParamsBound; sent += chunk.size()) {
    input += Record(4, 1, chunk);
  }
  const Exchange result = Converse(input);
  EXPECT_EQ(result.state, TFCGIConnection::csBroken);
  EXPECT_EQ(result.served, 0);
}

TEST(ConnectionBehaviour, BodyIsKeptUpToTheBoundAndReadToItsEnd) {
  // The surplus must still be consumed as stdin though it is not kept, since the answer is due
  // only after the empty record that follows it.
  const std::size_t length = TCGIRequest::kContentBound + 100000;
  std::string input = Begin(1, false) +
                      Record(4, 1, Pairs({{"CONTENT_LENGTH", std::to_string(length)}})) +
                      Record(4, 1, "");
  for (std::size_t sent = 0; sent < length; sent += 65535) {
    // A record's content length is a 16-bit field, so 65535 bytes is the most one record can
    // carry; the last one takes the remainder.
    input += Record(5, 1, std::string(std::min<std::size_t>(65535, length - sent), 'b'));
  }
  input += Record(5, 1, "");
  EXPECT_EQ(Converse(input, 100000).records,
            Answer(1, "path=;body=" + std::to_string(TCGIRequest::kContentBound)));
}

TEST(ConnectionBehaviour, ViolationsAreNamed) {
  EchoResponder responder;
  TFCGITally tally;
  TFCGIConnection connection(responder, 1, tally);
  // The explicit size is needed because the literal contains zero bytes, at the first of which the
  // string would otherwise end.
  connection.Receive(std::string("\x07\x01\0\x01\0\0\0\0", 8));
  EXPECT_EQ(connection.Violation(), "a record of version 7");
}

TEST(ConnectionBehaviour, InputEndingInsideARecordBreaksIt) {
  // A begin record is 16 bytes, header and body of 8 each: 3 stops inside the header, 12 inside
  // the body.
  for (const std::size_t keep : {std::size_t{3}, std::size_t{12}}) {
    EchoResponder responder;
    TFCGITally tally;
    TFCGIConnection connection(responder, 1, tally);
    connection.Receive(Begin(1, true).substr(0, keep));
    connection.EndOfInput();
    EXPECT_EQ(connection.State(), TFCGIConnection::csBroken) << keep;
  }
  EchoResponder responder;
  TFCGITally tally;
  TFCGIConnection connection(responder, 1, tally);
  // Here the input ends between two records. The request is unfinished, yet no record is torn, so
  // the connection closes without counting as broken.
  connection.Receive(Begin(1, true));
  connection.EndOfInput();
  EXPECT_EQ(connection.State(), TFCGIConnection::csClosing);
}

// A peer that sends request after request and never reads: answers stop piling up at the mark,
// and go on as the peer catches up.
TEST(ConnectionBehaviour, UnreadAnswersHoldBackFurtherInput) {
  const std::string one = Request(1, true, Path("/main"));
  std::string input;
  for (int i = 0; i < 2000; ++i) input += one;
  EchoResponder responder;
  TFCGITally tally;
  TFCGIConnection connection(responder, 1, tally);
  connection.Receive(input);
  EXPECT_FALSE(connection.WantsInput());
  // The margin covers an answer that starts below the mark and ends above it: 25 bytes of text
  // record, 8 of empty record and 16 of end record make 49 before any padding. All 2000 answers
  // come to about 98000 bytes, so a mark raised near that needs more requests here.
  EXPECT_LT(connection.Output().size(), TFCGIConnection::kOutputMark + 100);
  EXPECT_LT(responder.served, 2000);
  std::string output;
  // Nothing more is received in this loop: Delivered alone must make the connection resume with
  // the input it already holds.
  while (!connection.Output().empty()) {
    output += connection.Output();
    connection.Delivered(connection.Output().size());
  }
  EXPECT_EQ(responder.served, 2000);
  EXPECT_EQ(Records(output).size(), 3U * 2000);
  EXPECT_TRUE(connection.WantsInput());
}

TEST(ConnectionBehaviour, ShutdownWaitsForTheRequestInProgress) {
  EchoResponder responder;
  TFCGITally tally;
  TFCGIConnection idle(responder, 1, tally);
  idle.Shutdown();
  EXPECT_EQ(idle.State(), TFCGIConnection::csClosing);

  // This request asks to keep the connection, but after Shutdown that no longer counts once it is
  // answered. The answer is still in Output while the state is csClosing, so a caller has to
  // deliver it before dropping the connection.
  TFCGIConnection busy(responder, 1, tally);
  busy.Receive(Begin(1, true) + Record(4, 1, Path("/p")));
  busy.Shutdown();
  EXPECT_EQ(busy.State(), TFCGIConnection::csOpen);
  busy.Receive(Record(4, 1, "") + Record(5, 1, ""));
  EXPECT_EQ(busy.State(), TFCGIConnection::csClosing);
  EXPECT_EQ(Records(std::string(busy.Output())), Answer(1, "path=/p;body=0"));
}

// When memory is short an idle connection gives back what it keeps for its next request, and a
// busy one keeps what its request needs; either serves on as before.
TEST(ConnectionBehaviour, OnlyAnIdleConnectionGivesItsBuffersBack) {
  EchoResponder responder;
  TFCGITally tally;
  TFCGIConnection connection(responder, 1, tally);
  connection.Receive(Request(1, true, Path(std::string(3000, 'p'))));
  // The connection is not expected to be idle until its answer has been delivered.
  connection.Delivered(connection.Output().size());
  ASSERT_TRUE(connection.Idle());
  const std::size_t kept = connection.Buffered();
  connection.GiveBack();
  EXPECT_LT(connection.Buffered(), 100U) << "kept " << kept;
  // Shows that there was something to give back; without it the check after GiveBack could pass on
  // a connection that had kept nothing.
  EXPECT_GT(kept, 3000U);

  connection.Receive(Begin(2, true) + Record(4, 2, Path(std::string(3000, 'q'))));
  const std::size_t busy = connection.Buffered();
  connection.GiveBack();
  EXPECT_EQ(connection.Buffered(), busy);
  // Finishing the request shows that the 3000 bytes received before GiveBack survived it, which an
  // unchanged count alone would not prove.
  connection.Receive(Record(4, 2, "") + Record(5, 2, ""));
  EXPECT_EQ(Records(std::string(connection.Output())),
            Answer(2, "path=" + std::string(3000, 'q') + ";body=0"));
}

// Only the bytes of the pairs are bounded: however many pairs fit, they are all read, the last
// as surely as the first, and one byte more than the bound is still refused.
TEST(ConnectionBehaviour, PairsAsManyAsTheirBytesAllow) {
  // The pairs take 47 to 50 bytes each, 148890 in all, and kParamsBound must stay above that for
  // the first row to be answered.
  std::string headers;
  for (int i = 0; i < 3000; ++i) {
    headers += Pairs({{"HTTP_X_HEADER_" + std::to_string(i), std::string(30, 'v')}});
  }
  // Empty pairs, two bytes each, and a PATH_INFO pair of 11 bytes and its value: to the bound.
  const std::string empty(TFCGIConnection::kParamsBound - 24, '\0');
  // These 13 bytes and the 11 before them fill the 24 left free by the empty pairs, so one more
  // "p" is one byte too many. The bound must be even, or the zeros would not divide into two-byte
  // pairs and the path would be misread.
  const std::string path = "/" + std::string(12, 'p');
  struct Row {
    const char* name;
    std::string pairs;
    std::vector<Received> expected;
    TFCGIConnection::TState state;
  };
  const Row rows[] = {
      {"ThreeThousandHeadersThenThePath", headers + Path("/last"), Answer(1, "path=/last;body=0"),
       TFCGIConnection::csClosing},
      {"EmptyPairsToTheBoundThenThePath", empty + Path(path), Answer(1, "path=" + path + ";body=0"),
       TFCGIConnection::csClosing},
      {"OneBytePastTheBound", empty + Path(path + "p"), {}, TFCGIConnection::csBroken},
  };
  for (const Row& row : rows) {
    // Pieces of 4093 bytes spread the params over many calls, so the bound has to hold for the
    // running total and not just for what one call brings.
    for (const std::size_t step : {std::size_t{0}, std::size_t{4093}}) {
      const Exchange result = Converse(Request(1, false, row.pairs), step);
      EXPECT_EQ(result.records, row.expected) << row.name << ", fed " << step << " at a time";
      EXPECT_EQ(result.state, row.state) << row.name << ", fed " << step << " at a time";
    }
  }
}

}  // namespace
