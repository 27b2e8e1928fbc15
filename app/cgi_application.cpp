/*
 * Runs one guarded request cycle and drops its result, since RunCycle has already answered and
 * logged a failure.
 */
#include "app/cgi_application.h"

void TCGIApplication::Run(TSystem& system, TExchange& streams) {
  system.PrepareStreams();
  static_cast<void>(RunCycle(streams, system));
}
