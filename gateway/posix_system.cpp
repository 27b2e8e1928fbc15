#include "gateway/posix_system.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/sandbox.h"
#include "web/exception.h"
#include "web/line_safe.h"

namespace {

long ResultOf(ssize_t result) { return result >= 0 ? static_cast<long>(result) : -errno; }

bool Await(int descriptor, short events) {
  pollfd stream{descriptor, events, 0};
  int ready = 0;
  while ((ready = ::poll(&stream, 1, -1)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

}  // namespace

ByteView TPosixSystem::GetEnv(const char* name) const {
  const char* value = std::getenv(name);
  return value != nullptr ? ByteView(value) : ByteView();
}

void TPosixSystem::PrepareStreams() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    throw ESystemError(ByteString("Cannot ignore SIGPIPE: ") + std::strerror(errno));
  }
}

namespace {

void Confine([[maybe_unused]] const sandbox_rule* rules, [[maybe_unused]] std::size_t count) {
#ifdef WAPDECK_SANDBOX
  if (const int error = sandbox_install(rules, count); error != 0) {
    throw ESystemError(ByteString("Cannot install the sandbox: ") + std::strerror(error));
  }
#endif
}

}  // namespace

void TPosixSystem::EnterSandbox() { Confine(sandbox_cgi_rules, sandbox_cgi_rule_count); }

void TPosixSystem::EnterResponderSandbox() {
  Confine(sandbox_responder_rules, sandbox_responder_rule_count);
}

long TPosixSystem::ReadInput(char* buffer, std::size_t size) {
  return ResultOf(::read(STDIN_FILENO, buffer, size));
}

long TPosixSystem::WriteOutput(const char* bytes, std::size_t size) {
  return ResultOf(::write(STDOUT_FILENO, bytes, size));
}

bool TPosixSystem::AwaitInput() { return Await(STDIN_FILENO, POLLIN); }

bool TPosixSystem::AwaitOutput() { return Await(STDOUT_FILENO, POLLOUT); }

void TPosixSystem::WriteText(ByteView text) {
  // Like every write to the web server, a failure here has no one left to be reported to.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

void TPosixSystem::WriteLog(ByteView text) {
  // One write, so that lines of processes sharing the log never interleave. A log that cannot be
  // written has no one left to be reported to.
  const ByteString line = "wapdeck: " + LineSafe(text) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

int TPosixSystem::FastCGIListener() const {
  // systemd's socket activation (sd_listen_fds(3)): the variables are meant for this process
  // alone when LISTEN_PID names it.
  if (GetEnv("LISTEN_FDS") == "1" && GetEnv("LISTEN_PID") == std::to_string(::getpid())) {
    return 3;
  }
  // A FastCGI web server hands over a listening socket as descriptor 0 (FastCGI 1.0, section
  // 2.2); under CGI descriptor 0 is a pipe, a file, a connected socket or nothing. This is the
  // one system call the check costs a CGI request.
  int listening = 0;
  socklen_t size = sizeof listening;
  const bool listens =
      ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening;
  return listens ? STDIN_FILENO : -1;
}
