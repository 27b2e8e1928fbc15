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

// The request variables a cycle reads: the records' and the deck's hosts.
constexpr auto kVariables = [] {
  std::array<const char*, TWebRequest::kViewedVariables.size() + 2> names{};
  std::ranges::copy(TWebRequest::kViewedVariables, names.begin());
  names[names.size() - 2] = kMenuHostVariable;
  names[names.size() - 1] = kHeadlineAddressVariable;
  return names;
}();
static_assert(kVariables.size() <= TFCGIPairs::kNotedMost);

// A request's exchange whose deck hosts fall back to the responder's own environment when the
// request does not carry them: they can be set once where the responder is started, in its
// systemd unit or spawn-fcgi's environment. Every other variable is the request's alone, as
// under CGI, so that both modes give one request one answer.
class TProcessDefaults final : public TExchange {
 public:
  TProcessDefaults(TExchange& request, const TFCGIApplication::THostDefaults& hosts)
      : request_(request), hosts_(hosts) {}

  ByteView GetEnv(const char* name) const override {
    const auto* host = FromProcess(name);
    return host != nullptr ? host->value_or(ByteView()) : request_.GetEnv(name);
  }
  bool HasEnv(const char* name) const override {
    const auto* host = FromProcess(name);
    return host != nullptr ? host->has_value() : request_.HasEnv(name);
  }
  long ReadInput(char* buffer, std::size_t size) override {
    return request_.ReadInput(buffer, size);
  }
  const ByteString* HeldInput(std::size_t length) override { return request_.HeldInput(length); }
  long WriteOutput(const char* bytes, std::size_t size) override {
    return request_.WriteOutput(bytes, size);
  }

 private:
  // The process's value of a host variable the request lacks; null for any other variable.
  const std::optional<ByteView>* FromProcess(const char* name) const {
    const ByteView variable(name);
    const std::optional<ByteView>* host = variable == kMenuHostVariable         ? &hosts_.Menu
                                          : variable == kHeadlineAddressVariable ? &hosts_.Headline
                                                                                 : nullptr;
    return host != nullptr && !request_.HasEnv(name) ? host : nullptr;
  }

  TExchange& request_;
  const TFCGIApplication::THostDefaults& hosts_;
};

// A variable of the process's environment, or nothing when it has none.
std::optional<ByteView> ProcessVariable(const TSystem& process, const char* name) {
  return process.HasEnv(name) ? std::optional(process.GetEnv(name)) : std::nullopt;
}

}  // namespace

TFCGIApplication::TFCGIApplication(TSystem& system)
    : system_(system),
      hosts_{ProcessVariable(system, kMenuHostVariable),
             ProcessVariable(system, kHeadlineAddressVariable)} {}

void TFCGIApplication::Run(int listener) {
  system_.PrepareStreams();
  const TFCGISettings settings = TFCGISettings::FromEnvironment(system_);
  const std::size_t workers = settings.Workers;
  system_.WriteLog("starting a FastCGI responder on descriptor " + std::to_string(listener) +
                   (listener == 0 ? " (a web server's socket)" : " (systemd's socket)") + ", " +
                   std::to_string(workers) + " process(es), filter " +
                   (system_.HasSandbox() ? "on" : "off") + "; bounds: " + settings.Describe());
  const std::optional<TWorkerLine> worker =
      workers > 1 ? SuperviseWorkers(workers, listener, system_) : std::nullopt;
  if (workers > 1 && !worker) return;  // the supervisor, once every worker has ended
  TFCGIServer server(listener, settings, *this, system_);
  system_.EnterResponderSandbox(listener);
  if (worker) worker->Ready();
  server.Run();
}

bool TFCGIApplication::AnswerRequest(TExchange& exchange) {
  TProcessDefaults withDefaults(exchange, hosts_);
  return RunCycle(withDefaults, system_);
}

std::span<const char* const> TFCGIApplication::Variables() const { return kVariables; }
