#include "app/web_application.h"

#include "gateway/cgi_request.h"
#include "gateway/cgi_response.h"
#include "gateway/server_error.h"
#include "web/exception.h"

void TWebApplication::RunCycle(TExchange& exchange, TSystem& system) {
  try {
    exchange.EnterSandbox();
    // Declared in this order, so the response is destroyed first and the request after it.
    const TCGIRequest request(exchange);
    TCGIResponse response(request, exchange);
    HandleRequest(request, response);
  } catch (...) {
    const TFailure failure = CurrentFailure();
    system.WriteLog("500 answer: " + failure.ClassName + ": " + failure.Message);
    WriteServerError(exchange, failure.ClassName, failure.Message);
  }
}

void TWebApplication::HandleRequest(const TWebRequest& request, TWebResponse& response) {
  if (moduleClass_ == nullptr) throw EWebModuleError("No web module class is registered");
  if (!module_) module_ = moduleClass_();
  if (module_->RouteRequest(request, response) && !response.Sent) response.Send();
}
