// The built responder as a long-running process meets a hostile or failing world: descriptors
// or memory running out, peers that never finish or never leave, systemd handing it the wrong
// socket, an operator's signals. Each test is a fault it once did not survive.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fcgi_checks.h"
#include "tests/support/fcgi_responder.h"

namespace {

using namespace fcgi_test;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// One request on a connection of its own, answered in full.
void ExpectServed(const Responder& responder, std::uint16_t id = 1) {
  const int fd = responder.Connect();
  SendAll(fd, fcgi_test::Request(id, false, kGet));
  ExpectAnswer(ReadAnswers(fd), id);
  close(fd);
}

bool Alive(const Responder& responder) { return kill(responder.Pid(), 0) == 0; }

// A process's memory figures mean nothing under the address sanitizer's allocator.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryFigures = false;
#else
constexpr bool kMemoryFigures = true;
#endif

struct Exit {
  int status = -1;
  std::string log;
};

// The program started as systemd starts a socket-activated service, with `socket` as
// descriptor 3 and LISTEN_FDS as given; how it ended and what it logged.
Exit RunActivated(int socket, const std::string& listenFds) {
  char log[] = "/tmp/wapdeck-activated-XXXXXX";
  const int logFd = mkstemp(log);
  if (logFd < 0) SetupFailed("mkstemp");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  posix_spawn_file_actions_adddup2(&actions, socket, 3);
  std::string fds = "LISTEN_FDS=" + listenFds;
  std::vector<char*> env = {fds.data(), nullptr};
  std::string program = WAPDECK_CGI;
  std::string shell = "/bin/sh";
  std::string dashC = "-c";
  std::string script = "LISTEN_PID=$$ exec \"$0\"";
  std::vector<char*> argv = {shell.data(), dashC.data(), script.data(), program.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    SetupFailed("posix_spawn");
  }
  Exit run;
  for (int i = 0; i < 1000 && run.status < 0; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      usleep(10000);
    }
  }
  if (run.status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  char buffer[4096];
  for (ssize_t got = 0;
       (got = pread(logFd, buffer, sizeof buffer, static_cast<off_t>(run.log.size()))) > 0;) {
    run.log.append(buffer, static_cast<std::size_t>(got));
  }
  close(logFd);
  unlink(log);
  return run;
}

struct Activation {
  const char* name;
  bool connected;  // a connected socket as descriptor 3 (Accept=yes) rather than a listening one
  std::string listenFds;
  std::string logged;
};

void PrintTo(const Activation& a, std::ostream* out) { *out << a.name; }

class ActivationTest : public testing::TestWithParam<Activation> {};

// systemd restarts a service that fails: one that cannot serve must say so and fail, never
// answer as a CGI program and exit 0.
TEST_P(ActivationTest, AnUnusableSocketIsAStartFailure) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) SetupFailed("socketpair");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;  // an abstract name, gone with the socket
  const std::string name = "wapdeck-activation-" + std::to_string(getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  if (listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
      listen(listener, 8) != 0) {
    SetupFailed("listen");
  }
  const Exit run = RunActivated(GetParam().connected ? pair[0] : listener, GetParam().listenFds);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.log.find(GetParam().logged), std::string::npos) << run.log;
  for (const int fd : {pair[0], pair[1], listener}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Systemd, ActivationTest,
    testing::Values(Activation{"ConnectedSocket", true, "1",
                               "descriptor 3, which is not a listening socket"},
                    Activation{"TwoSockets", false, "2", "systemd passed LISTEN_FDS=\"2\""},
                    Activation{"NoCount", false, "", "systemd passed LISTEN_FDS=\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Out of descriptors before the first connection: nothing will close to free one, so only a
// timer can bring accepting back; once the limit is raised, the waiting peer is served.
TEST(DaemonTest, AcceptingResumesAfterDescriptorsRanOut) {
  Responder responder({});
  // No room for one descriptor more than those it holds once its event loop is set up.
  const std::string fds = "/proc/" + std::to_string(responder.Pid()) + "/fd";
  const auto ready = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      if (std::filesystem::read_symlink(entry.path()) == "anon_inode:[eventpoll]") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(ready));
  std::size_t open = 0;
  int highest = -1;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    ++open;
    highest = std::max(highest, std::stoi(entry.path().filename()));
  }
  if (static_cast<std::size_t>(highest + 1) != open) {
    SetupFailed("descriptors with gaps: " + std::to_string(open) + " up to " +
                std::to_string(highest));
  }
  const rlimit none{open, 1024};
  if (prlimit(responder.Pid(), RLIMIT_NOFILE, &none, nullptr) != 0) SetupFailed("prlimit");
  const int fd = responder.Connect();
  SendAll(fd, fcgi_test::Request(1, false, kGet));
  ASSERT_TRUE(Eventually([&] {
    return responder.Log().find("cannot accept connections: Too many open files") !=
           std::string::npos;
  })) << responder.Log();
  // Several pauses pass: the episode is still one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Count(responder.Log(), "cannot accept"), 1U) << responder.Log();
  const rlimit room{open + 8, 1024};
  if (prlimit(responder.Pid(), RLIMIT_NOFILE, &room, nullptr) != 0) SetupFailed("prlimit");
  ExpectAnswer(ReadAnswers(fd), 1);
  close(fd);
  ExpectServed(responder, 2);
}

// An idle peer holds a connection for as long as it likes, until the bound needs its place.
TEST(DaemonTest, IdlePeersAtTheBoundMakeRoomForANewOne) {
  Responder responder({});
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) idle.push_back(responder.Connect());
  ExpectServed(responder);
  ASSERT_TRUE(Eventually([&] {
    return responder.Log().find("closed the connection idle the longest") != std::string::npos;
  })) << responder.Log();
  for (const int fd : idle) close(fd);
}

