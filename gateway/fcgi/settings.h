#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "gateway/process/system.h"
#include "web/bytes.h"

// What an operator can set for a responder process, from its environment, with the defaults
// that hold when a variable is unset or empty.
struct TFCGISettings {
  // WAPDECK_WORKERS: processes serving on the one socket, 1 to kMaxWorkers; with more than one,
  // the first process supervises them.
  std::size_t Workers = 1;
  static constexpr std::size_t kMaxWorkers = 256;
  // FCGI_WEB_SERVER_ADDRS (FastCGI 1.0, section 3.2): the web servers' IPv4 addresses, host byte
  // order; nothing when every peer is served.
  std::optional<std::vector<std::uint32_t>> WebServers;
  // WAPDECK_MEMORY_BUDGET, in MiB: what the process's connections may hold in their buffers
  // together. At the budget it holds back input and new connections rather than grow; one
  // connection at a time still goes on, so that memory is freed.
  std::size_t MemoryBudget = std::size_t{64} << 20;
  // WAPDECK_REQUEST_TIMEOUT, in seconds: the longest a connection may take from the first byte
  // of a request to the last byte of its answer; longer than the web servers' own FastCGI
  // timeouts (60 s in nginx and Apache), so that they give up first.
  std::uint64_t RequestTimeout = 120;
  // WAPDECK_DRAIN_TIMEOUT, in seconds: how long a stopping process waits for the requests in
  // flight; below systemd's default stop timeout of 90 s.
  std::uint64_t DrainTimeout = 30;
  // WAPDECK_STOP_DELAY, in seconds: how long a process goes on serving as before after a stop
  // signal, before it starts the drain; a second stop signal starts it at once. It lets a web
  // server stopped at the same moment (a Kubernetes pod's containers) finish forwarding.
  std::uint64_t StopDelay = 0;
  static constexpr std::uint64_t kMaxStopDelay = 3600;

  // Throws ESystemError naming the variable and its rule for a value that breaks it.
  static TFCGISettings FromEnvironment(const TSystem& system);
  // The bounds, for the start line.
  ByteString Describe() const;
};
