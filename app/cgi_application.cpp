#include "app/cgi_application.h"

void TCGIApplication::Run(TSystem& system) {
  system.PrepareStreams();
  static_cast<void>(RunCycle(system, system));
}
