// The built program as a web server runs it: a child process with a controlled environment and
// pipes for its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deck_answer.h"
#include "tests/support/expected_deck.h"

namespace {

enum class Input { Pipe, NonBlockingPipe, Closed, Unreadable };
enum class Output { Pipe, Closed, ReaderGone, FullNonBlocking };

struct CgiRun {
  std::string out;
  int status = -1;
  std::size_t bodyTaken = 0;  // bytes of the body the program took before closing its input
};

// Fails the running test with the reason when a step of the harness itself fails (`error` is an
// errno value, 0 when the step succeeded), so that a broken harness never looks like a broken
// program. Returns whether the step failed.
bool HarnessFails(const char* step, int error) {
  if (error == 0) return false;
  ADD_FAILURE() << "harness: " << step << ": " << std::strerror(error);
  return true;
}

int ErrnoUnless(bool succeeded) { return succeeded ? 0 : errno; }

// Fills a non-blocking pipe to the brim, so that the program's first write finds no room.
std::string FillPipe(int writeEnd) {
  if (HarnessFails("fcntl F_SETPIPE_SZ", ErrnoUnless(fcntl(writeEnd, F_SETPIPE_SZ, 4096) >= 0))) {
    return {};
  }
  const int flags = fcntl(writeEnd, F_GETFL);
  if (HarnessFails("fcntl F_GETFL", ErrnoUnless(flags >= 0)) ||
      HarnessFails("fcntl F_SETFL",
                   ErrnoUnless(fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK) == 0))) {
    return {};
  }
  std::string filler;
  const std::string chunk(512, 'f');
  ssize_t n = 0;
  while ((n = write(writeEnd, chunk.data(), chunk.size())) > 0) {
    filler.append(chunk, 0, static_cast<std::size_t>(n));
  }
  if (n < 0 && errno != EAGAIN) HarnessFails("write to fill the pipe", errno);
  return filler;
}

// A descriptor of the harness, closed when it goes out of scope unless closed before.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs the program, or with `launcher` set, the launcher with the program as its argument.
CgiRun RunCgi(const std::vector<std::string>& env, const std::string& body = "",
              Input input = Input::Pipe, Output output = Output::Pipe,
              const char* launcher = nullptr) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  int in[2];
  int out[2];
  if (HarnessFails("pipe2", ErrnoUnless(pipe2(in, O_CLOEXEC) == 0))) return {};
  Fd inRead(in[0]);
  Fd inWrite(in[1]);
  if (HarnessFails("pipe2", ErrnoUnless(pipe2(out, O_CLOEXEC) == 0))) return {};
  Fd outRead(out[0]);
  Fd outWrite(out[1]);
  const Fd writeOnly(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (HarnessFails("open /dev/null", ErrnoUnless(writeOnly.get() >= 0))) return {};

  posix_spawn_file_actions_t actions;
  if (HarnessFails("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&actions))) {
    return {};
  }
  int actionsError = 0;  // the first failure among the file actions
  const auto action = [&](int error) {
    if (actionsError == 0) actionsError = error;
  };
  switch (input) {
    case Input::NonBlockingPipe:
      fcntl(inRead.get(), F_SETFL, fcntl(inRead.get(), F_GETFL) | O_NONBLOCK);
      [[fallthrough]];
    case Input::Pipe:
      action(posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0));
      break;
    case Input::Closed:
      action(posix_spawn_file_actions_addclose(&actions, 0));
      break;
    case Input::Unreadable:
      action(posix_spawn_file_actions_adddup2(&actions, writeOnly.get(), 0));
      break;
  }
  if (output == Output::Closed) {
    action(posix_spawn_file_actions_addclose(&actions, 1));
  } else {
    action(posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1));
  }
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char program[] = WAPDECK_CGI;
  std::string first = launcher != nullptr ? launcher : program;
  char* argv[] = {first.data(), launcher != nullptr ? program : nullptr, nullptr};
  if (output == Output::ReaderGone) outRead.Close();
  const std::string filler = output == Output::FullNonBlocking ? FillPipe(outWrite.get()) : "";

  CgiRun run;
  pid_t pid = 0;
  const int spawned = actionsError != 0
                          ? actionsError
                          : posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  inRead.Close();
  outWrite.Close();
  if (HarnessFails(actionsError != 0 ? "posix_spawn_file_actions" : "posix_spawn", spawned)) {
    return {};
  }

  std::thread writer([&] {
    // Halfway through, a non-blocking input stays empty long enough for the program to find
    // nothing there.
    const std::size_t pause = input == Input::NonBlockingPipe ? body.size() / 2 : body.size();
    std::size_t at = 0;
    while (at < body.size()) {
      if (at == pause) usleep(100 * 1000);
      const std::size_t end = at < pause ? pause : body.size();
      const ssize_t n = write(inWrite.get(), body.data() + at, end - at);
      if (n < 0 && errno == EINTR) continue;
      // The program may stop reading before the body's end: that is its business, not a fault.
      if (n < 0 && errno != EPIPE) HarnessFails("write the body", errno);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    run.bodyTaken = at;
    inWrite.Close();
  });
  if (output != Output::ReaderGone) {
    // Give a program facing a full pipe the time to find it full before draining it.
    if (!filler.empty()) usleep(100 * 1000);
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(outRead.get(), buffer, sizeof buffer)) > 0) {
      run.out.append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0) HarnessFails("read the answer", errno);
    outRead.Close();
    if (run.out.starts_with(filler)) run.out.erase(0, filler.size());
  }
  writer.join();
  int status = 0;
  if (HarnessFails("waitpid", ErrnoUnless(waitpid(pid, &status, 0) == pid))) return {};
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string Answer() { return DeckAnswer(ExpectedDeck()); }

