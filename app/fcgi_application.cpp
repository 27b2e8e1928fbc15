#include "app/fcgi_application.h"

#include "app/workers.h"
#include "gateway/fcgi_server.h"

void TFCGIApplication::Run(TSystem& system, int listener) {
  system_ = &system;
  system.PrepareStreams();
  const std::size_t workers = WorkerCount(system);
  if (workers > 1 && !SuperviseWorkers(workers, system)) return;
  TFCGIServer server(listener, *this, system);
  server.Run();
}

void TFCGIApplication::Serve(TExchange& exchange) { RunCycle(exchange, *system_); }
