#include "gateway/fcgi/budget.h"

#include <algorithm>

std::size_t TFCGIBudget::ReadLimit(int id, std::size_t wanted) const {
  if (id == turn_) return wanted;
  return Spent() ? 0 : std::min(wanted, budget_ - buffered_);
}

void TFCGIBudget::Account(int id, std::size_t bytes) {
  const auto at = static_cast<std::size_t>(id);
  if (at >= held_.size()) held_.resize(at + 1);
  Hold(at, bytes);
}

void TFCGIBudget::Hold(std::size_t at, std::size_t bytes) noexcept {
  buffered_ = buffered_ - held_[at] + bytes;
  held_[at] = bytes;
  if (!Spent()) {
    // Everyone reads again: the line and the turn begin anew at the next spending.
    while (!line_.Empty()) line_.Remove(line_.Front());
    turn_ = -1;
    limit_ = 0;
  } else {
    // What is held already when the budget is spent (answers waiting for peers that do not
    // read, say) is not the turns' doing.
    if (limit_ == 0) limit_ = buffered_ + kAllowance;
    Choose();
  }
}

void TFCGIBudget::Waiting(int id) {
  if (id == turn_ || !Spent()) return;
  line_.PushBack(id);
  if (drained_) {
    PassOn();
  } else {
    Choose();
  }
}

void TFCGIBudget::Progress(int id) noexcept {
  if (id != turn_) return;
  progressed_ = true;
  drained_ = false;
}

void TFCGIBudget::Drained(int id) noexcept {
  if (id != turn_) return;
  drained_ = true;
  PassOn();
}

void TFCGIBudget::Released(int id) noexcept {
  if (id != turn_) return;
  turn_ = -1;
  Choose();
}

void TFCGIBudget::Closed(int id) noexcept {
  line_.Remove(id);
  if (id == turn_) turn_ = -1;
  if (const auto at = static_cast<std::size_t>(id); at < held_.size()) Hold(at, 0);
  Choose();
}

void TFCGIBudget::Tick() noexcept {
  if (turn_ >= 0 && !progressed_) PassOn();
  progressed_ = false;
}

void TFCGIBudget::PassOn() noexcept {
  // Holding a request more than when the budget was spent, the turn stays: passing it on would
  // let every stalled peer in turn add a request's worth.
  if (line_.Empty() || buffered_ >= limit_) return;
  turn_ = -1;
  Choose();
}

void TFCGIBudget::Choose() noexcept {
  if (turn_ >= 0 || line_.Empty() || !Spent()) return;
  turn_ = line_.Front();
  line_.Remove(turn_);
  progressed_ = drained_ = false;
}
