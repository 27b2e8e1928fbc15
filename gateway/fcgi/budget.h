#pragma once

#include <cstddef>
#include <vector>

#include "gateway/fcgi/id_list.h"

// What the connections of a process may hold in their buffers together, and who reads when that
// is spent. Below the budget every connection reads, each read no larger than what is left of
// it. At the budget one connection has the turn and reads, so that it finishes its request and
// gives memory back; the others are held back. A held-back connection whose peer has sent
// something waits in line for the turn, oldest first. The turn passes on as soon as its holder
// makes no progress (it took every byte its peer had sent and its request is still unfinished,
// or a tick passed without a byte), while the process holds less than the budget and one more
// request (kAllowance): beyond that, only the holder's progress or end frees memory.
class TFCGIBudget {
 public:
  // A request at a connection's bounds: its pairs, its body, answers waiting, and the growth of
  // the buffers that hold them.
  static constexpr std::size_t kAllowance = std::size_t{3} << 20;

  explicit TFCGIBudget(std::size_t budget) : budget_(budget) {}

  std::size_t Buffered() const { return buffered_; }
  bool Spent() const { return buffered_ >= budget_; }
  // How many bytes connection `id` may read now, at most `wanted`: 0 when it is held back.
  std::size_t ReadLimit(int id, std::size_t wanted) const;
  int Turn() const { return turn_; }
  // Whether `id` is in line for the turn: its peer has sent what it is held back from reading.
  bool InLine(int id) const { return line_.Contains(id); }

  // Connection `id` holds `bytes` now. Throws std::bad_alloc only for a descriptor higher than
  // any before, and then nothing has changed.
  void Account(int id, std::size_t bytes);
  // A held-back connection's peer has sent something: it joins the line.
  void Waiting(int id);
  // Connection `id` received bytes.
  void Progress(int id) noexcept;
  // The holder took every byte its peer had sent, and its request is still unfinished.
  void Drained(int id) noexcept;
  // Connection `id` has no request in progress (it finished one), or is gone: if it held the
  // turn, the turn passes on.
  void Released(int id) noexcept;
  void Closed(int id) noexcept;
  // A tick of the clock: a holder that received nothing since the last one passes the turn on.
  void Tick() noexcept;

 private:
  void PassOn() noexcept;
  void Choose() noexcept;

  const std::size_t budget_;
  std::size_t buffered_ = 0;
  std::vector<std::size_t> held_;  // by descriptor: what each connection holds
  TIdList line_;
  int turn_ = -1;
  bool progressed_ = false;  // the holder received a byte since the last tick
};
