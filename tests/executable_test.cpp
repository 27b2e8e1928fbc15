// The built program as a web server runs it: a child process with a controlled environment and
// pipes for its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "expected_deck.h"

namespace {

enum class Input { Pipe, Closed };
enum class Output { Pipe, Closed, ReaderGone };

struct CgiRun {
  std::string out;
  int status = -1;
  std::size_t bodyTaken = 0;  // bytes of the body the program read before closing its input
};

CgiRun RunCgi(const std::vector<std::string>& env, const std::string& body = "",
              Input input = Input::Pipe, Output output = Output::Pipe) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input == Input::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addclose(&actions, 0);
  }
  if (output == Output::Closed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char program[] = WAPDECK_CGI;
  char* argv[] = {program, nullptr};
  if (output == Output::ReaderGone) close(out[0]);

  CgiRun run;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (spawned != 0) return {};

  std::thread writer([&] {
    std::size_t at = 0;
    while (at < body.size()) {
      const ssize_t n = write(in[1], body.data() + at, body.size() - at);
      if (n <= 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    run.bodyTaken = at;
    close(in[1]);
  });
  if (output != Output::ReaderGone) {
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
      run.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
  }
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string Answer() {
  const std::string deck = ExpectedDeck();
  return "Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " +
         std::to_string(deck.size()) + "\r\nContent:\r\n\r\n" + deck;
}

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

TEST(ExecutableTest, ExitsZeroWhateverTheStreams) {
  EXPECT_EQ(RunCgi(Cgi("GET", "/main"), "", Input::Pipe, Output::Closed).status, 0);
  EXPECT_EQ(RunCgi(Cgi("GET", "/main"), "", Input::Pipe, Output::ReaderGone).status, 0);
  const CgiRun noInput = RunCgi(Cgi("POST", "/main", {"CONTENT_LENGTH=10"}), "", Input::Closed);
  EXPECT_EQ(noInput.status, 0);
  EXPECT_EQ(noInput.out, Answer());
}

TEST(ExecutableTest, ShortBodyDoesNotHangOnceInputEnds) {
  const CgiRun run = RunCgi(Cgi("POST", "/main", {"CONTENT_LENGTH=100000"}), "only this");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Answer());
}

TEST(ExecutableTest, LargeBodyIsReadToItsEnd) {
  const std::string body(2 * 1024 * 1024, 'q');
  const CgiRun run =
      RunCgi(Cgi("POST", "/main", {"CONTENT_LENGTH=" + std::to_string(body.size())}), body);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Answer());
  EXPECT_EQ(run.bodyTaken, body.size());
}

TEST(ExecutableTest, HttpContentLengthWinsAndIsHonoured) {
  // The program must stop at the declared 3 bytes; the rest stays in the pipe.
  const CgiRun run =
      RunCgi(Cgi("POST", "/main", {"HTTP_CONTENT_LENGTH=3", "CONTENT_LENGTH=x"}), "abc");
  EXPECT_EQ(run.out, Answer());
}

TEST(ExecutableTest, LongVariables) {
  const std::string big(100 * 1024, 'v');
  const CgiRun run = RunCgi({"SERVER_PROTOCOL=HTTP/1.0", "REQUEST_METHOD=GET", "PATH_INFO=/" + big,
                             "QUERY_STRING=" + big, "HTTP_USER_AGENT=" + big});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Answer());
}

}  // namespace
