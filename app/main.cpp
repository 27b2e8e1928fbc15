#include "app/cgi_application.h"
#include "app/entry.h"
#include "app/fcgi_application.h"
#include "gateway/posix_system.h"
#include "module/main_unit/MainUnit.h"

constinit TCGIApplication Application;

int main() {
  TPosixSystem process;
  if (const int listener = process.FastCGIListener(); listener >= 0) {
    TFCGIApplication responder(process);
    return GuardedResponderEntry(process,
                                 [&] { StartApplication<TWebModule1>(responder, listener); });
  }
  return GuardedEntry(process, [&] { StartApplication<TWebModule1>(Application, process); });
}
