// The responder's policies driven by a random schedule of peer events and clock ticks, as the
// event loop drives them, against a model of what they must keep: the budget's sum and its turn
// (one reader at the budget, never one that stalls while others wait), the connection bound, no
// idle connection evicted for a refused peer or out of the order of use, and every timed wait
// reported once it is past its timeout, and no other.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "gateway/fcgi/admission.h"
#include "gateway/fcgi/budget.h"
#include "gateway/fcgi/timers.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr int kIds = 8;  // connections 3 to 10, as descriptors would be
constexpr std::size_t kBound = 5;
constexpr std::size_t kBudget = std::size_t{1} << 20;
constexpr std::uint64_t kTimeout = 3;
constexpr std::uint32_t kListed = 0x7f000001;

struct Peer {
  bool open = false;
  bool idle = true;
  std::uint64_t lastUse = 0;  // in the order of use, not of the clock
  std::size_t bytes = 0;
  TFCGITimers::TWait wait = TFCGITimers::twNone;
  std::uint64_t waitSince = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TFCGIAdmission admission(kBound, std::vector<std::uint32_t>{kListed});
  TFCGIBudget budget(kBudget);
  TFCGITimers timers(kTimeout);
  std::array<Peer, kIds> peers{};
  std::uint64_t now = 0;
  std::uint64_t uses = 0;
  std::size_t spentAt = 0;  // what the buffers held when the budget was last spent
  bool holderProgressed = false;
  const auto sum = [&] {
    std::size_t total = 0;
    for (const Peer& peer : peers) total += peer.bytes;
    return total;
  };
  const auto account = [&](int id, std::size_t bytes) {
    peers[static_cast<std::size_t>(id - 3)].bytes = bytes;
    const bool wasSpent = budget.Spent();
    budget.Account(id, bytes);
    if (budget.Spent() && !wasSpent) spentAt = budget.Buffered();
  };