std::vector<std::string> Cgi(const std::string& method, const std::string& path,
                             std::vector<std::string> more = {}) {
  more.insert(more.end(),
              {"GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1", "REQUEST_METHOD=" + method,
               "PATH_INFO=" + path, "SCRIPT_NAME=/cgi-bin/wapdeck.cgi"});
  return more;
}

struct Request {
  std::string method;
  std::string path;
};

void PrintTo(const Request& row, std::ostream* os) {
  *os << "REQUEST_METHOD " << testing::PrintToString(row.method) << ", PATH_INFO "
      << testing::PrintToString(row.path);
}

class EveryRequestTest : public testing::TestWithParam<Request> {};

TEST_P(EveryRequestTest, GetsTheSameBytes) {
  const CgiRun run = RunCgi(Cgi(GetParam().method, GetParam().path));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Answer());
}

INSTANTIATE_TEST_SUITE_P(MethodsAndPaths, EveryRequestTest,
                         testing::Values(Request{"GET", "/main"}, Request{"GET", "/MAIN"},
                                         Request{"get", "/Main"}, Request{"HEAD", "/main"},
                                         Request{"POST", "/main"}, Request{"PUT", "/"},
                                         Request{"DELETE", "/main"}, Request{"BREW", "/x"},
                                         Request{"GET", ""}, Request{"GET", "/"},
                                         Request{"GET", "/main/"}, Request{"GET", "/mainx"},
                                         Request{"GET", "/x/main"},
                                         Request{"GET", "/\xB5\xA5\xB8\xF0"}, Request{"", ""}));

TEST(ExecutableTest, WithoutProtocolTheDeckComesFirst) {
  EXPECT_EQ(RunCgi({"REQUEST_METHOD=GET", "PATH_INFO=/main"}).out, ExpectedDeck());
  const CgiRun bare = RunCgi({}, "ignored");
  EXPECT_EQ(bare.out, ExpectedDeck()) << "started by hand with no variables";
  EXPECT_EQ(bare.status, 0);
}

TEST(ExecutableTest, HostsFromTheEnvironmentAreLinked) {
  const CgiRun run = RunCgi(Cgi(
      "GET", "/main",
      {"WAPDECK_MENU_HOST=menu-2.operator.example.org", "WAPDECK_HEADLINE_ADDRESS=198.51.100.7"}));
  std::string deck = ReadFixture("deck.wml");
  ReplaceAll(deck, "http://wap.example.com/", "http://menu-2.operator.example.org/");
  ReplaceAll(deck, "http://192.0.2.10/", "http://198.51.100.7/");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, DeckAnswer(deck));
}

