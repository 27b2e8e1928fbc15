// The built responder as a long-running process meets a hostile or failing world: descriptors
// or memory running out, peers that never finish or never leave, systemd handing it the wrong
// socket, an operator's signals. Each test is a fault it once did not survive.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

// What the CGI program writes for the variables `assignments` ("NAME=value ..." as a shell
// reads them), with nothing on its standard input.
std::string CgiAnswer(const std::string& assignments) {
  FILE* pipe = popen(("env -i " + assignments + " " WAPDECK_CGI " </dev/null").c_str(), "r");
  if (pipe == nullptr) SetupFailed("popen");
  std::string out;
  char buffer[4096];
  for (std::size_t got = 0; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, got);
  pclose(pipe);
  return out;
}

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
  EXPECT_EQ(Count(responder.Log(), "sent no byte of its unfinished request for 1 s"), 1U)
      << responder.Log();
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

// 64 peers that each send 131,000 empty pairs (256 KiB of PARAMS, inside their bound) at once.
// Every pair of a request once cost an index entry sixteen times its size on the wire; then a
// bound on their number refused requests that the bound on their bytes let in. At a small budget
// the turn passes on as each one has taken what its peer sent, and what they hold together still
// stays near the budget: a turn passed on at every read would let each of them hold its 256 KiB.
struct EmptyPairsCase {
  const char* name;
  std::vector<std::string> env;
  long mostKiB;  // the process's peak memory
  bool quiet;    // nothing logged but the start and stop lines
};

class EmptyPairsTest : public ::testing::TestWithParam<EmptyPairsCase> {};

