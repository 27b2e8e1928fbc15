#pragma once

#include <cstddef>

#include "gateway/process/system.h"

// Starts `count` worker processes serving on `listener` and supervises them: a worker that dies
// is logged and replaced. Returns true in each worker, which is to serve and then return from
// main. Returns false in the supervisor once SIGTERM or SIGINT has been passed on to every
// worker and all have ended; it closes its copy of `listener` then, so that the socket stops
// taking connections as soon as the workers stop.
// Throws ESystemError when a worker cannot be started, or one ends with a non-zero status (it
// could not set itself up, and nor will the next); the other workers are stopped first.
bool SuperviseWorkers(std::size_t count, int listener, TSystem& system);

// The number of worker processes WAPDECK_WORKERS asks for: 1 when it is not set. Throws
// ESystemError for anything but a number from 1 to kMaxWorkers.
std::size_t WorkerCount(const TSystem& system);
inline constexpr std::size_t kMaxWorkers = 256;
