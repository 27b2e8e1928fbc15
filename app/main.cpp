#include "app/cgi_application.h"
#include "app/entry.h"
#include "gateway/posix_system.h"
#include "module/MainUnit.h"

constinit TCGIApplication Application;

int main() {
  TPosixSystem process;
  return GuardedEntry(process, [&] {
    Application.Initialize();
    Application.RegisterModuleClass<TWebModule1>();
    Application.Run(process);
  });
}
