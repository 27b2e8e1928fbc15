#include "gateway/posix_system.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/exception.h"

namespace {

long ResultOf(ssize_t result) { return result >= 0 ? static_cast<long>(result) : -errno; }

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

long TPosixSystem::ReadInput(char* buffer, std::size_t size) {
  return ResultOf(::read(STDIN_FILENO, buffer, size));
}

long TPosixSystem::WriteOutput(const char* bytes, std::size_t size) {
  return ResultOf(::write(STDOUT_FILENO, bytes, size));
}

bool TPosixSystem::AwaitOutput() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  int ready = 0;
  while ((ready = ::poll(&out, 1, -1)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

void TPosixSystem::WriteText(ByteView text) {
  // Like every write to the web server, a failure here has no one left to be reported to.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}
