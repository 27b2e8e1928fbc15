#include "app/web_application.h"

#include "gateway/cgi_request.h"
#include "gateway/cgi_response.h"
#include "gateway/server_error.h"
#include "web/exception.h"

namespace {

// "GET /main", each part cut to what a log line needs.
ByteString RequestName(const TExchange& exchange) {
  constexpr std::size_t kShown = 200;
  const ByteView method = exchange.GetEnv("REQUEST_METHOD");
  const ByteView path = exchange.GetEnv("PATH_INFO");
  return ByteString(method.empty() ? ByteView("(no method)") : method.substr(0, kShown)) + " " +
         ByteString(path.empty() ? ByteView("(no path)") : path.substr(0, kShown));
}

}  // namespace

bool TWebApplication::RunCycle(TExchange& exchange, TSystem& system) {
  try {
    EnterCycle(system);
    // Declared in this order, so the response is destroyed first and the request after it.
    const TCGIRequest request(exchange);
    if (!headerBlock_) headerBlock_.emplace();
    TCGIResponse response(request, exchange, *headerBlock_);
    HandleRequest(request, response);
    return true;
  } catch (...) {
    const TFailure failure = CurrentFailure();
    // The request named by its method and path alone: a query string or a header value may
    // carry what the log must not keep.
    system.WriteLog("500 answer to " + RequestName(exchange) + ": " + failure.ClassName + ": " +
                    failure.Message);
    WriteServerError(exchange, failure.ClassName, failure.Message);
    return false;
  }
}

void TWebApplication::HandleRequest(const TWebRequest& request, TWebResponse& response) {
  if (moduleClass_ == nullptr) throw EWebModuleError("No web module class is registered");
  if (!module_) module_ = moduleClass_();
  if (module_->RouteRequest(request, response) && !response.Sent) response.Send();
}
