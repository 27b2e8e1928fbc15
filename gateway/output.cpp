/*
 * Writes bytes out until none are left, resuming after partial writes, or until a failure that
 * waiting cannot cure.
 */
#include "gateway/output.h"

#include <cerrno>

void WriteAll(TSystem& system, ByteView bytes) {
  while (!bytes.empty()) {
    const long written = system.WriteOutput(bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == -EINTR) {
      continue;
    } else if (written == -EAGAIN && system.AwaitOutput()) {  // EWOULDBLOCK is EAGAIN here
      continue;
    } else {
      // A result of 0 ends here too, rather than looping without progress.
      return;
    }
  }
}
