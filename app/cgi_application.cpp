#include "app/cgi_application.h"

#include "gateway/cgi_request.h"
#include "gateway/cgi_response.h"
#include "gateway/server_error.h"
#include "web/exception.h"

void TCGIApplication::Run(TSystem& system) {
  system.PrepareStreams();
  try {
    // Declared in this order, so the response is destroyed first and the request after it.
    const TCGIRequest request(system);
    TCGIResponse response(request, system);
    HandleRequest(request, response);
  } catch (...) {
    const TFailure failure = CurrentFailure();
    WriteServerError(system, failure.ClassName, failure.Message);
  }
}
