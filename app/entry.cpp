#include "app/entry.h"

#include <sys/auxv.h>

#include "app/failure_line.h"
#include "web/exception.h"

namespace {

// The file name the executable was started as, without its directory.
ByteView ModuleName() {
  // The auxiliary vector hands the name's address over as an integer.
  const auto* path = reinterpret_cast<const char*>(  // NOLINT(performance-no-int-to-ptr)
      getauxval(AT_EXECFN));
  const ByteView name = path != nullptr ? ByteView(path) : ByteView("wapdeck.cgi");
  const std::size_t slash = name.rfind('/');
  return slash == ByteView::npos ? name : name.substr(slash + 1);
}

}  // namespace

void WriteFailureLine(TSystem& system, bool toLog) noexcept {
  try {
    const TFailure failure = CurrentFailure();
    const ByteString line =
        FormatFailureLine(failure.ClassName, ModuleName(), failure.RaiseOffset, failure.Message);
    if (toLog) {
      system.WriteLog(line);
      return;
    }
    system.WriteText(line);
    system.WriteText("\r\n");
  } catch (...) {
    // Out of memory even for the line: there is nothing left to report with.
  }
}