TEST_P(EmptyPairsTest, EveryRequestIsAnsweredWithinTheMemoryBound) {
  std::vector<std::jthread> senders;  // joined once the responder has gone, whatever happened
  Responder responder({.env = GetParam().env});
  const std::string request = fcgi_test::Request(1, false, std::string(131000 * 2, '\0'));
  std::vector<int> peers;
  for (int i = 0; i < 64; ++i) {
    peers.push_back(responder.Connect());
    senders.emplace_back([fd = peers.back(), &request] {
      try {
        SendAll(fd, request);
      } catch (...) {
        // Closed before it had sent everything: the answer's check below says so.
      }
    });
  }
  for (const int fd : peers) {
    ExpectAnswer(ReadAnswers(fd), 1, Answer(false));
    close(fd);
  }
  ExpectServed(responder);
  if (kMemoryFigures) {
    EXPECT_LT(StatusKiB(responder.Pid(), "VmHWM"), GetParam().mostKiB) << "kB at most";
  }
  if (GetParam().quiet) {
    EXPECT_EQ(responder.Complaints(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, EmptyPairsTest,
    ::testing::Values(
        // The pairs themselves are 256 KiB a connection; their index once added 6 MiB to each.
        EmptyPairsCase{"CostNoMoreThanTheirBytes", {}, 64 * 1024, true},
        // 64 connections of 256 KiB each would be 16 MiB.
        EmptyPairsCase{
            "TheBudgetHoldsWhileTheTurnPassesOn", {"WAPDECK_MEMORY_BUDGET=1"}, 8 * 1024, false}),
    [](const auto& info) { return std::string(info.param.name); });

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

// The figure the status line gives for what the buffers hold, in KiB; -1 before it says.
long BufferedKiB(const Responder& responder) {
  responder.Signal(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string log = responder.Log();
  const std::size_t end = log.rfind(" KiB buffered of a ");
  if (end == std::string::npos) return -1;
  const std::size_t start = log.rfind(' ', end - 1) + 1;
  return std::stol(log.substr(start, end - start));
}

// Sends as much of `bytes` as the peer takes now, without waiting.
void SendWhatFits(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t sent =
        send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) break;
    at += static_cast<std::size_t>(sent);
  }
}

// `count` connections, each kept after one request was answered on it.
std::vector<int> KeptConnections(const Responder& responder, int count,
                                 const std::string& pairs = kGet) {
  std::vector<int> kept;
  for (int i = 0; i < count; ++i) {
    kept.push_back(responder.Connect());
    SendAll(kept.back(), fcgi_test::Request(1, true, pairs));
    ExpectAnswer(ReadAnswers(kept.back()), 1);
  }
  return kept;
}

// One request on a connection of its own, and how long its answer took.
std::chrono::steady_clock::duration TimeServed(const Responder& responder, int fd = -1) {
  const auto start = std::chrono::steady_clock::now();
  const bool own = fd < 0;
  if (own) fd = responder.Connect();
  SendAll(fd, fcgi_test::Request(1, !own, kGet));
  ExpectAnswer(ReadAnswers(fd), 1);
  if (own) close(fd);
  return std::chrono::steady_clock::now() - start;
}

// A peer that holds the spent budget and sends nothing more holds only itself: the turn to read
// passes on at once to whoever has sent something. It once held everyone for the request timeout.
TEST(DaemonTest, AStalledPeerAtTheBudgetHoldsOnlyItself) {
  Responder responder({.env = {"WAPDECK_MEMORY_BUDGET=1", "WAPDECK_REQUEST_TIMEOUT=60"}});
  const int kept = responder.Connect();
  ExpectServed(responder);  // its signals are taken over by now
  const int stalled = responder.Connect();
  std::string unfinished = Begin(1, false) +
                           Record(4, 1, kGet + Pairs({{"CONTENT_LENGTH", "1000000"}})) +
                           Record(4, 1, "");
  for (int i = 0; i < 20; ++i) unfinished += Record(5, 1, std::string(60000, 'b'));
  const std::jthread sender([&] { SendAll(stalled, unfinished); });
  ASSERT_TRUE(Eventually([&] { return BufferedKiB(responder) >= 1024; })) << responder.Log();
  for (int i = 0; i < 5; ++i) {
    EXPECT_LT(TimeServed(responder), std::chrono::seconds(1)) << "a new connection";
    EXPECT_LT(TimeServed(responder, kept), std::chrono::seconds(1)) << "a kept connection";
  }
  EXPECT_EQ(responder.Complaints(), "");
  for (const int fd : {kept, stalled}) close(fd);
}

// Peers that pipeline requests and never read their answers hold their own answers, and no one
// else: at the budget their input stops, and everyone else is served.
TEST(DaemonTest, PeersThatNeverReadAtTheBudgetHoldOnlyThemselves) {
  Responder responder({.env = {"WAPDECK_MEMORY_BUDGET=1"}});
  ExpectServed(responder);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += fcgi_test::Request(1, true, kGet);
  std::vector<int> deaf;
  for (int i = 0; i < 40; ++i) {
    deaf.push_back(responder.Connect());
    const int small = 4096;
    setsockopt(deaf.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendWhatFits(deaf.back(), many);
  }
  ASSERT_TRUE(Eventually([&] { return BufferedKiB(responder) >= 1024; })) << responder.Log();
  for (int i = 0; i < 5; ++i) EXPECT_LT(TimeServed(responder), std::chrono::seconds(1));
  for (const int fd : deaf) close(fd);
  ExpectServed(responder);
}

// What idle kept connections keep for their next request is given back when memory is short,
// so that they never keep a new peer out.
TEST(DaemonTest, IdleConnectionsAtTheBudgetLetANewPeerIn) {
  Responder responder({.env = {"WAPDECK_MEMORY_BUDGET=1"}});
  // What each keeps for its next request (a web server's usual pairs, and the answer) once
  // held the whole budget, and no one else got in.
  std::vector<int> kept =
      KeptConnections(responder, 500, kGet + Pairs({{"HTTP_USER_AGENT", std::string(1500, 'u')}}));
  EXPECT_LT(TimeServed(responder), std::chrono::seconds(1));
  for (std::size_t i = 0; i < kept.size(); i += 37) {
    EXPECT_LT(TimeServed(responder, kept[i]), std::chrono::seconds(1));
  }
  EXPECT_LT(BufferedKiB(responder), 1024);
  for (const int fd : kept) close(fd);
}

// At the connection bound a peer that the address list refuses takes no kept connection's place.
TEST(DaemonTest, ARefusedPeerAtTheBoundEvictsNoOne) {
  Responder responder({.env = {"FCGI_WEB_SERVER_ADDRS=127.0.0.1"}, .tcp = true});
  std::vector<int> kept = KeptConnections(responder, 512);
  const int stranger = responder.ConnectFrom("127.0.0.2");
  EXPECT_TRUE(ClosesWithoutAWord(stranger));
  close(stranger);
  for (const int fd : kept) {
    SendAll(fd, fcgi_test::Request(2, true, kGet));
    ExpectAnswer(ReadAnswers(fd), 2);
  }
  EXPECT_EQ(responder.Complaints(),
            "wapdeck: refused a connection from 127.0.0.2: not in FCGI_WEB_SERVER_ADDRS\n");
  for (const int fd : kept) close(fd);
}

// At the bound the connection used longest ago makes room, never the one used a moment ago.
TEST(DaemonTest, TheConnectionUsedLastIsEvictedLast) {
  Responder responder({});
  std::vector<int> kept = KeptConnections(responder, 512);
  // The first one connected is the one used last.
  SendAll(kept[0], fcgi_test::Request(2, true, kGet));
  ExpectAnswer(ReadAnswers(kept[0]), 2);
  // Three newcomers that stay take the places of the three used longest ago.
  for (const int fd : KeptConnections(responder, 3)) kept.push_back(fd);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ClosesWithoutAWord(kept[static_cast<std::size_t>(i)]));
  for (const std::size_t i : {std::size_t{0}, std::size_t{4}, std::size_t{511}, std::size_t{514}}) {
    SendAll(kept[i], fcgi_test::Request(3, true, kGet));
    ExpectAnswer(ReadAnswers(kept[i]), 3);
  }
  for (const int fd : kept) close(fd);
}

// CPU time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;  // it has ended
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // utime and stime
  }
  return ticks;
}

