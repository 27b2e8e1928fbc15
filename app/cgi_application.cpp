#include "app/cgi_application.h"

void TCGIApplication::Run(TSystem& system) {
  system.PrepareStreams();
  RunCycle(system, system);
}
