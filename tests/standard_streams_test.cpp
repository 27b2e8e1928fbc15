// The CGI exchange over real pipes: what a web server's non-blocking or interrupted streams do
// to a request's body and answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "gateway/cgi_request.h"
#include "gateway/exchange_io.h"
#include "gateway/process/standard_streams.h"
#include "tests/support/fake_system.h"

namespace {

// Owns both ends; an end set to -1 has been closed by the test and is skipped by the destructor.
struct Pipe {
  Pipe() {
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("test set-up: pipe2");
  }
  ~Pipe() {
    for (const int end : ends) {
      if (end >= 0) close(end);
    }
  }
  void MakeNonBlocking(int end) const {
    // Adds the flag to those already set, since F_SETFL replaces them all.
    if (fcntl(ends[end], F_SETFL, fcntl(ends[end], F_GETFL) | O_NONBLOCK) != 0) {
      throw std::runtime_error("test set-up: fcntl");
    }
  }
  int ends[2] = {-1, -1};
};

// The pause gives the other side time to meet an empty pipe first; without it the waiting might
// never be exercised.
void Later(int fd, const std::string& bytes) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ADD_FAILURE() << "test set-up: write";
  }
}

TEST(StandardStreamsTest, ANonBlockingInputIsWaitedFor) {
  FakeSystem process;
  process.env["CONTENT_LENGTH"] = "6";
  Pipe input;
  input.MakeNonBlocking(0);
  std::thread writer([&] {
    // Two pieces, 2 + 4 = 6 bytes, so the reader has to wait more than once for the declared
    // length.
    Later(input.ends[1], "ab");
    Later(input.ends[1], "cdef");
  });
  TStandardStreams streams(process, input.ends[0], STDOUT_FILENO);
  EXPECT_EQ(TCGIRequest(streams).Content(), "abcdef");
  writer.join();
}

// Atomic because the handler changes it in the middle of whatever the thread is doing.
std::atomic<int> alarms = 0;

TEST(StandardStreamsTest, AnInterruptedReadIsRepeated) {
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) { ++alarms; };  // no SA_RESTART: the read fails with EINTR
  sigaction(SIGALRM, &interrupt, nullptr);
  FakeSystem process;
  process.env["CONTENT_LENGTH"] = "4";
  Pipe input;
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  std::thread writer([&] {
    // Otherwise the kernel could deliver the alarm to this thread and the read would go on
    // undisturbed.
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the reading thread takes the signal
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Later(input.ends[1], "abcd");
  });
  // Fires once after 20 ms, with no repeat; the bytes arrive after about 250 ms, so the read is
  // still blocked then.
  const itimerval soon{{0, 0}, {0, 20000}};
  setitimer(ITIMER_REAL, &soon, nullptr);
  TStandardStreams streams(process, input.ends[0], STDOUT_FILENO);
  EXPECT_EQ(TCGIRequest(streams).Content(), "abcd");
  writer.join();
  EXPECT_EQ(alarms, 1) << "the read was never interrupted";
}

TEST(StandardStreamsTest, AFullNonBlockingOutputIsWaitedFor) {
  FakeSystem process;
  Pipe output;
  // The answer of 100,000 bytes is far larger than this pipe, so writing must fill it and wait for
  // the reader.
  fcntl(output.ends[1], F_SETPIPE_SZ, 4096);
  output.MakeNonBlocking(1);
  const std::string answer(100000, 'a');
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buffer[4096];
    for (ssize_t got = 0; (got = read(output.ends[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  {
    TStandardStreams streams(process, STDIN_FILENO, output.ends[1]);
    WriteAll(streams, answer);
    // The reader's loop ends when the last write end is closed, so this must happen before the
    // join; -1 keeps the destructor from closing the number again.
    close(output.ends[1]);
    output.ends[1] = -1;
  }
  reader.join();
  EXPECT_EQ(received, answer);
}

TEST(StandardStreamsTest, AVanishedReaderEndsTheAnswer) {
  // With the default action the signal would end the test program before EPIPE could be seen.
  signal(SIGPIPE, SIG_IGN);
  FakeSystem process;
  Pipe output;
  close(output.ends[0]);
  output.ends[0] = -1;
  TStandardStreams streams(process, STDIN_FILENO, output.ends[1]);
  EXPECT_EQ(streams.WriteOutput("x", 1), -EPIPE);
  WriteAll(streams, "the rest is dropped");  // returns rather than retrying
}

}  // namespace
