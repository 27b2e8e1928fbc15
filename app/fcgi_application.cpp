#include "app/fcgi_application.h"

#include <optional>
#include <string>

#include "app/workers.h"
#include "gateway/fcgi/server.h"
#include "gateway/fcgi/settings.h"
#include "module/main_unit/MainUnit.h"

namespace {

// A request's exchange whose deck hosts fall back to the responder's own environment when the
// request does not carry them: they can be set once where the responder is started, in its
// systemd unit or spawn-fcgi's environment. Every other variable is the request's alone, as
// under CGI, so that both modes give one request one answer.
class TProcessDefaults final : public TExchange {
 public:
  TProcessDefaults(TExchange& request, const TSystem& process)
      : request_(request), process_(process) {}

  ByteView GetEnv(const char* name) const override {
    return FromProcess(name) ? process_.GetEnv(name) : request_.GetEnv(name);
  }
  bool HasEnv(const char* name) const override {
    return FromProcess(name) ? process_.HasEnv(name) : request_.HasEnv(name);
  }
  long ReadInput(char* buffer, std::size_t size) override {
    return request_.ReadInput(buffer, size);
  }
  long WriteOutput(const char* bytes, std::size_t size) override {
    return request_.WriteOutput(bytes, size);
  }

 private:
  bool FromProcess(const char* name) const {
    const ByteView variable(name);
    return (variable == kMenuHostVariable || variable == kHeadlineAddressVariable) &&
           !request_.HasEnv(name);
  }

  TExchange& request_;
  const TSystem& process_;
};

}  // namespace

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

bool TFCGIApplication::AnswerRequest(TExchange& exchange) {
  TProcessDefaults withDefaults(exchange, system_);
  return RunCycle(withDefaults, system_);
}
