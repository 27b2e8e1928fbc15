#include "gateway/process/posix_system.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gateway/process/listen_address.h"
#include "gateway/process/sandbox.h"
#include "web/exception.h"
#include "web/line_safe.h"

namespace {

// Whether `descriptor` can take a write within `timeoutMs`.
bool Writable(int descriptor, int timeoutMs) {
  pollfd stream{descriptor, POLLOUT, 0};
  int ready = 0;
  while ((ready = ::poll(&stream, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

}  // namespace

ByteView TPosixSystem::GetEnv(const char* name) const {
  const char* value = std::getenv(name);
  return value != nullptr ? ByteView(value) : ByteView();
}

bool TPosixSystem::HasEnv(const char* name) const { return std::getenv(name) != nullptr; }

void TPosixSystem::PrepareStreams() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    ThrowSystemError("Cannot ignore SIGPIPE");
  }
}

namespace {

void Confine([[maybe_unused]] const sandbox_rule* rules, [[maybe_unused]] std::size_t count) {
#ifdef WAPDECK_SANDBOX
  if (const int error = sandbox_install(rules, count); error != 0) {
    ThrowSystemError("Cannot install the sandbox", error);
  }
#endif
}

}  // namespace

void TPosixSystem::EnterSandbox() { Confine(sandbox_cgi_rules, sandbox_cgi_rule_count); }

void TPosixSystem::EnterResponderSandbox(int listener) {
  // The filter names descriptors by the bits of a 32-bit word.
  if (listener < 0 || listener >= 32) {
    throw ESystemError("The listening socket is descriptor " + std::to_string(listener) +
                       ": the sandbox can confine accepting to descriptors 0 to 31 only");
  }
  std::vector<sandbox_rule> rules(sandbox_responder_rules,
                                  sandbox_responder_rules + sandbox_responder_rule_count);
  for (sandbox_rule& rule : rules) {
    if (rule.number == SYS_accept4) rule.descriptors = 1U << static_cast<unsigned>(listener);
  }
  Confine(rules.data(), rules.size());
}

bool TPosixSystem::HasSandbox() const {
#ifdef WAPDECK_SANDBOX
  return true;
#else
  return false;
#endif
}

void TPosixSystem::WriteText(ByteView text) {
  // Like every write to the web server, a failure here has no one left to be reported to.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

void TPosixSystem::WriteLog(ByteView text) {
  // One write, so that lines of processes sharing the log never interleave; a line is far below
  // PIPE_BUF, so a pipe that has room takes it whole. A log that cannot be written has no one left
  // to be reported to, and a stalled one must not stall the requests behind the line.
  const ByteString line = "wapdeck: " + LineSafe(text) + "\n";
  if (!Writable(STDERR_FILENO, kLogWaitMs)) return;
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

namespace {

// systemd's first passed descriptor (sd_listen_fds(3)).
constexpr int kSystemdListener = 3;

bool Listens(int descriptor) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

}  // namespace

bool TPosixSystem::ActivatedBySystemd() const {
  // The variables are meant for this process alone when LISTEN_PID names it (sd_listen_fds(3));
  // inherited from a socket-activated parent they name the parent, and are not ours. Only a set
  // LISTEN_PID costs the call that gives this process's own.
  const ByteView pid = GetEnv("LISTEN_PID");
  return !pid.empty() && pid == std::to_string(::getpid());
}

bool TPosixSystem::StartedAsResponder() const {
  // A FastCGI web server hands over a listening socket as descriptor 0 (FastCGI 1.0, section
  // 2.2); under CGI descriptor 0 is a pipe, a file, a connected socket or nothing. This is the
  // one system call the check costs a CGI request.
  return ActivatedBySystemd() || Listens(STDIN_FILENO) || !GetEnv(kListenVariable).empty();
}

TListener TPosixSystem::FastCGIListener() const {
  // Checked even when a socket handed over is used, so that a bad value is found at once, not
  // on the day the socket stops being handed over.
  const std::optional<TListenAddress> address = ListenAddressFromEnvironment(*this);
  if (!ActivatedBySystemd()) {
    if (!address || Listens(STDIN_FILENO)) {
      return {STDIN_FILENO, "descriptor 0 (a web server's socket)"};
    }
    const int bound = BindListener(*address);
    return {bound, "descriptor " + std::to_string(bound) + " (" + address->Text + " from " +
                       kListenVariable + ")"};
  }
  const ByteView count = GetEnv("LISTEN_FDS");
  if (count != "1") {
    throw ESystemError("systemd passed LISTEN_FDS=\"" + ByteString(count) +
                       "\": the responder serves on exactly one socket (ListenStream= once, "
                       "Accept=no)");
  }
  if (!Listens(kSystemdListener)) {
    throw ESystemError(
        "systemd passed descriptor 3, which is not a listening socket: the responder needs "
        "Accept=no in its socket unit");
  }
  return {kSystemdListener, "descriptor 3 (systemd's socket)"};
}
