#include "gateway/fcgi/budget.h"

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
  if (drained_ && turn_ >= 0) {
    PassOn();
  } else {
    Choose();
  }
}

void TFCGIBudget::Closed(int id) noexcept {
  line_.Remove(id);
  if (id == turn_) turn_ = -1;
  if (const auto at = static_cast<std::size_t>(id); at < held_.size()) Hold(at, 0);
  Choose();
}

int TFCGIBudget::Tick() noexcept {
  int stalled = -1;
  if (turn_ >= 0 && !progressed_ && !line_.Empty()) {
    if (!MayPass()) {
      stalled = turn_;
    } else {
      PassOn();
    }
  }
  progressed_ = false;
  return stalled;
}

void TFCGIBudget::PassOn() noexcept {
  if (line_.Empty() || !MayPass()) return;
  turn_ = -1;
  Choose();
}

bool TFCGIBudget::MayPass() const noexcept {
  // The holder's own request grows by its own progress; what the others hold grows only when
  // the turn passes from a peer that stalls.
  if (turn_ < 0) return true;
  const auto at = static_cast<std::size_t>(turn_);
  return buffered_ - (at < held_.size() ? held_[at] : 0) < limit_;
}

void TFCGIBudget::Choose() noexcept {
  if (turn_ >= 0 || line_.Empty() || !Spent()) return;
  turn_ = line_.Front();
  line_.Remove(turn_);
  progressed_ = drained_ = false;
}
