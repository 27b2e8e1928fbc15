#include "gateway/process/standard_streams.h"

#include <poll.h>

#include <cerrno>

namespace {

// Repeats `call` while a signal interrupts it or its non-blocking descriptor is not ready; its
// result, or -errno. A failed wait leaves the call's own EAGAIN as the error.
template <class Call>
long Retrying(int descriptor, short events, Call call) {
  while (true) {
    const ssize_t result = call();
    if (result >= 0) return static_cast<long>(result);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    pollfd stream{descriptor, events, 0};
    int ready = 0;
    while ((ready = ::poll(&stream, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return -EAGAIN;
  }
}

}  // namespace

long TStandardStreams::ReadInput(char* buffer, std::size_t size) {
  return Retrying(input_, POLLIN, [&] { return ::read(input_, buffer, size); });
}

long TStandardStreams::WriteOutput(const char* bytes, std::size_t size) {
  return Retrying(output_, POLLOUT, [&] { return ::write(output_, bytes, size); });
}
