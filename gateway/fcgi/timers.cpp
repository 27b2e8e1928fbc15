/*
 * Stores a changed wait with its start, growing the table first.
 */
#include "gateway/fcgi/timers.h"

void TFCGITimers::Change(std::size_t at, TWait wait, std::uint64_t now) {
  if (at >= waits_.size()) waits_.resize(at + 1);
  waits_[at] = {wait, now};
}