  for (std::size_t at = 0; at + 2 < size; at += 3) {
    const int id = 3 + data[at + 1] % kIds;
    Peer& peer = peers[static_cast<std::size_t>(id - 3)];
    const std::size_t amount = std::size_t{data[at + 2]} << 12;
    const int turnBefore = budget.Turn();
    switch (data[at] % 8) {
      case 0: {  // a peer connects, from a listed address or not
        const bool listed = (data[at + 2] & 1) != 0;
        const TFCGIAdmission::TVerdict verdict =
            admission.Decide(listed ? std::optional(kListed) : std::nullopt);
        Check(verdict.admit == listed);
        if (!verdict.admit || peer.open || (!admission.HasRoom())) break;
        if (verdict.victim >= 0) {
          // The idle connection used longest ago, and only at the bound.
          Check(admission.Open() == kBound);
          const Peer& victim = peers[static_cast<std::size_t>(verdict.victim - 3)];
          Check(victim.open && victim.idle);
          for (const Peer& other : peers) {
            Check(!(other.open && other.idle && other.lastUse < victim.lastUse));
          }
          peers[static_cast<std::size_t>(verdict.victim - 3)] = {};
          admission.Closed(verdict.victim);
          budget.Closed(verdict.victim);
          timers.Closed(verdict.victim);
        } else {
          Check(admission.Open() < kBound);
        }
        admission.Opened(id, now);
        peer = {true, true, ++uses, 0, TFCGITimers::twNone, 0};
        account(id, 0);
        break;
      }
      case 1: {  // bytes arrive and are read, as much as the budget lets
        if (!peer.open) break;
        const std::size_t limit = budget.ReadLimit(id, 65536);
        if (limit == 0) {
          budget.Waiting(id);
          Check(budget.InLine(id) || budget.Turn() == id || !budget.Spent());
          break;
        }
        const std::size_t got = std::min(limit, amount + 1);
        budget.Progress(id);
        if (id == budget.Turn()) holderProgressed = true;
        timers.Progress(id, now);
        peer.waitSince = now;
        peer.idle = (data[at + 2] & 3) == 0;
        peer.lastUse = ++uses;
        admission.Used(id, peer.idle, now);
        account(id, peer.idle ? 0 : peer.bytes + got);
        if (peer.idle) {
          budget.Released(id);
        } else if (got < limit) {
          budget.Drained(id);
        }
        break;
      }
      case 2:  // the connection's wait changes
        if (!peer.open) break;
        {
          const auto wait = static_cast<TFCGITimers::TWait>(data[at + 2] % 3);
          timers.Wait(id, wait, now);
          if (wait != peer.wait) peer.waitSince = now;
          peer.wait = wait;
        }
        break;
      case 3:  // it closes
        if (!peer.open) break;
        peer = {};
        admission.Closed(id);
        {
          const bool wasSpent = budget.Spent();
          budget.Closed(id);
          Check(!wasSpent || budget.Spent() || budget.Turn() < 0);
        }
        timers.Closed(id);
        break;
      case 4: {  // a tick
        ++now;
        const int holder = budget.Turn();
        bool lineWaiting = false;
        for (int other = 3; other < 3 + kIds; ++other) lineWaiting |= budget.InLine(other);
        const bool mayPass =
            holder < 0 || budget.Buffered() - peers[static_cast<std::size_t>(holder - 3)].bytes <
                              spentAt + TFCGIBudget::kAllowance;
        const int stalled = budget.Tick();
        // Nobody is held back behind a holder that made no progress for a tick: it passes the
        // turn on, or, beyond the allowance, is to be closed.
        if (holder >= 0 && !holderProgressed && lineWaiting) {
          Check(budget.Turn() != holder || !mayPass);
          Check(stalled == (mayPass ? -1 : holder));
        } else {
          Check(stalled < 0);
        }
        if (stalled >= 0) {
          peers[static_cast<std::size_t>(stalled - 3)] = {};
          admission.Closed(stalled);
          budget.Closed(stalled);
          timers.Closed(stalled);
        }
        holderProgressed = false;
        std::vector<int> expired;
        timers.Expire(now, [&](int which, TFCGITimers::TWait wait) {
          const Peer& late = peers[static_cast<std::size_t>(which - 3)];
          Check(late.open && wait == late.wait && now - late.waitSince > kTimeout);
          expired.push_back(which);
        });
        for (int which = 3; which < 3 + kIds; ++which) {
          const Peer& p = peers[static_cast<std::size_t>(which - 3)];
          const bool late = p.open && p.wait != TFCGITimers::twNone && now - p.waitSince > kTimeout;
          Check(late == (std::find(expired.begin(), expired.end(), which) != expired.end()));
        }
        break;
      }
      case 5:  // its request is answered, in one read or after many
        if (!peer.open) break;
        peer.idle = true;
        peer.lastUse = ++uses;
        admission.Used(id, true, now);
        account(id, 0);
        budget.Released(id);
        break;
      case 6:  // it grows without reading (answers pile up) or shrinks
        if (!peer.open) break;
        account(id, amount);
        break;
      default:  // its answers wait for a peer that does not read: it can take nothing
        if (!peer.open) break;
        budget.Released(id);
        break;
    }
    if (budget.Turn() != turnBefore) holderProgressed = false;

    Check(budget.Buffered() == sum());
    Check(admission.Open() <= kBound);
    const int turn = budget.Turn();
    Check(turn < 0 || (peers[static_cast<std::size_t>(turn - 3)].open && !budget.InLine(turn)));
    for (int other = 3; other < 3 + kIds; ++other) {
      const std::size_t limit = budget.ReadLimit(other, 65536);
      if (budget.Spent()) {
        Check(limit == 0 || other == turn);
      } else {
        Check(limit <= kBudget - budget.Buffered() || other == turn);
        Check(!budget.InLine(other));
      }
    }
  }
  return 0;
}
