#include "gateway/exchange_io.h"

#include <cerrno>

void WriteAll(TExchange& system, ByteView bytes) {
  while (!bytes.empty()) {
    const long written = system.WriteOutput(bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    // A signal or a full non-blocking pipe only delays the write (EWOULDBLOCK is EAGAIN here).
    const bool delayed = written == -EINTR || (written == -EAGAIN && system.AwaitOutput());
    if (!delayed) return;
  }
}
