/*
 * Builds the server's limits from environment variables and words them as a line of text. Numbers
 * pass through one helper that keeps the default or checks the range, and the first bad value
 * throws, so the caller never gets half-read settings. The memory budget is held in bytes but read
 * and shown in MiB; times are whole seconds, as the server's clock counts them.
 */
#include "gateway/fcgi/settings.h"

#include <charconv>
#include <string>

#include "gateway/fcgi/connection.h"
#include "gateway/fcgi/server.h"
#include "gateway/fcgi/web_server_addrs.h"
#include "web/exception.h"

namespace {

// A whole number from `min` to `max` in the variable `name`, or `fallback` when it is unset or
// empty. Throws ESystemError naming the variable and its range for anything else.
std::uint64_t NumberSetting(const TSystem& system, const char* name, std::uint64_t fallback,
                            std::uint64_t min, std::uint64_t max) {
  const ByteView text = system.GetEnv(name);
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "30s" parses as 30 but stops at the "s". A sign, a
  // leading space or a number too big for 64 bits already sets the error.
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw ESystemError(ByteString(name) + " is \"" + ByteString(text) +
                       "\": it must be a number from " + std::to_string(min) + " to " +
                       std::to_string(max));
  }
  return value;
}

}  // namespace

TFCGISettings TFCGISettings::FromEnvironment(const TSystem& system) {
  TFCGISettings settings;
  settings.Workers = NumberSetting(system, "WAPDECK_WORKERS", settings.Workers, 1, kMaxWorkers);
  if (const ByteView addrs = system.GetEnv("FCGI_WEB_SERVER_ADDRS"); !addrs.empty()) {
    settings.WebServers = ParseWebServerAddrs(addrs);
    if (!settings.WebServers) {
      throw ESystemError("FCGI_WEB_SERVER_ADDRS is \"" + ByteString(addrs) +
                         "\": it must be IPv4 addresses in dotted decimal, joined by commas");
    }
  }
  // The default goes down to MiB and the result back up to bytes: "64" becomes 67108864. The
  // largest, 65536 MiB, is 2^36 bytes, so the shift cannot overflow.
  settings.MemoryBudget =
      NumberSetting(system, "WAPDECK_MEMORY_BUDGET", settings.MemoryBudget >> 20, 1, 65536) << 20;
  constexpr std::uint64_t kDay = 86400;
  settings.RequestTimeout =
      NumberSetting(system, "WAPDECK_REQUEST_TIMEOUT", settings.RequestTimeout, 1, kDay);
  settings.DrainTimeout =
      NumberSetting(system, "WAPDECK_DRAIN_TIMEOUT", settings.DrainTimeout, 1, kDay);
  // Zero is allowed only here: the first stop signal then starts the drain at once.
  settings.StopDelay =
      NumberSetting(system, "WAPDECK_STOP_DELAY", settings.StopDelay, 0, kMaxStopDelay);
  return settings;
}

ByteString TFCGISettings::Describe() const {
  return std::to_string(TFCGIServer::kMaxConnections) + " connections, " +
         std::to_string(TFCGIConnection::kPairsBound) + " pairs and " +
         std::to_string(TFCGIConnection::kParamsBound >> 10) +
         " KiB of them a request, memory budget " + std::to_string(MemoryBudget >> 20) +
         " MiB, request timeout " + std::to_string(RequestTimeout) + " s, drain timeout " +
         std::to_string(DrainTimeout) + " s, stop delay " + std::to_string(StopDelay) + " s" +
         (WebServers ? ", web servers from FCGI_WEB_SERVER_ADDRS only" : "");
}
