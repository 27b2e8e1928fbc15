#include "gateway/fcgi/timers.h"

void TFCGITimers::Wait(int id, TWait wait, std::uint64_t now) {
  const auto at = static_cast<std::size_t>(id);
  if (at >= waits_.size()) {
    if (wait == twNone) return;
    waits_.resize(at + 1);
  }
  TState& state = waits_[at];
  if (state.wait == wait) return;
  state = {wait, now};
}

void TFCGITimers::Progress(int id, std::uint64_t now) noexcept {
  const auto at = static_cast<std::size_t>(id);
  if (at < waits_.size()) waits_[at].since = now;
}
