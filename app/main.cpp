#include "app/cgi_application.h"
#include "app/entry.h"
#include "app/fcgi_application.h"
#include "gateway/process/posix_system.h"
#include "module/main_unit/MainUnit.h"

constinit TCGIApplication Application;

int main() {
  TPosixSystem process;
  if (process.StartedAsResponder()) {
    TFCGIApplication responder(process);
    return GuardedResponderEntry(
        process, [&] { StartApplication<TWebModule1>(responder, process.FastCGIListener()); });
  }
  return GuardedEntry(process, [&] { StartApplication<TWebModule1>(Application, process); });
}