// A peer that starts a request and goes silent, or stops in the middle of a record.
TEST(DaemonTest, ARequestThatNeverFinishesIsClosed) {
  Responder responder({.env = {"WAPDECK_REQUEST_TIMEOUT=1"}});
  const int begun = responder.Connect();
  SendAll(begun, Begin(1, true));
  const int cut = responder.Connect();
  SendAll(cut, Begin(1, true) + Record(4, 1, kGet).substr(0, 5));
  const int idle = responder.Connect();
  for (const int fd : {begun, cut}) EXPECT_TRUE(ClosesWithoutAWord(fd));
  EXPECT_EQ(Count(responder.Log(), "sent no byte of its unfinished request for 1 s"), 1U) << responder.Log();
  // A kept connection between requests is not timed: the web server owns its idle time.
  SendAll(idle, fcgi_test::Request(3, true, kGet));
  ExpectAnswer(ReadAnswers(idle), 3);
  for (const int fd : {begun, cut, idle}) close(fd);
}

TEST(DaemonTest, ADrainEndsAtItsDeadlineDespiteAStalledPeer) {
  Responder responder({.env = {"WAPDECK_DRAIN_TIMEOUT=1"}});
  const int stalled = responder.Connect();
  SendAll(stalled, Begin(1, true));
  ExpectServed(responder);  // the stalled one has surely been accepted now
  responder.Signal(SIGTERM);
  EXPECT_EQ(responder.Wait(), 0);
  const std::string log = responder.Log();
  EXPECT_NE(log.find("drain timeout of 1 s (WAPDECK_DRAIN_TIMEOUT) passed: dropped 1 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("wapdeck: stopped after SIGTERM: "), std::string::npos) << log;
  close(stalled);
}

struct StopDelay {
  const char* name;
  std::string workers;
  bool signalTwice;  // an impatient operator: the drain starts at once
};

void PrintTo(const StopDelay& d, std::ostream* out) { *out << d.name; }

class StopDelayTest : public testing::TestWithParam<StopDelay> {};

// A web server stopped at the same moment goes on forwarding for a while: during the delay a new
// connection is still answered, and then the drain runs as without one.
TEST_P(StopDelayTest, ServesAsBeforeUntilTheDelayEnds) {
  const bool twice = GetParam().signalTwice;
  Responder responder({.env = {"WAPDECK_WORKERS=" + GetParam().workers,
                               twice ? "WAPDECK_STOP_DELAY=3600" : "WAPDECK_STOP_DELAY=2"}});
  const int kept = responder.Connect();
  SendAll(kept, fcgi_test::Request(1, true, kGet));
  ExpectAnswer(ReadAnswers(kept), 1);
  const std::size_t workers = std::stoul(GetParam().workers);
  const auto signalled = std::chrono::steady_clock::now();
  responder.Signal(SIGTERM);
  const std::string line = twice ? "stopping after SIGTERM in 3600 s (WAPDECK_STOP_DELAY)"
                                 : "stopping after SIGTERM in 2 s (WAPDECK_STOP_DELAY)";
  ASSERT_TRUE(Eventually([&] { return Count(responder.Log(), line) == workers; }))
      << responder.Log();
  ExpectServed(responder, 2);
  SendAll(kept, fcgi_test::Request(3, true, kGet));
  ExpectAnswer(ReadAnswers(kept), 3);
  if (twice) responder.Signal(SIGTERM);
  EXPECT_TRUE(ClosesWithoutAWord(kept)) << "the drain closes an idle connection";
  EXPECT_EQ(responder.Wait(), 0) << responder.Log();
  const auto took = std::chrono::steady_clock::now() - signalled;
  if (!twice) {
    EXPECT_GE(took, std::chrono::seconds(2));
  }
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(Count(responder.Log(), "wapdeck: stopped after SIGTERM: "), workers) << responder.Log();
  close(kept);
}

INSTANTIATE_TEST_SUITE_P(Pods, StopDelayTest,
                         testing::Values(StopDelay{"OneProcess", "1", false},
                                         StopDelay{"Workers", "2", false},
                                         StopDelay{"SecondSignal", "1", true},
                                         StopDelay{"SecondSignalToWorkers", "2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// At the bound with every connection busy, new peers wait in the backlog; a stop takes them too,
// so that what has reached the process is answered.
TEST(DaemonTest, AStopAtTheBoundAnswersTheBacklog) {
  Responder responder({.env = {"WAPDECK_DRAIN_TIMEOUT=2"}});
  std::vector<int> busy;
  for (int i = 0; i < 512; ++i) {
    busy.push_back(responder.Connect());
    SendAll(busy.back(), Begin(1, true));
  }
  ASSERT_TRUE(Eventually([&] {
    return responder.Log().find("none of them idle") != std::string::npos;
  })) << responder.Log();
  std::vector<int> waiting;
  for (std::uint16_t id = 1; id <= 8; ++id) {
    waiting.push_back(responder.Connect());
    SendAll(waiting.back(), fcgi_test::Request(id, false, kGet));
  }
  responder.Signal(SIGTERM);
  for (std::uint16_t id = 1; id <= 8; ++id) ExpectAnswer(ReadAnswers(waiting[id - 1]), id);
  EXPECT_EQ(responder.Wait(), 0);
  EXPECT_NE(responder.Log().find("dropped 512 connection(s)"), std::string::npos)
      << responder.Log();
  for (const int fd : busy) close(fd);
  for (const int fd : waiting) close(fd);
}

// Every pair of a request once cost an index entry sixteen times its size on the wire.
TEST(DaemonTest, RequestsOfEmptyPairsCostNoMoreThanTheirBytes) {
  Responder responder({});
  const std::string pairs(131000 * 2, '\0');  // 131,000 empty pairs, inside the PARAMS bound
  std::string request = Begin(1, false);
  for (std::size_t at = 0; at < pairs.size(); at += 65535) {
    request += Record(4, 1, pairs.substr(at, 65535));
  }
  request += Record(4, 1, "") + Record(5, 1, "");
  std::vector<int> peers;
  for (int i = 0; i < 64; ++i) {
    peers.push_back(responder.Connect());
    SendAll(peers.back(), request);
  }
  for (const int fd : peers) {
    EXPECT_TRUE(ClosesWithoutAWord(fd));
    close(fd);
  }
  ExpectServed(responder);
  // The pairs themselves are 256 KiB a connection; their index once added 6 MiB to each.
  if (kMemoryFigures) {
    EXPECT_LT(StatusKiB(responder.Pid(), "VmHWM"), 64 * 1024) << "kB at most";
  }
  EXPECT_NE(responder.Log().find("a PARAMS stream of 131000 pairs, more than 1024"),
            std::string::npos)
      << responder.Log();
}

// At the budget the process reads one connection at a time rather than grow; none is stalled
// for good.
TEST(DaemonTest, TheMemoryBudgetHoldsInputBackAndLosesNothing) {
  std::vector<std::jthread> senders;  // joined once the responder has gone, whatever happened
  Responder responder({.env = {"WAPDECK_MEMORY_BUDGET=1"}});
  const std::string body(900 * 1024, 'b');
  const std::string request = fcgi_test::Request(
      1, false, kGet + Pairs({{"CONTENT_LENGTH", std::to_string(body.size())}}), body);
  std::vector<int> peers;
  for (int i = 0; i < 32; ++i) {
    peers.push_back(responder.Connect());
    senders.emplace_back([fd = peers.back(), &request] {
      try {
        SendAll(fd, request);
      } catch (...) {
        // The responder has gone: the test has failed already.
      }
    });
  }
  for (const int fd : peers) ExpectAnswer(ReadAnswers(fd), 1);
  for (const int fd : peers) close(fd);
  // 32 bodies held at once would be 28 MiB.
  if (kMemoryFigures) {
    EXPECT_LT(StatusKiB(responder.Pid(), "VmHWM"), 8 * 1024) << "kB at most";
  }
  EXPECT_EQ(responder.Complaints(), "");
}

// Peers that fill the budget with requests they never finish, then leave: the process notices
// each of them go, one connection at a time, and serves the next peer at once.
TEST(DaemonTest, PeersLeavingAtTheBudgetFreeItForTheNext) {
  Responder responder({.env = {"WAPDECK_MEMORY_BUDGET=1"}});
  ExpectServed(responder);  // its signals are taken over by now: SIGUSR1 asks for a status line
  const std::string unfinished = Begin(1, false) +
                                 Record(4, 1, kGet + Pairs({{"CONTENT_LENGTH", "2000000"}})) +
                                 Record(4, 1, "") + Record(5, 1, std::string(60000, 'b')) +
                                 Record(5, 1, std::string(60000, 'b'));
  std::vector<int> peers;
  for (int i = 0; i < 100; ++i) {
    peers.push_back(responder.Connect());
    // As much as the responder takes now: at the budget it takes nothing more.
    for (std::size_t at = 0; at < unfinished.size();) {
      const ssize_t sent = send(peers.back(), unfinished.data() + at, unfinished.size() - at,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) break;
      at += static_cast<std::size_t>(sent);
    }
  }
  const int fd = responder.Connect();  // waits in the backlog while the budget is spent
  // The status line's count of what the buffers hold, once it says the budget is spent.
  const auto spent = [&] {
    responder.Signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = responder.Log();
    const std::size_t end = log.rfind(" KiB buffered of a 1 MiB budget");
    if (end == std::string::npos) return false;
    const std::size_t start = log.rfind(' ', end - 1) + 1;
    return std::stoul(log.substr(start, end - start)) >= 1024;
  };
  ASSERT_TRUE(Eventually(spent)) << responder.Log();
  for (const int peer : peers) close(peer);
  SendAll(fd, fcgi_test::Request(1, false, kGet));
  ExpectAnswer(ReadAnswers(fd), 1);
  close(fd);
}

// Memory runs out in the middle of requests: those connections end, the process serves on; with
// workers, the supervisor does not take it for a failure to start.
TEST(DaemonTest, RunningOutOfMemoryEndsConnectionsNotTheProcess) {
  if (!kMemoryFigures) GTEST_SKIP() << "the address sanitizer reserves terabytes at start";
  for (const char* workers : {"1", "4"}) {
    Responder responder(
        {.env = {"WAPDECK_MEMORY_BUDGET=4096", "WAPDECK_WORKERS=" + std::string(workers)},
         .launcher = {"/usr/bin/prlimit", "--as=48000000", "--"}});
    ExpectServed(responder);
    // Requests whose pairs and bodies are held at once, until memory runs out.
    const std::string pairs =
        Pairs({{"X", std::string(250000, 'x')}, {"CONTENT_LENGTH", "1000000"}});
    std::string request = Begin(1, false);
    for (std::size_t at = 0; at < pairs.size(); at += 65535) {
      request += Record(4, 1, pairs.substr(at, 65535));
    }
    request += Record(4, 1, "");
    for (std::size_t at = 0; at < 1000000; at += 65535) {
      request += Record(5, 1, std::string(std::min<std::size_t>(65535, 1000000 - at), 'b'));
    }
    std::vector<int> peers;
    for (int i = 0; i < 80; ++i) {
      peers.push_back(responder.Connect());
      // A connection the responder gave up on stops taking bytes.
      for (std::size_t at = 0; at < request.size();) {
        const ssize_t sent =
            send(peers.back(), request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) break;
        at += static_cast<std::size_t>(sent);
      }
    }
    ASSERT_TRUE(Eventually([&] {
      return responder.Log().find("closing a connection the responder failed on") !=
             std::string::npos;
    })) << workers
        << " worker(s): " << responder.Log();
    for (const int fd : peers) close(fd);
    ASSERT_TRUE(Alive(responder)) << responder.Log();
    for (std::uint16_t id = 1; id <= 8; ++id) ExpectServed(responder, id);
    EXPECT_EQ(responder.Log().find("broke the protocol"), std::string::npos) << responder.Log();
    responder.Signal(SIGTERM);
    EXPECT_EQ(responder.Wait(), 0) << responder.Log();
  }
}

// Under FastCGI a request variable is the request's alone, as under CGI; only the deck's hosts
// fall back to the process, and only when the request lacks them.
TEST(DaemonTest, EmptyVariablesAnswerAsTheyDoUnderCgi) {
  Responder responder(
      {.env = {"SERVER_PROTOCOL=HTTP/1.0", "WAPDECK_MENU_HOST=menu.process.example"}});
  const auto answerTo = [&](const std::string& pairs) {
    const int fd = responder.Connect();
    SendAll(fd, fcgi_test::Request(1, false, pairs));
    const std::string answer = Stdout(ReadAnswers(fd), 1);
    close(fd);
    return answer;
  };
  const auto cgi = [](const std::string& assignments) {
    FILE* pipe = popen(("env -i " + assignments + " " WAPDECK_CGI " </dev/null").c_str(), "r");
    if (pipe == nullptr) SetupFailed("popen");
    std::string out;
    char buffer[4096];
    for (std::size_t got = 0; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, got);
    pclose(pipe);
    return out;
  };
  const std::string empty =
      Pairs({{"SERVER_PROTOCOL", ""}, {"REQUEST_METHOD", "GET"}, {"WAPDECK_MENU_HOST", ""}});
  EXPECT_EQ(answerTo(empty), cgi("SERVER_PROTOCOL= REQUEST_METHOD=GET WAPDECK_MENU_HOST="));
  EXPECT_EQ(answerTo(empty), Answer(false));
  // Absent, the host comes from the process.
  EXPECT_NE(answerTo(Pairs({{"REQUEST_METHOD", "GET"}})).find("http://menu.process.example/"),
            std::string::npos);
}

TEST(DaemonTest, AnswersCompletedBeforeAViolationAreSent) {
  Responder responder({});
  const int fd = responder.Connect();
  SendAll(fd, fcgi_test::Request(1, true, kGet) + "GET / HTTP/1.1\r\n\r\n");
  bool closed = false;
  const std::string bytes = ReadUntil(
      fd, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  ExpectAnswer(Records(bytes), 1);
  close(fd);
  EXPECT_NE(responder.Log().find("broke the protocol: a record of version 71"), std::string::npos)
      << responder.Log();
}

TEST(DaemonTest, RefusedPeersDoNotFloodTheLog) {
  Responder responder({.env = {"FCGI_WEB_SERVER_ADDRS=10.1.2.3"}, .tcp = true});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) close(responder.Connect());
  // The last one refused: every one before it has been too.
  const int last = responder.Connect();
  EXPECT_TRUE(ClosesWithoutAWord(last));
  close(last);
  const std::string log = responder.Complaints();
  // A line and a count of what it held back in each interval of 10 s, however long it took.
  const auto intervals = static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count() /
          10 +
      1);
  EXPECT_LE(Count(log, "\n"), 2 * intervals) << log;
  EXPECT_GE(Count(log, "refused a connection from 127.0.0.1"), 1U) << log;
  // What was held back is said once its interval is over.
  ASSERT_TRUE(Eventually(
      [&] {
        return responder.Log().find(" more refused connections in the last 10 s not logged") !=
               std::string::npos;
      },
      15))
      << responder.Log();
}

struct Signal {
  const char* name;
  int number;
  bool stops;
  std::string logged;
};

void PrintTo(const Signal& s, std::ostream* out) { *out << s.name; }

class SignalTest : public testing::TestWithParam<Signal> {};

// An operator's signal never cuts a request in flight: it is answered, and then the process
// goes on, or stops if the signal says so.
TEST_P(SignalTest, ARequestInFlightIsAnswered) {
  Responder responder({});
  const int inFlight = responder.Connect();
  SendAll(inFlight, Begin(1, true) + Record(4, 1, kGet));
  ExpectServed(responder, 2);  // the one in flight has surely been read now
  responder.Signal(GetParam().number);
  const auto logged = [&] { return responder.Log().find(GetParam().logged) != std::string::npos; };
  if (!GetParam().stops) {
    ASSERT_TRUE(Eventually(logged)) << responder.Log();
  }
  SendAll(inFlight, Record(4, 1, "") + Record(5, 1, ""));
  ExpectAnswer(ReadAnswers(inFlight), 1);
  if (GetParam().stops) {
    EXPECT_EQ(responder.Wait(), 0);
  } else {
    ExpectServed(responder, 3);
    EXPECT_TRUE(Alive(responder));
  }
  EXPECT_TRUE(logged()) << responder.Log();
  close(inFlight);
}

INSTANTIATE_TEST_SUITE_P(
    Operator, SignalTest,
    testing::Values(Signal{"Quit", SIGQUIT, true, "wapdeck: stopped after SIGQUIT: "},
                    Signal{"Hangup", SIGHUP, false, "wapdeck: ignored SIGHUP: "},
                    Signal{"User2", SIGUSR2, false, "wapdeck: ignored SIGUSR2: "},
                    Signal{"Status", SIGUSR1, false,
                           " s; 1 connection(s) open, at most 2; 1 request(s) answered"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonTest, StartAndStopLinesTellTheOperatorWhatRuns) {
  Responder responder({.env = {"WAPDECK_REQUEST_TIMEOUT=50", "WAPDECK_STOP_DELAY=0"}});
  ExpectServed(responder);
  responder.Signal(SIGTERM);
  EXPECT_EQ(responder.Wait(), 0);
  const std::string log = responder.Log();
  EXPECT_TRUE(
      log.starts_with("wapdeck: starting a FastCGI responder on descriptor 0 (a web "
                      "server's socket), 1 process(es), filter "))
      << log;
  EXPECT_NE(log.find("request timeout 50 s"), std::string::npos) << log;
  EXPECT_NE(log.find("stop delay 0 s"), std::string::npos) << log;
  EXPECT_NE(log.find("wapdeck: stopped after SIGTERM: up "), std::string::npos) << log;
  EXPECT_NE(log.find("1 request(s) answered, 0 with status 500"), std::string::npos) << log;
}

}  // namespace
