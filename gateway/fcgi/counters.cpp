/*
 * Turns what happens to a process's connections into log lines and running totals. The event
 * methods raise their total where they have one, then pass the line to that event's own rate
 * limit, which writes it or holds it back. Status reads those totals beside the answer tally,
 * which connections update through the reference Tally() gives out.
 */
#include "gateway/fcgi/counters.h"

#include <string>

namespace {

// Rounds up, so that a buffer in use never shows as nothing: 1 byte gives 1 KiB, 2049 bytes give 3
// KiB, and 0 stays 0.
ByteString KiB(std::size_t bytes) { return std::to_string((bytes + 1023) >> 10) + " KiB"; }

}  // namespace

void TFCGICounters::Refused(std::uint64_t now, ByteView peer) {
  // Counted before the limit decides on the line, so the status total includes refusals whose line
  // was held back.
  ++refused_;
  refusedLog_.Write(
      system_, now,
      "refused a connection from " + ByteString(peer) + ": not in FCGI_WEB_SERVER_ADDRS");
}

void TFCGICounters::Violation(std::uint64_t now, ByteView what) {
  ++violations_;
  violationLog_.Write(
      system_, now,
      "closing a connection whose web server broke the protocol: " + ByteString(what));
}

void TFCGICounters::Failure(std::uint64_t now, ByteView what) {
  ++failures_;
  // TFCGIConnection::Fail leaves its violation text empty when even building the message throws,
  // hence the wording for an empty `what`.
  failureLog_.Write(system_, now,
                    "closing a connection the responder failed on (" +
                        (what.empty() ? ByteString("out of memory") : ByteString(what)) +
                        "); the others are served on");
}

void TFCGICounters::TimedOut(std::uint64_t now, std::uint64_t timeout, bool input) {
  ++timedOut_;
  timeoutLog_.Write(system_, now,
                    "closed a connection whose web server " +
                        ByteString(input ? "sent no byte of its unfinished request"
                                         : "took no byte of its answer") +
                        " for " + std::to_string(timeout) + " s (WAPDECK_REQUEST_TIMEOUT)");
}

void TFCGICounters::Evicted(std::uint64_t now, std::uint64_t idleFor, std::size_t bound) {
  ++evicted_;
  evictionLog_.Write(system_, now,
                     "closed the connection idle the longest (" + std::to_string(idleFor) +
                         " s) to make room for a new one at the bound of " + std::to_string(bound));
}

void TFCGICounters::Full(std::uint64_t now, std::size_t bound) {
  // No total is kept for this event, so the status line has no figure for it.
  fullLog_.Write(system_, now,
                 "holding " + std::to_string(bound) +
                     " connections, the most one process takes, none of them idle: new ones "
                     "wait until one finishes");
}

void TFCGICounters::Tick(std::uint64_t now) {
  // Each kind keeps its own interval, so a flood of one silences no other. A line written at
  // second 100 holds back its kind until 110; the Tick at 110 reports the number held and starts
  // another interval, to 120.
  for (TLogLimit* log :
       {&refusedLog_, &violationLog_, &failureLog_, &timeoutLog_, &evictionLog_, &fullLog_}) {
    log->Tick(system_, now);
  }
}

// Written directly, past every rate limit. `now` is printed as the uptime, so the clock must count
// from the start of the process. The budget is cut to whole MiB, while the buffered figure is
// rounded up.
void TFCGICounters::Status(ByteView prefix, std::uint64_t now, const TGauges& gauges) {
  system_.WriteLog(
      ByteString(prefix) + ": up " + std::to_string(now) + " s; " + std::to_string(gauges.open) +
      " connection(s) open, at most " + std::to_string(gauges.mostOpen) + "; " +
      std::to_string(tally_.Answered) + " request(s) answered, " +
      std::to_string(tally_.ServerErrors) + " with status 500; " + std::to_string(violations_) +
      " protocol violation(s), " + std::to_string(failures_) + " responder failure(s), " +
      std::to_string(refused_) + " peer(s) refused, " + std::to_string(timedOut_) + " timed out, " +
      std::to_string(evicted_) + " idle closed for room; " + KiB(gauges.buffered) +
      " buffered of a " + std::to_string(gauges.budget >> 20) + " MiB budget");
}
