#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "gateway/process/descriptor.h"
#include "gateway/process/system.h"

// A worker's end of the line to its supervisor.
class TWorkerLine {
 public:
  TWorkerLine(TDescriptor fd, pid_t pid) noexcept : fd_(std::move(fd)), pid_(pid) {}

  // Tells the supervisor that this worker is set up and serving: from now on its end, whatever
  // the cause, is replaced, where before it meant the set-up failed. One send, which the
  // responder's sandbox allows, so that it can come after the sandbox is entered.
  void Ready() const noexcept;

 private:
  TDescriptor fd_;
  pid_t pid_;
};

// A worker that has said it is ready and ends is replaced after this pause.
inline constexpr std::chrono::seconds kReplacementPause{1};
// More replacements than this within the window are a crash loop: the supervisor gives up.
inline constexpr std::size_t kMaxReplacements = 10;
inline constexpr std::chrono::seconds kReplacementWindow{60};

// Starts `count` worker processes serving on `listener` and supervises them. Returns the line to
// the supervisor in each worker, which is to set itself up, say it is ready and serve, then
// return from main. In the supervisor it returns nothing once SIGTERM, SIGINT or SIGQUIT has
// been passed on to every worker as SIGTERM (each one, so that a second ends the workers' stop
// delay) and all have ended; it closes its copy of `listener`
// then, so that the socket stops taking connections as soon as the workers stop.
// A worker that ends after it said it was ready, by a signal or with any exit status (0 too, as
// after a SIGTERM of its own), is logged and replaced after kReplacementPause. SIGHUP and
// SIGUSR2 are ignored with a log line; SIGUSR1 writes the supervisor's status line to the log and
// is passed on to every worker. A worker dies with a supervisor killed outright.
// Throws ESystemError, once the other workers have been stopped, when a worker cannot be
// started, when one ends before it said it was ready (it could not set itself up, and nor would
// another), or when more than kMaxReplacements end within kReplacementWindow.
std::optional<TWorkerLine> SuperviseWorkers(std::size_t count, int listener, TSystem& system);
