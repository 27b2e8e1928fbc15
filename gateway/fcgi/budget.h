#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "gateway/fcgi/id_list.h"

// What the connections of a process may hold in their buffers together, and who reads when that
// is spent. Below the budget every connection reads, each read no larger than what is left of
// it. At the budget one connection has the turn and reads, so that it finishes its request and
// gives memory back; the others are held back. A held-back connection whose peer has sent
// something waits in line for the turn, oldest first. The turn passes on as soon as its holder
// makes no progress (it took every byte its peer had sent and its request is still unfinished,
// or a tick passed without a byte), or can take nothing (its answers wait for its peer), while
// what the others hold is less than kAllowance more than the whole when the budget was spent.
// Beyond that a holder that stalls while others wait is to be closed: passing the turn on would
// let every stalled peer in turn add a request's worth, and keeping it would let one hold
// everyone.
class TFCGIBudget {
 public:
  // What the turns may add to the buffers while they pass on from peers that stall: a few reads,
  // well below a request at a connection's bounds.
  static constexpr std::size_t kAllowance = std::size_t{256} << 10;

  explicit TFCGIBudget(std::size_t budget) : budget_(budget) {}

  std::size_t Buffered() const { return buffered_; }
  bool Spent() const { return buffered_ >= budget_; }
  // How many bytes connection `id` may read now, at most `wanted`: 0 when it is held back.
  std::size_t ReadLimit(int id, std::size_t wanted) const {
    if (id == turn_) return wanted;
    return Spent() ? 0 : std::min(wanted, budget_ - buffered_);
  }
  int Turn() const { return turn_; }
  // Whether `id` is in line for the turn: its peer has sent what it is held back from reading.
  bool InLine(int id) const { return line_.Contains(id); }

  // Connection `id` holds `bytes` now. Throws std::bad_alloc only for a descriptor higher than
  // any before, and then nothing has changed.
  void Account(int id, std::size_t bytes) {
    const auto at = static_cast<std::size_t>(id);
    // What a connection holds decides everything here: holding as much as before, as a kept
    // connection does from one request to the next, changes nothing.
    if (at < held_.size() && held_[at] == bytes) return;
    if (at >= held_.size()) held_.resize(at + 1);
    Hold(at, bytes);
  }
  // A held-back connection's peer has sent something: it joins the line.
  void Waiting(int id);
  // Connection `id` received bytes.
  void Progress(int id) noexcept {
    if (id != turn_) return;
    progressed_ = true;
    drained_ = false;
  }
  // The holder took every byte its peer had sent, and its request is still unfinished: the turn
  // passes on now, or as soon as another is in line.
  void Drained(int id) noexcept {
    if (id != turn_) return;
    drained_ = true;
    PassOn();
  }
  // Connection `id` finished its request, or reads nothing more for now (its answers wait for
  // its peer): if it held the turn, the turn passes on.
  void Released(int id) noexcept {
    if (id != turn_) return;
    turn_ = -1;
    Choose();
  }
  void Closed(int id) noexcept;
  // A tick of the clock: a holder that received nothing since the last one passes the turn on
  // to the next in line. Returns it when it cannot (beyond the allowance): the caller closes it.
  // Returns -1 otherwise.
  int Tick() noexcept;

 private:
  void Hold(std::size_t at, std::size_t bytes) noexcept;
  bool MayPass() const noexcept;
  void PassOn() noexcept;
  void Choose() noexcept;

  const std::size_t budget_;
  std::size_t buffered_ = 0;
  std::vector<std::size_t> held_;  // by descriptor: what each connection holds
  TIdList line_;
  std::size_t limit_ = 0;  // what the turns may bring the buffers to; 0 below the budget
  int turn_ = -1;
  bool progressed_ = false;  // the holder received a byte since the last tick
  bool drained_ = false;     // the holder's last read took all its peer had sent
};
