#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The process's clocks, in seconds of a monotonic clock the caller reads: a bound on each wait
// for a peer, and the deadlines of the process itself (the stop delay, the drain, a pause of
// accepting). A connection's clock runs only while the process waits on that peer, for the next
// byte of a request it has not finished or for the peer to take a byte of an answer; time the
// process holds a connection back itself, or spends between requests, is never charged to it.
class TFCGITimers {
 public:
  enum TWait { twNone, twInput, twOutput };
  enum TDeadline { tdStopDelay, tdDrain, tdAcceptPause, kDeadlines };

  explicit TFCGITimers(std::uint64_t timeout) : timeout_(timeout) {}

  // What connection `id` waits for at `now`; a wait that goes on keeps its start. Throws
  // std::bad_alloc only for a descriptor higher than any before, and then nothing has changed.
  void Wait(int id, TWait wait, std::uint64_t now) {
    if (WaitOf(id) != wait) Change(static_cast<std::size_t>(id), wait, now);
  }
  // A byte moved on `id`: its wait starts again.
  void Progress(int id, std::uint64_t now) noexcept {
    if (const auto at = static_cast<std::size_t>(id); at < waits_.size()) waits_[at].since = now;
  }
  void Closed(int id) noexcept { Wait(id, twNone, 0); }
  // Calls `expired(id, wait)` for each connection whose wait has lasted more than the timeout at
  // `now`; it may close them.
  template <class Expired>
  void Expire(std::uint64_t now, Expired expired) {
    for (std::size_t id = 0; id < waits_.size(); ++id) {
      const TState state = waits_[id];
      if (state.wait != twNone && now - state.since > timeout_) {
        expired(static_cast<int>(id), state.wait);
      }
    }
  }
  TWait WaitOf(int id) const {
    return static_cast<std::size_t>(id) < waits_.size() ? waits_[static_cast<std::size_t>(id)].wait
                                                        : twNone;
  }

  // A deadline `seconds` whole seconds after `now`, whatever the phase of the clock's tick.
  void Set(TDeadline deadline, std::uint64_t now, std::uint64_t seconds) {
    deadlines_[deadline] = now + seconds + 1;
  }
  void Clear(TDeadline deadline) { deadlines_[deadline] = 0; }
  bool Armed(TDeadline deadline) const { return deadlines_[deadline] != 0; }
  bool Due(TDeadline deadline, std::uint64_t now) const {
    return Armed(deadline) && now >= deadlines_[deadline];
  }

 private:
  struct TState {
    TWait wait = twNone;
    std::uint64_t since = 0;
  };
  void Change(std::size_t at, TWait wait, std::uint64_t now);

  const std::uint64_t timeout_;
  std::vector<TState> waits_;  // by descriptor
  std::uint64_t deadlines_[kDeadlines] = {};
};
