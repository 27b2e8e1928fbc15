#include "app/fcgi_application.h"

#include "app/workers.h"
#include "gateway/fcgi_server.h"

namespace {

// A request's exchange whose variables fall back to the responder's own environment: what the web
// server does not pass for a request (the deck's hosts, say) can be set once where the responder
// is started, in its systemd unit or spawn-fcgi's environment.
class TProcessDefaults final : public TExchange {
 public:
  TProcessDefaults(TExchange& request, const TSystem& process)
      : request_(request), process_(process) {}

  ByteView GetEnv(const char* name) const override {
    const ByteView value = request_.GetEnv(name);
    return value.empty() ? process_.GetEnv(name) : value;
  }
  long ReadInput(char* buffer, std::size_t size) override {
    return request_.ReadInput(buffer, size);
  }
  long WriteOutput(const char* bytes, std::size_t size) override {
    return request_.WriteOutput(bytes, size);
  }
  bool AwaitInput() override { return request_.AwaitInput(); }
  bool AwaitOutput() override { return request_.AwaitOutput(); }

 private:
  TExchange& request_;
  const TSystem& process_;
};

}  // namespace

void TFCGIApplication::Run(int listener) {
  system_.PrepareStreams();
  const std::size_t workers = WorkerCount(system_);
  if (workers > 1 && !SuperviseWorkers(workers, listener, system_)) return;
  TFCGIServer server(listener, *this, system_);
  system_.EnterResponderSandbox();
  server.Run();
}

void TFCGIApplication::Serve(TExchange& exchange) {
  TProcessDefaults withDefaults(exchange, system_);
  RunCycle(withDefaults, system_);
}