struct ListenerEnd {
  const char* name;
  bool tcp;
  std::string workers;
};

void PrintTo(const ListenerEnd& end, std::ostream* out) { *out << end.name; }

class ListenerEndTest : public testing::TestWithParam<ListenerEnd> {};

// A listening socket shut down under the process: nothing can come in any more. What it holds
// is answered, then it exits 1 for its supervisor to see; it never spins on the dead socket.
TEST_P(ListenerEndTest, EndsTheProcessAfterTheDrain) {
  Responder responder({.env = {"WAPDECK_WORKERS=" + GetParam().workers},
                       .tcp = GetParam().tcp,
                       .keepListener = true});
  const int inFlight = responder.Connect();
  SendAll(inFlight, Begin(1, true) + Record(4, 1, kGet) + Record(9, 0, ""));
  ReadUntil(inFlight, [](const std::string& b) { return !Records(b).empty(); });
  std::set<pid_t> serving = Children(responder.Pid());
  serving.insert(responder.Pid());
  responder.ShutdownListener();
  ASSERT_TRUE(Eventually([&] {
    // Over TCP accept may say so (EINVAL) before epoll does.
    return responder.Log().find(
               ": no connection can come in any more, so the responder stops "
               "once it has answered what it holds, and exits with status 1") != std::string::npos;
  })) << responder.Log();
  std::map<pid_t, long> before;
  for (const pid_t pid : serving) before[pid] = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const pid_t pid : serving) {
    if (!Ended(pid)) {
      EXPECT_LT(CpuTicks(pid) - before[pid], 10) << pid << " spins";
    }
  }
  SendAll(inFlight, Record(4, 1, "") + Record(5, 1, ""));
  ExpectAnswer(ReadAnswers(inFlight), 1);
  EXPECT_EQ(responder.Wait(), 1) << responder.Log();
  EXPECT_EQ(Count(responder.Log(), "wapdeck: worker "), 0U) << "no worker is replaced";
  close(inFlight);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ListenerEndTest,
                         testing::Values(ListenerEnd{"Unix", false, "1"},
                                         ListenerEnd{"Tcp", true, "1"},
                                         ListenerEnd{"UnixWorkers", false, "2"},
                                         ListenerEnd{"TcpWorkers", true, "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Out of descriptors, connections wait in the backlog; a stop signal then still answers every
// request that has reached the process, as the descriptors the drain frees let it take them.
TEST(DaemonTest, AStopInTheAcceptPauseAnswersTheBacklog) {
  Responder responder({});
  std::vector<int> kept = KeptConnections(responder, 4);
  const std::string fds = "/proc/" + std::to_string(responder.Pid()) + "/fd";
  const auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator(fds),
                                                      std::filesystem::directory_iterator()));
  const rlimit none{open, 1024};
  if (prlimit(responder.Pid(), RLIMIT_NOFILE, &none, nullptr) != 0) SetupFailed("prlimit");
  std::vector<int> waiting;
  for (std::uint16_t id = 1; id <= 24; ++id) {
    waiting.push_back(responder.Connect());
    SendAll(waiting.back(), fcgi_test::Request(id, false, kGet));
  }
  ASSERT_TRUE(Eventually([&] {
    return responder.Log().find("cannot accept connections: Too many open files") !=
           std::string::npos;
  })) << responder.Log();
  responder.Signal(SIGTERM);
  for (std::uint16_t id = 1; id <= 24; ++id) ExpectAnswer(ReadAnswers(waiting[id - 1]), id);
  EXPECT_EQ(responder.Wait(), 0) << responder.Log();
  for (const int fd : kept) close(fd);
  for (const int fd : waiting) close(fd);
}

