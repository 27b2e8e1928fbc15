#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "gateway/fcgi/id_list.h"

// Who may hold a connection of the process: peers at the web servers' addresses, and at most
// `bound` at once. At the bound the connection idle the longest gives up its place, and only to
// a peer that is admitted; the idle ones are kept in the order of their last use, so the one
// used a moment ago is never taken for the oldest.
class TFCGIAdmission {
 public:
  // `webServers`: FCGI_WEB_SERVER_ADDRS, nothing when every peer is served.
  TFCGIAdmission(std::size_t bound, std::optional<std::vector<std::uint32_t>> webServers)
      : bound_(bound), webServers_(std::move(webServers)) {}

  // Whether one more peer can be taken: below the bound, or with an idle connection to close.
  bool HasRoom() const { return open_ < bound_ || !idle_.Empty(); }
  // What to do with a peer just accepted from `address` (nothing: it did not come over IPv4):
  // refuse it, or admit it, once `victim` (the connection idle the longest, at the bound; -1
  // below it) has been closed. The address list comes first: a refused peer takes no place.
  struct TVerdict {
    bool admit;
    int victim;
  };
  TVerdict Decide(std::optional<std::uint32_t> address) const;
  // How long `id` has been idle at `now`.
  std::uint64_t IdleFor(int id, std::uint64_t now) const {
    return now - since_[static_cast<std::size_t>(id)];
  }

  // A connection came in (idle: nothing received yet), or left. Opened throws std::bad_alloc
  // only for a descriptor higher than any before, and then nothing has changed.
  void Opened(int id, std::uint64_t now);
  void Closed(int id) noexcept;
  // `id` was served at `now` and is `idle` (between requests, nothing to send) or busy.
  void Used(int id, bool idle, std::uint64_t now) noexcept {
    since_[static_cast<std::size_t>(id)] = now;
    if (idle) {
      idle_.PushBack(id);  // it is in the list's links already: nothing is allocated
    } else {
      idle_.Remove(id);
    }
  }

  std::size_t Open() const { return open_; }
  std::size_t MostOpen() const { return mostOpen_; }
  // The idle connections, the one idle the longest first.
  const TIdList& IdleOnes() const { return idle_; }

 private:
  const std::size_t bound_;
  const std::optional<std::vector<std::uint32_t>> webServers_;
  std::size_t open_ = 0;
  std::size_t mostOpen_ = 0;
  TIdList idle_;
  std::vector<std::uint64_t> since_;  // by descriptor: when it was last used
};
