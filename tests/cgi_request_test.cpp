/*
 * Tests how a request object takes its fields from environment variables and its body from
 * standard input, with FakeSystem standing in for both. The environment, the input and the planned
 * read results are filled in before the request is constructed, because construction classifies
 * the method and reads the body. The parameterized suites run one test body over a table of rows.
 */
#include "gateway/cgi_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_system.h"
#include "tests/support/method_type_name.h"

namespace {

TEST(CgiRequestTest, ViewsAreReadFromTheEnvironmentAtEachAccess) {
  FakeSystem system;
  system.env = {{"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/main"}, {"SERVER_PROTOCOL", "HTTP/1.1"}};
  const TCGIRequest request(system);
  EXPECT_EQ(request.RequestMethod(), "GET");
  EXPECT_EQ(request.PathInfo(), "/main");
  EXPECT_EQ(request.ServerProtocol(), "HTTP/1.1");
  // The request already exists when these variables change, so the new values show only if each
  // accessor asks the environment again. An erased variable reads as empty.
  system.env["PATH_INFO"] = "/other";
  system.env.erase("SERVER_PROTOCOL");
  EXPECT_EQ(request.PathInfo(), "/other");
  EXPECT_EQ(request.ServerProtocol(), "");
  system.env["REQUEST_METHOD"] = "POST";
  EXPECT_EQ(request.MethodType(), mtGet) << "classified once, at creation";
}

TEST(CgiRequestTest, LongValuesAreReadWhole) {
  FakeSystem system;
  // 102400 bytes and two more; the high bytes stand last, so a value cut short anywhere fails the
  // comparison.
  system.env["PATH_INFO"] = std::string(100 * 1024, 'p') + "\xB5\xA5";
  const TCGIRequest request(system);
  EXPECT_EQ(request.PathInfo(), system.env["PATH_INFO"]);
}

struct Lookup {
  const char* httpContentLength;  // null: unset
  const char* contentLength;
  std::int32_t expected;
};

// GoogleTest finds this overload through the argument's namespace and uses it to describe a
// failing row.
void PrintTo(const Lookup& row, std::ostream* os) {
  const auto value = [](const char* text) {
    return text != nullptr ? testing::PrintToString(text) : "unset";
  };
  *os << "HTTP_CONTENT_LENGTH " << value(row.httpContentLength) << ", CONTENT_LENGTH "
      << value(row.contentLength);
}

class ContentLengthLookupTest : public testing::TestWithParam<Lookup> {};

TEST_P(ContentLengthLookupTest, HttpPrefixedVariableWinsWhenNotEmpty) {
  FakeSystem system;
  // A null leaves the variable unset, which the table keeps apart from a variable set to the empty
  // string.
  if (GetParam().httpContentLength != nullptr) {
    system.env["HTTP_CONTENT_LENGTH"] = GetParam().httpContentLength;
  }
  if (GetParam().contentLength != nullptr) system.env["CONTENT_LENGTH"] = GetParam().contentLength;
  system.readPlan = {-EIO};  // the body itself does not matter here
  const TCGIRequest request(system);
  EXPECT_EQ(request.ContentLength(), GetParam().expected);
}

// An empty HTTP_CONTENT_LENGTH gives way to CONTENT_LENGTH, but a bad one does not: "x" is chosen
// over "7" and, being no number, gives -1.
INSTANTIATE_TEST_SUITE_P(Table, ContentLengthLookupTest,
                         testing::Values(Lookup{nullptr, nullptr, -1}, Lookup{nullptr, "7", 7},
                                         Lookup{"", "7", 7}, Lookup{"3", "7", 3},
                                         Lookup{"3", nullptr, 3}, Lookup{"x", "7", -1}));

TEST(CgiRequestTest, FallbackIsOnlyForTheHttpPrefixWrittenInUpperCase) {
  FakeSystem system;
  system.env = {{"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/p"}};
  const TCGIRequest probe(system);
  // Only PATH_INFO is set, so this name is found by dropping its "HTTP_" prefix. The next two
  // names lack that exact prefix and find nothing.
  EXPECT_EQ(probe.GetFieldByName("HTTP_PATH_INFO"), "/p");
  EXPECT_EQ(probe.GetFieldByName("http_PATH_INFO"), "");
  EXPECT_EQ(probe.GetFieldByName("HTTPPATH_INFO"), "");
  // Once the full name exists it goes before the fallback.
  system.env["HTTP_PATH_INFO"] = "/h";
  EXPECT_EQ(probe.GetFieldByName("HTTP_PATH_INFO"), "/h");
}

struct Method {
  const char* text;
  TMethodType expected;
};

void PrintTo(const Method& row, std::ostream* os) { *os << testing::PrintToString(row.text); }

class MethodTest : public testing::TestWithParam<Method> {};

TEST_P(MethodTest, Classifies) { EXPECT_EQ(ClassifyMethod(GetParam().text), GetParam().expected); }

// Case is ignored, but the whole text must match: a blank at either end, a missing letter or an
// extra one gives mtAny. In the last row \xC5 is "E" (0x45) with its high bit set, which must not
// pass for the letter.
INSTANTIATE_TEST_SUITE_P(Table, MethodTest,
                         testing::Values(Method{"GET", mtGet}, Method{"get", mtGet},
                                         Method{"gEt", mtGet}, Method{"PUT", mtPut},
                                         Method{"POST", mtPost}, Method{"post", mtPost},
                                         Method{"HEAD", mtHead}, Method{"head", mtHead},
                                         Method{"", mtAny}, Method{"GET ", mtAny},
                                         Method{" GET", mtAny}, Method{"GETS", mtAny},
                                         Method{"GE", mtAny}, Method{"DELETE", mtAny},
                                         Method{"OPTIONS", mtAny}, Method{"G\xC5T", mtAny}));

TEST(CgiRequestTest, MissingMethodIsAny) {
  FakeSystem system;
  EXPECT_EQ(TCGIRequest(system).MethodType(), mtAny);
}

// Reading the body, by CONTENT_LENGTH and by what standard input delivers.
struct Body {
  // Becomes part of the generated test's name, so it must be unique in the table and hold no
  // blanks or punctuation.
  std::string name;
  std::string contentLength;
  std::string input;
  // Results of successive reads: a positive entry is a count of bytes, a negative one a negated
  // errno. With {3, 1, 4} and a declared length of 10, 8 bytes come by the plan and 2 are left for
  // reading after it.
  std::deque<long> plan;
  std::string expected;
  // Can be less than the input holds: "LongerThanDeclared" takes 3 of 6 bytes.
  std::size_t consumed;
};

void PrintTo(const Body& row, std::ostream* os) { *os << row.name; }

class BodyTest : public testing::TestWithParam<Body> {};

TEST_P(BodyTest, ReadsToTheDeclaredEndAndNeverPast) {
  FakeSystem system;
  system.env["CONTENT_LENGTH"] = GetParam().contentLength;
  system.input = GetParam().input;
  system.readPlan = GetParam().plan;
  const TCGIRequest request(system);
  EXPECT_EQ(request.Content(), GetParam().expected);
  EXPECT_EQ(system.Consumed(), GetParam().consumed);
  const std::int32_t declared = request.ContentLength();
  // Zero, negative, invalid and absent lengths all come here.
  if (declared <= 0) {
    EXPECT_TRUE(system.readSizes.empty()) << "standard input must not be touched";
  } else {
    // Every read asks for at most what is still owed: the declared length less what the reads
    // before it gave.
    auto owed = static_cast<std::size_t>(declared);
    // For "InPieces" the amount owed before the first four reads is 10, 7, 6 and 2.
    for (std::size_t i = 0; i < system.readSizes.size(); ++i) {
      EXPECT_LE(system.readSizes[i], owed) << "read " << i + 1;
      if (system.readResults[i] > 0) {
        // The min keeps the unsigned count from wrapping round should a read give more than is
        // owed.
        owed -= std::min(owed, static_cast<std::size_t>(system.readResults[i]));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyTest,
    testing::Values(
        Body{"Whole", "5", "hello", {}, "hello", 5},
        Body{"InPieces", "10", "0123456789", {3, 1, 4}, "0123456789", 10},
        Body{"InPiecesWithMoreBehind", "10", "0123456789next request", {3, 1, 4}, "0123456789", 10},
        Body{"LongerThanDeclared", "3", "abcdef", {}, "abc", 3},
        Body{"ShorterThanDeclared", "10", "abc", {}, "abc", 3},
        Body{"FailedRead", "10", "abcdef", {2, -EIO}, "ab", 2},
        Body{"FailedFirstRead", "10", "abcdef", {-EBADF}, "", 0},
        Body{"Zero", "0", "abc", {}, "", 0}, Body{"Negative", "-3", "abc", {}, "", 0},
        Body{"Invalid", "3 ", "abc", {}, "", 0}, Body{"Absent", "", "abc", {}, "", 0},
        Body{"Hex", "$2", "abc", {}, "ab", 2},
        Body{"HighBytes", "2", "\xB5\xA5", {}, "\xB5\xA5", 2}),
    [](const auto& info) { return info.param.name; });

TEST(CgiRequestTest, FailureWhileKeepingTheBodyStillReadsItToItsEnd) {
  FakeSystem system;
  system.env["CONTENT_LENGTH"] = "100000";
  system.input = std::string(100000, 'b') + "next request";
  int reads = 0;
  system.beforeRead = [&] {
    // Only the third read throws. The count moves on past 3, so the reads that drain the rest of
    // the body can succeed.
    if (++reads == 3) throw std::bad_alloc();
  };
  EXPECT_THROW(TCGIRequest{system}, std::bad_alloc);
  EXPECT_EQ(system.Consumed(), 100000U) << "to the declared end, and not a byte past it";
}

TEST(CgiRequestTest, BodyPastTheBoundIsReadAndDropped) {
  FakeSystem system;
  // The excess is itself larger than the bound and no multiple of it.
  const std::size_t size = 2 * TCGIRequest::kContentBound + 123;
  system.input.assign(size, 'b');
  // Marks the front of the body, to show that the kept part is its beginning and not its end.
  system.input[0] = 'a';
  system.env["CONTENT_LENGTH"] = std::to_string(size);
  const TCGIRequest request(system);
  EXPECT_EQ(request.Content().size(), TCGIRequest::kContentBound);
  EXPECT_EQ(request.Content()[0], 'a');
  EXPECT_EQ(system.Consumed(), size) << "read to the declared end";
}

TEST(CgiRequestTest, HugeDeclaredLengthDoesNotSizeAnAllocation) {
  FakeSystem system;
  system.env["CONTENT_LENGTH"] = "2147483647";
  system.input = "0123456789";
  const TCGIRequest request(system);
  EXPECT_EQ(request.Content(), "0123456789");
  // The declared length is the largest std::int32_t, yet only 10 bytes arrive; a capacity below
  // 65536 shows that the buffer follows what was read.
  EXPECT_LT(request.Content().capacity(), std::size_t{1} << 16);
}

}  // namespace
