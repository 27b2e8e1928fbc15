// The built program as a FastCGI responder, over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/workers.h"
#include "tests/support/fcgi_checks.h"
#include "tests/support/fcgi_responder.h"

namespace {

using namespace fcgi_test;

// One row of ResponderAnswerTest: `pairs` and `body` go into the request, and `answer` is what
// must come back. Inside this namespace the struct hides the function of the same name in
// fcgi_test, which is why calls to that function are written fcgi_test::Request.
struct Request {
  const char* name;
  std::string pairs;
  std::string body;
  std::string answer;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name on a
// failure. Without it the report would hold a dump of the object's bytes.
void PrintTo(const Request& r, std::ostream* out) { *out << r.name; }

class ResponderAnswerTest : public testing::TestWithParam<Request> {};

TEST_P(ResponderAnswerTest, IsTheCgiAnswerByteForByte) {
  Responder responder({});
  const int fd = responder.Connect();
  SendAll(fd, fcgi_test::Request(1, false, GetParam().pairs, GetParam().body));
  bool closed = false;
  // The predicate never says it has enough, so the read aims for the end of the stream. Anything
  // sent after the answer would then be in `bytes` as well, where a read that stopped at the
  // answer would miss it.
  const std::string bytes = ReadUntil(
      fd, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed) << "without FCGI_KEEP_CONN the responder closes after its answer";
  ExpectAnswer(Records(bytes), 1, GetParam().answer);
  close(fd);
  EXPECT_EQ(responder.Complaints(), "");
  // The answer belongs on the socket. A byte on the process's own standard output would mean that
  // it had also answered as a CGI program does.
  EXPECT_EQ(responder.Stdout(), "");
}

// A FastCGI record holds at most 65535 bytes of content, so the body of 60000 fits in one record
// while the body of 1300000 needs at least 20. PostWithABody also declares 100000 bytes and sends
// fewer, and still expects the usual answer. The two rows without SERVER_PROTOCOL expect
// Answer(false).
INSTANTIATE_TEST_SUITE_P(
    Requests, ResponderAnswerTest,
    testing::Values(Request{"Get", kGet, "", Answer()},
                    Request{"HeadAtTheRoot",
                            Pairs({{"SERVER_PROTOCOL", "HTTP/1.0"},
                                   {"REQUEST_METHOD", "HEAD"},
                                   {"PATH_INFO", ""}}),
                            "", Answer()},
                    Request{"PostWithABody",
                            Pairs({{"SERVER_PROTOCOL", "HTTP/1.1"},
                                   {"REQUEST_METHOD", "POST"},
                                   {"CONTENT_LENGTH", "100000"},
                                   {"PATH_INFO", "/x/main"}}),
                            std::string(60000, 'b'), Answer()},
                    Request{"PostWithABodyPastItsBound",
                            Pairs({{"SERVER_PROTOCOL", "HTTP/1.1"},
                                   {"REQUEST_METHOD", "POST"},
                                   {"CONTENT_LENGTH", "1300000"}}),
                            std::string(1300000, 'B'), Answer()},
                    Request{"NoProtocol", Pairs({{"REQUEST_METHOD", "GET"}}), "", Answer(false)},
                    Request{"NoPairsAtAll", "", "", Answer(false)}),
    [](const testing::TestParamInfo<Request>& info) { return std::string(info.param.name); });

TEST(ResponderTest, KeptConnectionServesManyInTurn) {
  Responder responder({});
  const int fd = responder.Connect();
  // The id changes with every request, so an answer that carried the id of an earlier one would
  // fail. Each answer is read before the next request goes out, which keeps one request at a time
  // on the connection.
  for (std::uint16_t id = 1; id <= 50; ++id) {
    SendAll(fd, fcgi_test::Request(id, true, kGet));
    ExpectAnswer(ReadAnswers(fd), id);
  }
  // Type 9 is FCGI_GET_VALUES, a management record, so its request id is 0. The names go out with
  // empty values, and the type 10 record that comes back holds the same names filled in. Sending
  // it here shows that the connection is still usable after fifty requests.
  SendAll(fd, Record(9, 0, Pairs({{"FCGI_MAX_CONNS", ""}, {"FCGI_MPXS_CONNS", ""}})));
  const std::vector<Received> values =
      Records(ReadUntil(fd, [](const std::string& b) { return !Records(b).empty(); }));
  // A value of 0 for FCGI_MPXS_CONNS tells the web server not to interleave requests on one
  // connection. The other tests keep to this: requests that overlap in time are on connections of
  // their own.
  EXPECT_EQ(values, (std::vector<Received>{
                        {10, 0, Pairs({{"FCGI_MAX_CONNS", "512"}, {"FCGI_MPXS_CONNS", "0"}})}}));
  close(fd);
}

// A FastCGI responder is started with a listening socket as descriptor 0. Here descriptor 0 is a
// socket too, but a connected one, so being a socket cannot be what selects FastCGI.
TEST(ResponderTest, ConnectedSocketOnStdinIsCgi) {
  // Under a CGI daemon standard input is a connected socket, and the program is a CGI program.
  int pair[2];
  // Close-on-exec is set on both ends here and on the pipe below. The child then keeps only the
  // copies that adddup2 makes on descriptors 0 and 1, since a duplicated descriptor does not
  // inherit the flag.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0) << std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char program[] = WAPDECK_CGI;
  char* argv[] = {program, nullptr};
  char protocol[] = "SERVER_PROTOCOL=HTTP/1.1";
  // The child gets this one variable and nothing of the test's own environment, so settings of the
  // machine that runs the test cannot change the answer.
  char* envp[] = {protocol, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  // The parent must give up its copy of the writing end. While it stayed open, the read below
  // would never see the end of the pipe, even after the child had exited.
  close(out[1]);
  bool closed = false;
  // A CGI answer comes without record framing, so the bytes are compared with Answer() directly
  // and not passed through Records. Reading comes before waitpid, because a child blocked on a
  // full pipe would never exit.
  EXPECT_EQ(ReadUntil(
                out[0], [](const std::string&) { return false; }, &closed),
            Answer());
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A wait status of 0 means a normal exit with code 0. Death by a signal would leave the signal's
  // number in it.
  EXPECT_EQ(status, 0);
  close(pair[0]);
  close(out[0]);
}

// Under systemd's protocol the listening socket arrives as descriptor 3 and is announced in the
// environment, so it has to be found by another way than standard input.
TEST(ResponderTest, SystemdSocketActivation) {
  Responder responder({.handover = Handover::Systemd});
  const int fd = responder.Connect();
  SendAll(fd, fcgi_test::Request(7, false, kGet));
  ExpectAnswer(ReadAnswers(fd), 7);
  close(fd);
}

TEST(ResponderTest, WebServerAddrsDecideWhoIsServed) {
  {
    Responder responder({.env = {"FCGI_WEB_SERVER_ADDRS=10.1.2.3,127.0.0.2"},
                         .tcp = true,
                         .handover = Handover::Stdin});
    const int fd = responder.Connect();
    SendAll(fd, fcgi_test::Request(1, false, kGet));
    EXPECT_TRUE(ClosesWithoutAWord(fd));
    close(fd);
    // The log is polled because the client may see the close before the line can be read from the
    // log. The comparison is with the whole text, so a second complaint would fail it.
    EXPECT_TRUE(Eventually([&] {
      return responder.Complaints() ==
             "wapdeck: refused a connection from 127.0.0.1: not in FCGI_WEB_SERVER_ADDRS\n";
    })) << responder.Log();
  }
  {
    Responder responder({.env = {"FCGI_WEB_SERVER_ADDRS=10.1.2.3,127.0.0.1"},
                         .tcp = true,
                         .handover = Handover::Stdin});
    const int fd = responder.Connect();
    SendAll(fd, fcgi_test::Request(1, false, kGet));
    ExpectAnswer(ReadAnswers(fd), 1);
    close(fd);
  }
  {
    // A connection that did not come over TCP/IP is from no listed address either.
    Responder responder({.env = {"FCGI_WEB_SERVER_ADDRS=127.0.0.1"}});
    const int fd = responder.Connect();
    // No request is sent on this connection, so the close has to follow from where the peer comes
    // from and not from anything it said.
    EXPECT_TRUE(ClosesWithoutAWord(fd));
    close(fd);
  }
}

TEST(ResponderTest, DeckHostsFromTheRequestOrTheProcess) {
  Responder responder({.env = {"WAPDECK_MENU_HOST=menu.process.example"}});
  // Each call opens a connection of its own, so the decks compared below share nothing but the
  // process.
  const auto deckOf = [&](const std::string& pairs) {
    const int fd = responder.Connect();
    SendAll(fd, fcgi_test::Request(1, false, pairs));
    const std::string deck = Stdout(ReadAnswers(fd), 1);
    close(fd);
    return deck;
  };
  EXPECT_NE(deckOf(kGet).find("http://menu.process.example/menu.cgi?menu=news"), std::string::npos);
  // Encoded name-value pairs carry their own lengths, so two lists are joined by plain
  // concatenation. The request's menu host must win over the one in the process's environment, and
  // the headline address is given by the request alone.
  const std::string fromRequest =
      deckOf(kGet + Pairs({{"WAPDECK_MENU_HOST", "menu.request.example"},
                           {"WAPDECK_HEADLINE_ADDRESS", "203.0.113.7"}}));
  EXPECT_NE(fromRequest.find("http://menu.request.example/menu.cgi?menu=sport"), std::string::npos);
  EXPECT_NE(fromRequest.find("http://203.0.113.7/up/sections/us/index.hdml"), std::string::npos);
  EXPECT_EQ(responder.Complaints(), "");

  // A host that breaks its rule is refused for that request alone, and the process goes on.
  const std::string refused =
      deckOf(kGet + Pairs({{"WAPDECK_HEADLINE_ADDRESS", "203.0.113.7\"><a href=\"x"}}));
  EXPECT_TRUE(refused.starts_with("Status: 500 WAPDECK_HEADLINE_ADDRESS is not")) << refused;
  // The value that was refused holds a quote and a tag, and the error page must not carry that
  // tag.
  EXPECT_EQ(refused.find("<a href"), std::string::npos);
  const std::string log = responder.Complaints();
  EXPECT_TRUE(log.starts_with(
      "wapdeck: 500 answer to GET /main: EDeckHostError: WAPDECK_HEADLINE_ADDRESS is not"))
      << log;
  // One newline means one line of log for one refused request.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The process's own menu host is back, so neither the request that replaced it nor the refused
  // one left anything behind.
  EXPECT_NE(deckOf(kGet).find("http://menu.process.example/"), std::string::npos);
}

#ifdef WAPDECK_SANDBOX
// The kernel's word on each process's confinement: 2 when a filter is installed.
std::string SeccompMode(pid_t pid) {
  // A process that is gone has no such file; the stream then fails to open, the loop does not run
  // and the result is "none".
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "Seccomp:" is 8 characters long, so the search for the value starts at index 8. From a line
    // holding "Seccomp:", a tab and "2" it skips the tab and returns "2". The colon in the prefix
    // keeps out other fields whose names begin with Seccomp.
    if (line.starts_with("Seccomp:")) return line.substr(line.find_first_not_of(" \t", 8));
  }
  return "none";
}

TEST(ResponderSandboxTest, EveryServingProcessIsConfinedTheSupervisorNot) {
  Responder single({});
  const int fd = single.Connect();
  SendAll(fd, fcgi_test::Request(1, false, kGet));
  ExpectAnswer(ReadAnswers(fd), 1);
  close(fd);
  // With no worker count set, the process that was started is the one that serves, so its own pid
  // is looked at. Its answer has already come, so it is past its start and no polling is needed.
  EXPECT_EQ(SeccompMode(single.Pid()), "2");

  Responder workers({.env = {"WAPDECK_WORKERS=3"}});
  std::set<pid_t> children;
  // The predicate stores the set as it polls, so the pids that satisfied it are at hand for the
  // loop below.
  ASSERT_TRUE(Eventually([&] { return (children = Children(workers.Pid())).size() == 3; }));
  for (const pid_t child : children) {
    // A child is listed from the moment it is forked, which can be before its filter is in place,
    // so its mode is polled.
    EXPECT_TRUE(Eventually([&] { return SeccompMode(child) == "2"; })) << child;
  }
  // A seccomp filter cannot be taken off again and passes to forked children, so one on the
  // supervisor would bind it for good and bind its later workers too. Mode 0 means that there is
  // none.
  EXPECT_EQ(SeccompMode(workers.Pid()), "0") << "the supervisor must still start workers";
}

// strace makes the filter's installation fail, as an old kernel or a policy would.
TEST(ResponderSandboxTest, ARefusedFilterMeansNoServing) {
  // With -f strace also follows forked workers, and the trace itself is thrown away. The injected
  // error makes the seccomp call fail with ENOSYS, whose text is the "Function not implemented"
  // looked for below.
  const std::vector<std::string> refuse = {"/usr/bin/strace", "-f", "-o",
                                           "/dev/null",       "-e", "inject=seccomp:error=ENOSYS"};
  // One worker and two are both tried, so the failure is met with and without several processes.
  for (const char* workers : {"WAPDECK_WORKERS=1", "WAPDECK_WORKERS=2"}) {
    Responder responder(
        {.env = {workers}, .tcp = false, .handover = Handover::Stdin, .launcher = refuse});
    // strace ends with the exit status of the program it ran, so this 1 is the program's own.
    EXPECT_EQ(responder.Wait(), 1) << workers;
    EXPECT_NE(responder.Log().find("Cannot install the sandbox: Function not implemented"),
              std::string::npos)
        << responder.Log();
    EXPECT_TRUE(responder.Refuses()) << workers;
  }
}
#endif

TEST(ResponderTest, BadSettingsRefuseToStart) {
  for (const char* setting :
       {"WAPDECK_WORKERS=0", "WAPDECK_WORKERS=three", "WAPDECK_WORKERS=257",
        "FCGI_WEB_SERVER_ADDRS=localhost", "WAPDECK_STOP_DELAY=3601", "WAPDECK_STOP_DELAY=-1"}) {
    Responder responder({.env = {setting}});
    EXPECT_EQ(responder.Wait(), 1) << setting;
    // "WAPDECK_WORKERS=0" gives the name "WAPDECK_WORKERS", and the log must then hold that name
    // followed by " is " and an opening quote. The message has to name the setting that was wrong,
    // not merely report a failure.
    const std::string name = std::string(setting).substr(0, std::string(setting).find('='));
    EXPECT_NE(responder.Log().find(name + " is \""), std::string::npos) << responder.Log();
    EXPECT_EQ(responder.Stdout(), "") << setting;
  }
}

// Connections that stall in every way a peer can stall: none of them delays another.
TEST(ResponderTest, StalledPeersDelayNoOne) {
  Responder responder({});
  const int idle = responder.Connect();
  SendAll(idle, fcgi_test::Request(1, true, kGet));
  ExpectAnswer(ReadAnswers(idle), 1);
  const int midRecord = responder.Connect();
  // A record's header is 8 bytes, so 11 bytes are the whole header and the first 3 bytes of
  // content. The responder knows how much is to come and has to wait for it; the rest is sent near
  // the end with substr(11).
  SendAll(midRecord, Begin(1, true) + Record(4, 1, kGet).substr(0, 11));
  const int deaf = responder.Connect();
  const int small = 4096;
  // A small receive buffer fills soon, so the unread answers back up into the responder early.
  setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 3000; ++i) many += fcgi_test::Request(1, true, kGet);
  // Sending runs on a thread of its own because it can block once the responder stops taking
  // requests from a peer that reads nothing. `many` is captured by reference and must stay
  // untouched until the join.
  std::thread sender([&] { SendAll(deaf, many); });

