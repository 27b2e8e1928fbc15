#pragma once

#include <utility>

#include "gateway/process/system.h"

// Reports the failure being handled as the entry point's failure line: through the buffered text
// stream, or in the log when no one reads standard output. Call only inside a catch block.
void WriteFailureLine(TSystem& system, bool toLog) noexcept;

// Runs a CGI program's steps inside the guard that catches every failure escaping them. Always
// returns the exit status 0.
template <class Steps>
int GuardedEntry(TSystem& system, Steps&& steps) noexcept {
  try {
    steps();
  } catch (...) {
    WriteFailureLine(system, false);
  }
  return 0;
}

// The same guard for a FastCGI responder. A failure that escapes means it could not serve at all:
// the line goes to the log, and the exit status 1 tells whoever started it (systemd, the web
// server) that it failed.
template <class Steps>
int GuardedResponderEntry(TSystem& system, Steps&& steps) noexcept {
  try {
    steps();
    return 0;
  } catch (...) {
    WriteFailureLine(system, true);
    return 1;
  }
}

// The entry point's steps, in their order: initialise, register the module class, run.
template <class TModule, class TApplication, class... Args>
void StartApplication(TApplication& application, Args&&... args) {
  application.Initialize();
  application.template RegisterModuleClass<TModule>();
  application.Run(std::forward<Args>(args)...);
}
