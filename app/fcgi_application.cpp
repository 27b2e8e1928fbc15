#include "app/fcgi_application.h"

#include "app/workers.h"
#include "gateway/fcgi_server.h"

void TFCGIApplication::Run(int listener) {
  system_.PrepareStreams();
  const std::size_t workers = WorkerCount(system_);
  if (workers > 1 && !SuperviseWorkers(workers, system_)) return;
  TFCGIServer server(listener, *this, system_);
  server.Run();
}