  for (std::uint16_t id = 1; id <= 20; ++id) {
    const int fd = responder.Connect();
    SendAll(fd, fcgi_test::Request(id, false, kGet));
    ExpectAnswer(ReadAnswers(fd), id);
    close(fd);
  }
  // The deaf peer reads at last, and gets every one of its answers.
  const std::vector<Received> answers = ReadAnswers(deaf, 3000);
  // The join has to come after the answers are read. Before that the sender may still be blocked,
  // and joining it would hang the test.
  sender.join();
  // All 3000 requests used id 1, so their output is collected as one stream, and its length shows
  // that no answer was lost or cut short.
  EXPECT_EQ(Stdout(answers, 1).size(), 3000 * Answer().size());
  // After the rest of the broken record, an empty record of type 4 ends the parameters and an
  // empty one of type 5 ends the body. Only then is the request complete.
  SendAll(midRecord, Record(4, 1, kGet).substr(11) + Record(4, 1, "") + Record(5, 1, ""));
  ExpectAnswer(ReadAnswers(midRecord), 1);
  for (const int fd : {idle, midRecord, deaf}) close(fd);
  EXPECT_EQ(responder.Complaints(), "");
}

TEST(ResponderTest, ProtocolViolationClosesThatConnectionAlone) {
  Responder responder({});
  const int good = responder.Connect();
  // This request is left without its end, so it is still open while the other connection breaks
  // the protocol.
  SendAll(good, Begin(1, false) + Record(4, 1, kGet));
  const int bad = responder.Connect();
  // The first byte of a record is its version. Here it is the letter G, whose code is 71, the
  // number in the expected complaint.
  SendAll(bad, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ClosesWithoutAWord(bad));
  SendAll(good, Record(4, 1, "") + Record(5, 1, ""));
  ExpectAnswer(ReadAnswers(good), 1);
  EXPECT_EQ(responder.Complaints(),
            "wapdeck: closing a connection whose web server broke the protocol: a record of "
            "version 71\n");
  for (const int fd : {good, bad}) close(fd);
}

TEST(ResponderTest, PeersGoneMidAnswerHarmNoOne) {
  Responder responder({});
  std::string many;
  for (int i = 0; i < 500; ++i) many += fcgi_test::Request(1, true, kGet);
  for (int i = 0; i < 20; ++i) {
    const int fd = responder.Connect();
    // 500 requests are sent and none of their answers is read, so there is plenty left to write
    // when the peer goes away.
    SendAll(fd, many);
    // Closing with unread answers resets the connection under the responder's writes.
    close(fd);
  }
  const int fd = responder.Connect();
  SendAll(fd, fcgi_test::Request(2, false, kGet));
  ExpectAnswer(ReadAnswers(fd), 2);
  close(fd);
  // A peer that leaves early is not worth a complaint, so twenty of them leave the log empty.
  EXPECT_EQ(responder.Complaints(), "");
}

TEST(ResponderTest, TermFinishesTheRequestsInFlight) {
  for (const int signal : {SIGTERM, SIGINT}) {
    Responder responder({});
    const int idle = responder.Connect();
    // One answered request on a kept connection makes it idle: open, with nothing owed to it.
    SendAll(idle, fcgi_test::Request(1, true, kGet));
    ExpectAnswer(ReadAnswers(idle), 1);
    const int inFlight = responder.Connect();
    // The parameters are sent without the empty record that ends them, so the request has begun
    // but cannot be answered before the signal comes.
    SendAll(inFlight, Begin(3, true) + Record(4, 3, kGet));
    // The request has begun once the responder has it: a GET_VALUES answer on the same
    // connection comes after it.
    SendAll(inFlight, Record(9, 0, ""));
    ReadUntil(inFlight, [](const std::string& b) { return !Records(b).empty(); });

    responder.Signal(signal);
    EXPECT_TRUE(ClosesWithoutAWord(idle)) << "an idle connection is closed at once";
    EXPECT_TRUE(Eventually([&] { return responder.Refuses(); })) << "no new connection is taken";
    SendAll(inFlight, Record(4, 3, "") + Record(5, 3, ""));
    ExpectAnswer(ReadAnswers(inFlight), 3);
    // The request asked to keep the connection, but a responder that is stopping closes it once
    // the answer is out.
    EXPECT_TRUE(ClosesWithoutAWord(inFlight));
    EXPECT_EQ(responder.Wait(), 0);
    for (const int fd : {idle, inFlight}) close(fd);
  }
}

// A request that has reached the responder when the signal comes is in flight, even one that
// still waits unread on an idle connection.
TEST(ResponderTest, TermTakesWhatHasArrivedBeforeClosing) {
  Responder responder({});
  const int kept = responder.Connect();
  SendAll(kept, fcgi_test::Request(1, true, kGet));
  ExpectAnswer(ReadAnswers(kept), 1);
  // While the process is stopped the SIGTERM stays pending, and the kernel still takes in the
  // bytes and the new connection. At SIGCONT the signal, the unread request and the queued
  // connection are all waiting together, with no race in the test.
  responder.Signal(SIGSTOP);
  responder.Signal(SIGTERM);
  SendAll(kept, fcgi_test::Request(2, true, kGet));
  const int queued = responder.Connect();  // waits in the backlog
  SendAll(queued, fcgi_test::Request(3, false, kGet));
  responder.Signal(SIGCONT);
  ExpectAnswer(ReadAnswers(kept), 2);
  ExpectAnswer(ReadAnswers(queued), 3);
  EXPECT_TRUE(ClosesWithoutAWord(kept));
  EXPECT_EQ(responder.Wait(), 0);
  for (const int fd : {kept, queued}) close(fd);
}

// The log's lines that begin with `prefix`.
std::vector<std::string> LogLines(const Responder& responder, const std::string& prefix) {
  std::istringstream log(responder.Log());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// The status line the supervisor writes for a SIGUSR1; empty when none comes.
std::string SupervisorStatus(const Responder& responder) {
  const std::string prefix = "wapdeck: supervisor: ";
  // The lines already there are counted first, so an older status is not taken for the reply. With
  // 2 before the signal, only a third will do.
  const std::size_t before = LogLines(responder, prefix).size();
  responder.Signal(SIGUSR1);
  std::vector<std::string> lines;
  Eventually([&] { return (lines = LogLines(responder, prefix)).size() > before; });
  return lines.size() > before ? lines.back() : "";
}

// Waits until the supervisor says that every one of its `count` workers serves: each has set
// itself up, so that its end is now a worker to replace, no longer a failure to start.
bool AllServing(const Responder& responder, std::size_t count) {
  // Until it has started workers, the supervisor may not yet be ready for the signal either.
  if (!Eventually([&] { return !Children(responder.Pid()).empty(); })) return false;
  // For three workers this is "; 3 of 3 workers serving, ". The number of replaced workers comes
  // after it and is left open, so the check also holds once some have been replaced.
  const std::string all =
      "; " + std::to_string(count) + " of " + std::to_string(count) + " workers serving, ";
  for (int i = 0; i < 100; ++i) {
    const std::string status = SupervisorStatus(responder);
    // No reply at all means that the supervisor is not answering, so asking again would only use
    // up time. A reply with too few workers serving is asked about again after a pause.
    if (status.empty()) return false;
    if (status.find(all) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ResponderTest, WorkersStopTakingConnectionsAtOnce) {
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    Responder responder({.env = {"WAPDECK_WORKERS=2"}});
    std::set<pid_t> workers;
    ASSERT_TRUE(Eventually([&] { return (workers = Children(responder.Pid())).size() == 2; }));
    const int inFlight = responder.Connect();
    // The type 9 record is there for its answer: once that is read, a worker has the request in
    // hand and the signal cannot overtake it.
    SendAll(inFlight, Begin(1, false) + Record(4, 1, kGet) + Record(9, 0, ""));
    ReadUntil(inFlight, [](const std::string& b) { return !Records(b).empty(); });
    responder.Signal(signal);
    EXPECT_TRUE(Eventually([&] { return responder.Refuses(); }))
        << "the socket still takes connections that no one will answer";
    SendAll(inFlight, Record(4, 1, "") + Record(5, 1, ""));
    ExpectAnswer(ReadAnswers(inFlight), 1);
    EXPECT_EQ(responder.Wait(), 0) << signal;
    // There is no polling here: the supervisor has to outlast its workers, so they must be gone by
    // the time it has exited.
    for (const pid_t worker : workers) EXPECT_TRUE(Ended(worker)) << worker << " outlived the stop";
    close(inFlight);
  }
}

struct WorkerEnd {
  const char* name;
  int signal;          // sent to one worker
  std::string ending;  // as the supervisor tells it
};

void PrintTo(const WorkerEnd& end, std::ostream* out) { *out << end.name; }

class WorkerEndTest : public testing::TestWithParam<WorkerEnd> {};

TEST_P(WorkerEndTest, IsLoggedAndReplacedWhileTheOthersServe) {
  Responder responder({.env = {"WAPDECK_WORKERS=3"}});
  // All three must be serving before one is ended, since a worker that ends during its set-up is
  // treated as a failure to start and is not replaced.
  ASSERT_TRUE(AllServing(responder, 3));
  const pid_t victim = *Children(responder.Pid()).begin();
  ASSERT_EQ(kill(victim, GetParam().signal), 0);
  std::set<pid_t> now;
  // The count alone would not do, because it is also 3 before the victim's end is noticed. The
  // victim must be missing as well.
  ASSERT_TRUE(Eventually([&] {
    now = Children(responder.Pid());
    return now.size() == 3 && !now.contains(victim);
  }));
  // The whole list is compared, so the one line must be exact and no other worker may have ended.
  EXPECT_EQ(LogLines(responder, "wapdeck: worker "),
            std::vector<std::string>{"wapdeck: worker " + std::to_string(victim) + " " +
                                     GetParam().ending + "; starting another in " +
                                     std::to_string(kReplacementPause.count()) + " s"});
  for (std::uint16_t id = 1; id <= 30; ++id) {
    const int fd = responder.Connect();
    SendAll(fd, fcgi_test::Request(id, false, kGet));
    ExpectAnswer(ReadAnswers(fd), id);
    close(fd);
  }
  ASSERT_TRUE(AllServing(responder, 3));
  // AllServing has just asked for a status, so the last line is a fresh one and counts the single
  // replacement.
  EXPECT_TRUE(LogLines(responder, "wapdeck: supervisor: ").back().ends_with(", 1 replaced"));
  responder.Signal(SIGTERM);
  EXPECT_EQ(responder.Wait(), 0);
  for (const pid_t worker : now) EXPECT_TRUE(Ended(worker)) << worker << " outlived the stop";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WorkerEndTest,
    testing::Values(WorkerEnd{"Killed", SIGKILL, "was killed by signal 9"},
                    // Told to stop by someone other than its supervisor: it drains and exits 0.
                    WorkerEnd{"Terminated", SIGTERM, "exited with status 0"}),
    [](const testing::TestParamInfo<WorkerEnd>& info) { return std::string(info.param.name); });

TEST(ResponderTest, WorkersEndingOverAndOverStopEverything) {
  Responder responder({.env = {"WAPDECK_WORKERS=2"}});
  // Each worker killed once it serves, until one more has ended than the supervisor replaces.
  std::set<pid_t> killed;
  // Two workers are killed in each round. If the limit were 5, the set would hold 2, 4 and then 6
  // pids, and the loop would end at 6, the first size above the limit.
  while (killed.size() <= kMaxReplacements) {
    ASSERT_TRUE(AllServing(responder, 2)) << "after " << killed.size() << " killed";
    for (const pid_t worker : Children(responder.Pid())) {
      ASSERT_EQ(kill(worker, SIGKILL), 0);
      killed.insert(worker);
    }
    // The dead must be gone before the next round, or it could find them among the children and
    // take them for the new workers.
    for (const pid_t worker : killed) ASSERT_TRUE(Eventually([&] { return Ended(worker); }));
  }
  EXPECT_EQ(responder.Wait(), 1);
  const std::string log = responder.Log();
  // A line with this prefix goes with a worker that is replaced. The end that passes the limit is
  // told by the crash loop message, so there are as many lines as replacements.
  EXPECT_EQ(LogLines(responder, "wapdeck: worker ").size(), kMaxReplacements) << log;
  EXPECT_NE(log.find(std::to_string(kMaxReplacements + 1) + " workers have ended within " +
                     std::to_string(kReplacementWindow.count()) + " s: a crash loop"),
            std::string::npos)
      << log;
  EXPECT_TRUE(responder.Refuses());
}

// strace makes a call that only a worker's set-up makes fail, as a kernel out of memory would.
TEST(ResponderTest, AWorkerThatCannotSetItselfUpStopsEverything) {
  Responder responder({.env = {"WAPDECK_WORKERS=3"},
                       .launcher = {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e",
                                    "inject=epoll_create1:error=ENOMEM"}});
  EXPECT_EQ(responder.Wait(), 1);
  const std::string log = responder.Log();
  EXPECT_NE(log.find("Cannot create an epoll instance: Cannot allocate memory"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" exited with status 1 before it was ready"), std::string::npos) << log;
  // A failure to start is reported in other words, without this prefix. Replacing such a worker
  // would only repeat the failure.
  EXPECT_TRUE(LogLines(responder, "wapdeck: worker ").empty()) << "none is replaced: " << log;
  EXPECT_TRUE(responder.Refuses()) << "a worker still holds the socket";
}

TEST(ResponderTest, WorkersServeOnThroughHupUsr2AndUsr1) {
  Responder responder({.env = {"WAPDECK_WORKERS=2"}});
  ASSERT_TRUE(AllServing(responder, 2));
  const std::string status = LogLines(responder, "wapdeck: supervisor: ").back();
  const std::string up = "wapdeck: supervisor: up ";
  const std::string rest = " s; 2 of 2 workers serving, 0 replaced";
  // The line must be the prefix, digits and the rest, as in "up 4 s; 2 of 2 workers serving, 0
  // replaced". The first character after the prefix that is not a digit has to be where `rest`
  // begins, and the size check demands at least one digit between them.
  EXPECT_TRUE(status.starts_with(up) && status.ends_with(rest) &&
              status.find_first_not_of("0123456789", up.size()) == status.size() - rest.size() &&
              status.size() > up.size() + rest.size())
      << status;
  // Only the supervisor was signalled; the last SIGUSR1 found both workers serving.
  EXPECT_TRUE(Eventually([&] { return LogLines(responder, "wapdeck: status: ").size() >= 2; }))
      << "the workers wrote no status line of their own: " << responder.Log();
  const std::set<pid_t> workers = Children(responder.Pid());
  const int inFlight = responder.Connect();
  SendAll(inFlight, Begin(1, true) + Record(4, 1, kGet) + Record(9, 0, ""));
  ReadUntil(inFlight, [](const std::string& b) { return !Records(b).empty(); });
  for (const auto& [signal, name] : {std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGUSR2, "SIGUSR2"}}) {
    responder.Signal(signal);
    // The init-capture gives the lambda a variable of its own, because C++17 does not let a lambda
    // capture a structured binding.
    EXPECT_TRUE(Eventually([&, name = name] {
      return LogLines(responder, std::string("wapdeck: ignored ") + name + ": ").size() == 1;
    })) << responder.Log();
  }
  SendAll(inFlight, Record(4, 1, "") + Record(5, 1, ""));
  ExpectAnswer(ReadAnswers(inFlight), 1);
  SendAll(inFlight, fcgi_test::Request(2, true, kGet));
  ExpectAnswer(ReadAnswers(inFlight), 2);
  ASSERT_TRUE(AllServing(responder, 2));
  // The same pids as before show that the workers lived through the signals and were not quietly
  // replaced.
  EXPECT_EQ(Children(responder.Pid()), workers);
  responder.Signal(SIGTERM);
  EXPECT_EQ(responder.Wait(), 0);
  close(inFlight);
}

TEST(ResponderTest, WorkersEndWithASupervisorKilledOutright) {
  Responder responder({.env = {"WAPDECK_WORKERS=2"}});
  std::set<pid_t> workers;
  ASSERT_TRUE(Eventually([&] { return (workers = Children(responder.Pid())).size() == 2; }));
  // SIGKILL cannot be caught, so the supervisor has no chance to stop its workers and they have to
  // end without being told by it.
  responder.Signal(SIGKILL);
  // Wait gives a death by signal as 128 plus the signal's number, so SIGKILL, which is 9, comes
  // out as 137.
  EXPECT_EQ(responder.Wait(), 128 + SIGKILL);
  for (const pid_t worker : workers) {
    // Unlike after an orderly stop, the supervisor's end does not mean that the workers have ended
    // already, so each is given time.
    EXPECT_TRUE(Eventually([&] { return Ended(worker); })) << worker << " outlived its supervisor";
  }
}

}  // namespace
