#include "gateway/fcgi/budget.h"

#include <algorithm>

std::size_t TFCGIBudget::ReadLimit(int id, std::size_t wanted) const {
  if (id == turn_) return wanted;
  return Spent() ? 0 : std::min(wanted, budget_ - buffered_);
}

void TFCGIBudget::Account(int id, std::size_t bytes) {
  const auto at = static_cast<std::size_t>(id);
  if (at >= held_.size()) held_.resize(at + 1);
  buffered_ = buffered_ - held_[at] + bytes;
  held_[at] = bytes;
  if (!Spent()) {
    // Everyone reads again: the line and the turn begin anew at the next spending.
    while (!line_.Empty()) line_.Remove(line_.Front());
    turn_ = -1;
  } else {
    Choose();
  }
}

void TFCGIBudget::Waiting(int id) {
  if (id == turn_ || !Spent()) return;
  line_.PushBack(id);
  Choose();
}

void TFCGIBudget::Progress(int id) noexcept {
  if (id == turn_) progressed_ = true;
}

void TFCGIBudget::Drained(int id) noexcept {
  if (id == turn_) PassOn();
}

void TFCGIBudget::Released(int id) noexcept {
  if (id != turn_) return;
  turn_ = -1;
  Choose();
}

void TFCGIBudget::Closed(int id) noexcept {
  const auto at = static_cast<std::size_t>(id);
  if (at < held_.size()) {
    buffered_ -= held_[at];
    held_[at] = 0;
  }
  line_.Remove(id);
  Released(id);
}

void TFCGIBudget::Tick() noexcept {
  if (turn_ >= 0 && !progressed_) PassOn();
  progressed_ = false;
}

void TFCGIBudget::PassOn() noexcept {
  // Holding more than a request beyond the budget, the turn stays: passing it would let every
  // stalled peer in turn add a request's worth.
  if (line_.Empty() || buffered_ >= budget_ + kAllowance) return;
  turn_ = -1;
  Choose();
}

void TFCGIBudget::Choose() noexcept {
  if (turn_ >= 0 || line_.Empty() || !Spent()) return;
  turn_ = line_.Front();
  line_.Remove(turn_);
  progressed_ = false;
}
