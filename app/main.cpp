/*
 * Picks the serving mode from how the process was started, then runs the same start-up steps with
 * the same module class under that mode's guard.
 */
#include "app/cgi_application.h"
#include "app/entry.h"
#include "app/fcgi_application.h"
#include "gateway/process/posix_system.h"
#include "gateway/process/standard_streams.h"
#include "module/main_unit/MainUnit.h"

// Outlives main's locals, so the module it owns is destroyed after the streams and the process
// object.
constinit TCGIApplication Application;

int main() {
  TPosixSystem process;
  if (process.StartedAsResponder()) {
    TFCGIApplication responder(process);
    return GuardedResponderEntry(
        process, [&] { StartApplication<TWebModule1>(responder, process.FastCGIListener()); });
  }
  TStandardStreams streams(process);
  return GuardedEntry(process,
                      [&] { StartApplication<TWebModule1>(Application, process, streams); });
}
