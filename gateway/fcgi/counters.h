#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/fcgi/connection.h"
#include "gateway/fcgi/log_limit.h"
#include "gateway/process/system.h"
#include "web/bytes.h"

// What a responder process has seen that its operator may want to know, counted and logged in
// one place: each event's line (rate-limited where a peer can cause it at will) and the status
// line that reads the counts. `now` is the process's clock in seconds.
class TFCGICounters {
 public:
  // What the status line says besides the counts.
  struct TGauges {
    std::size_t open;
    std::size_t mostOpen;
    std::size_t buffered;
    std::size_t budget;
  };

  explicit TFCGICounters(TSystem& system) : system_(system) {}

  TFCGITally& Tally() { return tally_; }

  void Refused(std::uint64_t now, ByteView peer);
  void Violation(std::uint64_t now, ByteView what);
  // The responder's own failure on one connection; `what` may be empty.
  void Failure(std::uint64_t now, ByteView what);
  // A connection closed after `timeout` seconds of waiting on its peer: for a byte of its
  // request (`input`), or for it to take a byte of an answer.
  void TimedOut(std::uint64_t now, std::uint64_t timeout, bool input);
  void Evicted(std::uint64_t now, std::uint64_t idleFor, std::size_t bound);
  void Full(std::uint64_t now, std::size_t bound);
  // Says what the rate-limited lines held back once their interval is over.
  void Tick(std::uint64_t now);
  void Status(ByteView prefix, std::uint64_t now, const TGauges& gauges);

 private:
  TSystem& system_;
  TFCGITally tally_;
  std::uint64_t violations_ = 0;
  std::uint64_t failures_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t timedOut_ = 0;
  std::uint64_t evicted_ = 0;
  TLogLimit refusedLog_{"refused connections"};
  TLogLimit violationLog_{"protocol violations"};
  TLogLimit failureLog_{"failed connections"};
  TLogLimit timeoutLog_{"timed-out connections"};
  TLogLimit evictionLog_{"evicted connections"};
  TLogLimit fullLog_{"waits at the connection bound"};
};
