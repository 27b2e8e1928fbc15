#pragma once

#include "app/web_application.h"
#include "gateway/exchange.h"
#include "gateway/process/system.h"

// The application object of a CGI program: one request per process.
class TCGIApplication final : public TWebApplication {
 public:
  // Prepares the streams, then runs one request cycle over `streams` in the sandbox; a failure
  // inside the cycle, entering the sandbox included, becomes the status-500 answer. Only a
  // failure to prepare the streams, or of the error answer itself, leaves this function.
  void Run(TSystem& system, TExchange& streams);

 private:
  void EnterCycle(TSystem& system) override { system.EnterSandbox(); }
};
