/*
 * Folds the exchange's error codes and short writes into plain counts or silence.
 */
#include "gateway/exchange_io.h"

std::size_t ReadSome(TExchange& exchange, char* buffer, std::size_t size) {
  const long got = exchange.ReadInput(buffer, size);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void WriteAll(TExchange& exchange, ByteView bytes) {
  while (!bytes.empty()) {
    const long written = exchange.WriteOutput(bytes.data(), bytes.size());
    // Zero stops too: retrying without progress could loop forever.
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}