// The timeout measures the peer's silence: a peer that pipelines requests past it, or sends a
// body slowly, is never cut while bytes move.
TEST(DaemonTest, PeersThatKeepMovingAreNeverCut) {
  Responder responder({.env = {"WAPDECK_REQUEST_TIMEOUT=1"}});
  const int pipelining = responder.Connect();
  const int slow = responder.Connect();
  const std::string body(6 * 512, 'b');
  SendAll(slow, Begin(1, true) +
                    Record(4, 1, kGet + Pairs({{"CONTENT_LENGTH", std::to_string(body.size())}})) +
                    Record(4, 1, ""));
  const auto start = std::chrono::steady_clock::now();
  std::uint16_t id = 1;
  for (std::size_t sent = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(3);
       id = static_cast<std::uint16_t>(id % 65535 + 1)) {
    SendAll(pipelining, fcgi_test::Request(id, true, kGet));
    ExpectAnswer(ReadAnswers(pipelining), id);
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count() /
                     500;
    for (; sent < body.size() && static_cast<long>(sent / 512) < due; sent += 512) {
      SendAll(slow, Record(5, 1, body.substr(sent, 512)));
    }
  }
  SendAll(slow, Record(5, 1, ""));
  ExpectAnswer(ReadAnswers(slow), 1);
  EXPECT_EQ(responder.Complaints(), "");
  // A peer that stops taking its answers is cut, and the log says it was the answer it left.
  const int deaf = responder.Connect();
  const int small = 4096;
  setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += fcgi_test::Request(1, true, kGet);
  SendWhatFits(deaf, many);
  EXPECT_TRUE(Eventually([&] {
    return responder.Log().find("web server took no byte of its answer for 1 s") !=
           std::string::npos;
  })) << responder.Log();
  for (const int fd : {pipelining, slow, deaf}) close(fd);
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
    std::string request = fcgi_test::Request(1, false, pairs, std::string(1000000, 'b'));
    request.resize(request.size() - 8);  // the STDIN stream left open: the request is only held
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
  const auto cgi = CgiAnswer;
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

// The log limit's rows show its interval with a clock of their own; this shows the loop's
// refused peers go through it, and are counted for the status line.
TEST(DaemonTest, RefusedPeersDoNotFloodTheLog) {
  Responder responder({.env = {"FCGI_WEB_SERVER_ADDRS=10.1.2.3"}, .tcp = true});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) close(responder.Connect());
  // The last one refused: every one before it has been too.
  const int last = responder.Connect();
  EXPECT_TRUE(ClosesWithoutAWord(last));
  close(last);
  responder.Signal(SIGUSR1);
  ASSERT_TRUE(Eventually([&] {
    return responder.Log().find("2001 peer(s) refused") != std::string::npos;
  })) << responder.Log();
  // One line an interval of 10 s, the rest counted for later, however slowly the peers came (a
  // loaded machine under the sanitizers can take longer than one interval for them). The
  // responder counts whole seconds of its own clock, so an interval may look a second shorter.
  const auto elapsed = static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());
  EXPECT_LE(Count(responder.Log(), "refused a connection from 127.0.0.1"), elapsed / 9 + 1)
      << responder.Log();
  std::istringstream complaints(responder.Complaints());
  for (std::string line; std::getline(complaints, line);) {
    const bool held =
        line.find(" more refused connections in the last 10 s not logged") != std::string::npos;
    EXPECT_TRUE(line ==
                    "wapdeck: refused a connection from 127.0.0.1: not in FCGI_WEB_SERVER_ADDRS" ||
                (held && elapsed >= 9))
        << line;
  }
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
// goes on, or stops if the signal says so: at once for an idle connection and for new peers.
TEST_P(SignalTest, ARequestInFlightIsAnswered) {
  Responder responder({});
  const int idle = responder.Connect();
  SendAll(idle, fcgi_test::Request(1, true, kGet));
  ExpectAnswer(ReadAnswers(idle), 1);
  const int inFlight = responder.Connect();
  // The request has begun once the responder has it: a GET_VALUES answer on the same connection
  // comes after it.
  SendAll(inFlight, Begin(3, true) + Record(4, 3, kGet) + Record(9, 0, ""));
  ReadUntil(inFlight, [](const std::string& b) { return !Records(b).empty(); });
  responder.Signal(GetParam().number);
  const auto logged = [&] { return responder.Log().find(GetParam().logged) != std::string::npos; };
  if (GetParam().stops) {
    EXPECT_TRUE(ClosesWithoutAWord(idle)) << "an idle connection is closed at once";
    EXPECT_TRUE(Eventually([&] { return responder.Refuses(); })) << "no new connection is taken";
  } else {
    ASSERT_TRUE(Eventually(logged)) << responder.Log();
  }
  SendAll(inFlight, Record(4, 3, "") + Record(5, 3, ""));
  ExpectAnswer(ReadAnswers(inFlight), 3);
  if (GetParam().stops) {
    EXPECT_TRUE(ClosesWithoutAWord(inFlight));
    EXPECT_EQ(responder.Wait(), 0);
  } else {
    ExpectServed(responder, 4);
    SendAll(idle, fcgi_test::Request(5, true, kGet));
    ExpectAnswer(ReadAnswers(idle), 5);
    EXPECT_TRUE(Alive(responder));
  }
  EXPECT_TRUE(logged()) << responder.Log();
  for (const int fd : {idle, inFlight}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Operator, SignalTest,
    testing::Values(Signal{"Term", SIGTERM, true, "wapdeck: stopped after SIGTERM: "},
                    Signal{"Interrupt", SIGINT, true, "wapdeck: stopped after SIGINT: "},
                    Signal{"Quit", SIGQUIT, true, "wapdeck: stopped after SIGQUIT: "},
                    Signal{"Hangup", SIGHUP, false, "wapdeck: ignored SIGHUP: "},
                    Signal{"User2", SIGUSR2, false, "wapdeck: ignored SIGUSR2: "},
                    Signal{"Status", SIGUSR1, false,
                           " s; 2 connection(s) open, at most 2; 1 request(s) answered"}),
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

// Web servers pass thousands of short headers (nginx up to its 32 KiB header buffers, and more
// with larger ones): a request whose pairs fit the byte bound is answered, however many they are.
TEST(DaemonTest, ThreeThousandPairsIn150KiBAnsweredExactly) {
  Responder responder({});
  std::string pairs = kGet;
  for (int i = 0; i < 3000; ++i) {
    pairs += Pairs({{"HTTP_X_HEADER_" + std::to_string(i), std::string(30, 'v')}});
  }
  ASSERT_GT(pairs.size(), 140U * 1024);
  ASSERT_LT(pairs.size(), 160U * 1024);
  const std::string request = fcgi_test::Request(1, true, pairs);
  const int fd = responder.Connect();
  for (int turn = 0; turn < 2; ++turn) {
    SendAll(fd, request);
    ExpectAnswer(ReadAnswers(fd), 1);
  }
  close(fd);
  EXPECT_EQ(responder.Complaints(), "");
}

// What a kept connection's requests keep between them (the deck produced for a pair of hosts,
// the header block for a length) never answers another request: each gets what the CGI program
// gives for its variables, a request after a status-500 answer included.
TEST(DaemonTest, KeptValuesNeverAnswerAnotherRequest) {
  Responder responder({});
  const auto cgi = CgiAnswer;
  struct Turn {
    std::string pairs;
    std::string assignments;
  };
  const std::string plain = "SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET PATH_INFO=/main";
  const std::vector<Turn> turns = {
      {kGet + Pairs({{"WAPDECK_MENU_HOST", "menu.example"}}),
       plain + " WAPDECK_MENU_HOST=menu.example"},
      {kGet + Pairs({{"WAPDECK_MENU_HOST", "menu-7.long.operator.example"},
                     {"WAPDECK_HEADLINE_ADDRESS", "203.0.113.254"}}),
       plain + " WAPDECK_MENU_HOST=menu-7.long.operator.example" +
           " WAPDECK_HEADLINE_ADDRESS=203.0.113.254"},
      {kGet, plain},
      {kGet + Pairs({{"WAPDECK_MENU_HOST", "menu.example\"><a"}}),
       plain + " 'WAPDECK_MENU_HOST=menu.example\"><a'"},
      {kGet + Pairs({{"WAPDECK_MENU_HOST", "menu.example"}}),
       plain + " WAPDECK_MENU_HOST=menu.example"},
      {kGet, plain},
  };
  const int fd = responder.Connect();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SendAll(fd, fcgi_test::Request(1, true, turns[i].pairs));
    EXPECT_EQ(Stdout(ReadAnswers(fd), 1), cgi(turns[i].assignments)) << "turn " << i;
  }
  close(fd);
  EXPECT_NE(cgi(turns[3].assignments).find("Status: 500"), std::string::npos);
  EXPECT_NE(cgi(turns[0].assignments).size(), cgi(turns[1].assignments).size())
      << "the hosts must give decks of different lengths, so that a kept header block shows";
}