TEST(ExecutableTest, BadHostFromTheEnvironmentIsRefused) {
  const CgiRun run =
      RunCgi(Cgi("GET", "/main", {"WAPDECK_HEADLINE_ADDRESS=192.0.2.10\"><a href=\"x"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(
      run.out.starts_with("Status: 500 WAPDECK_HEADLINE_ADDRESS is not a dotted IPv4 "
                          "address: four decimal parts from 0 to 255 without leading "
                          "zeros\r\nContent-Type: text/html\r\n"))
      << run.out;
  EXPECT_EQ(run.out.find("<wml>"), std::string::npos);
  EXPECT_EQ(run.out.find("<a href"), std::string::npos);
}

// Faults of the program's surroundings: whatever happens to its streams, it exits 0, and where a
// reader is still there, the reader gets the whole answer.
struct Fault {
  std::string name;
  std::vector<std::string> env;
  std::string body;
  Input input;
  Output output;
};

class FaultTest : public testing::TestWithParam<Fault> {};

TEST_P(FaultTest, ExitsZeroAndAnswersWhoeverListens) {
  const CgiRun run = RunCgi(GetParam().env, GetParam().body, GetParam().input, GetParam().output);
  EXPECT_EQ(run.status, 0);
  if (GetParam().output == Output::Pipe || GetParam().output == Output::FullNonBlocking) {
    EXPECT_EQ(run.out, Answer());
  }
}

const std::string kLong(100 * 1024, 'v');

INSTANTIATE_TEST_SUITE_P(
    Table, FaultTest,
    testing::Values(
        Fault{"StdoutClosed", Cgi("GET", "/main"), "", Input::Pipe, Output::Closed},
        Fault{"ReaderClosedAtOnce", Cgi("GET", "/main"), "", Input::Pipe, Output::ReaderGone},
        Fault{"StdoutFullNonBlockingPipe", Cgi("GET", "/main"), "", Input::Pipe,
              Output::FullNonBlocking},
        Fault{"StdinClosed", Cgi("POST", "/main", {"CONTENT_LENGTH=10"}), "", Input::Closed,
              Output::Pipe},
        Fault{"StdinAtItsEnd", Cgi("POST", "/main", {"CONTENT_LENGTH=10"}), "", Input::Pipe,
              Output::Pipe},
        Fault{"StdinFailsToRead", Cgi("POST", "/main", {"CONTENT_LENGTH=10"}), "",
              Input::Unreadable, Output::Pipe},
        Fault{"BodyShorterThanDeclared", Cgi("POST", "/main", {"CONTENT_LENGTH=100000"}),
              "only this", Input::Pipe, Output::Pipe},
        Fault{"HugeDeclaredLength", Cgi("POST", "/main", {"CONTENT_LENGTH=2147483647"}),
              "0123456789", Input::Pipe, Output::Pipe},
        Fault{"MalformedDeclaredLength", Cgi("POST", "/main", {"CONTENT_LENGTH=1e3"}), "body",
              Input::Pipe, Output::Pipe},
        Fault{
            "EveryVariableLong",
            {"SERVER_PROTOCOL=HTTP/1.1" + kLong, "REQUEST_METHOD=" + kLong, "PATH_INFO=/" + kLong,
             "CONTENT_LENGTH=" + std::string(100 * 1024, '0') + "4", "HTTP_CONTENT_LENGTH=" + kLong,
             "QUERY_STRING=" + kLong, "HTTP_USER_AGENT=" + kLong, "SCRIPT_NAME=" + kLong},
            "body",
            Input::Pipe,
            Output::Pipe}),
    [](const auto& info) { return info.param.name; });

TEST(ExecutableTest, HugeDeclaredLengthCostsNoMemory) {
  // The kernel counts the memory a child had before exec into its peak, so the program runs
  // under a launcher too small to hide anything; the launcher prints "<faults> <peak KiB>".
  const auto peakKiB = [](const std::string& length) {
    const CgiRun run = RunCgi(Cgi("POST", "/main", {"CONTENT_LENGTH=" + length}), "0123456789",
                              Input::Pipe, Output::Pipe, WAPDECK_RUSAGE);
    EXPECT_EQ(run.status, 0) << length;
    return std::stol(run.out.substr(run.out.find(' ') + 1));
  };
  const long normal = peakKiB("10");
  // Sizing anything by the declared 2 GiB, or even by the 1 MiB bound, would show here; half
  // of that bound leaves room for the page or two a sanitizer's allocator varies by.
  EXPECT_LT(peakKiB("2147483647"), normal + 512) << "normal " << normal << " KiB";
  EXPECT_GT(normal, 0);
}

TEST(ExecutableTest, LargeBodyIsReadToItsEnd) {
  const std::string body(2 * 1024 * 1024, 'q');
  const CgiRun run =
      RunCgi(Cgi("POST", "/main", {"CONTENT_LENGTH=" + std::to_string(body.size())}), body);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Answer());
  EXPECT_EQ(run.bodyTaken, body.size());
}

TEST(ExecutableTest, NonBlockingInputIsWaitedFor) {
  const std::string body = "first half, then the second";
  const CgiRun run = RunCgi(Cgi("POST", "/main", {"CONTENT_LENGTH=" + std::to_string(body.size())}),
                            body, Input::NonBlockingPipe);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Answer());
  EXPECT_EQ(run.bodyTaken, body.size()) << "the program stopped at the empty pipe";
}

// Ten thousand processes, each answer checked: a fault that shows once in thousands of runs, or
// that builds up from run to run, shows here. The runs share nothing but the machine, so they go
// one after another on each of the processors this test may use: a sanitizer's runtime, started
// and checked for leaks in every process, makes each run some fifty times dearer.
TEST(ExecutableTest, TenThousandInARow) {
  constexpr int kRuns = 10000;
  const std::string expected = Answer();
  cpu_set_t processors;
  CPU_ZERO(&processors);
  const int lanes =
      sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
  std::atomic<int> next = 0;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int lane = 0; lane < lanes; ++lane) {
    threads.emplace_back([&] {
      for (int i = next++; i < kRuns; i = next++) {
        const CgiRun run = RunCgi(Cgi(i % 2 == 0 ? "GET" : "HEAD", "/main"));
        if (run.status != 0 || run.out != expected) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ExecutableTest, SixtyFourAtOnce) {
  std::vector<CgiRun> runs(64);
  std::vector<std::thread> threads;
  for (CgiRun& run : runs) {
    threads.emplace_back(
        [&run] { run = RunCgi(Cgi("POST", "/main", {"CONTENT_LENGTH=4"}), "body"); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const CgiRun& run : runs) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Answer());
  }
}

}  // namespace
