#include "app/fcgi_application.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "app/workers.h"
#include "gateway/fcgi/server.h"
#include "gateway/fcgi/settings.h"
#include "module/main_unit/MainUnit.h"

namespace {

// A variable of the process's environment, or nothing when it has none.
std::optional<ByteView> ProcessVariable(const TSystem& process, const char* name) {
  return process.HasEnv(name) ? std::optional(process.GetEnv(name)) : std::nullopt;
}

}  // namespace

TFCGIApplication::TFCGIApplication(TSystem& system) : system_(system) {
  // The deck's hosts fall back to the responder's own environment when a request does not carry
  // them: they can be set once where the responder is started, in its systemd unit or
  // spawn-fcgi's environment. Every other variable is the request's alone, as under CGI, so that
  // both modes give one request one answer.
  auto* hosts = std::ranges::copy(kRecordVariables, variables_.begin()).out;
  hosts[0] = {kMenuHostVariable, ProcessVariable(system, kMenuHostVariable)};
  hosts[1] = {kHeadlineAddressVariable, ProcessVariable(system, kHeadlineAddressVariable)};
}

void TFCGIApplication::Run(const TListener& listener) {
  system_.PrepareStreams();
  const TFCGISettings settings = TFCGISettings::FromEnvironment(system_);
  const std::size_t workers = settings.Workers;
  system_.WriteLog("starting a FastCGI responder on " + listener.Origin + ", " +
                   std::to_string(workers) + " process(es), filter " +
                   (system_.HasSandbox() ? "on" : "off") + "; bounds: " + settings.Describe());
  const std::optional<TWorkerLine> worker =
      workers > 1 ? SuperviseWorkers(workers, listener.Descriptor, system_) : std::nullopt;
  if (workers > 1 && !worker) return;  // the supervisor, once every worker has ended
  TFCGIServer server(listener.Descriptor, settings, *this, system_);
  system_.EnterResponderSandbox(listener.Descriptor);
  if (worker) worker->Ready();
  server.Run();
}

bool TFCGIApplication::AnswerRequest(TExchange& exchange) { return RunCycle(exchange, system_); }

std::span<const TNotedVariable> TFCGIApplication::Variables() const { return variables_; }
