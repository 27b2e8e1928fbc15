#pragma once

#include "module/action_item.h"
#include "web/method_event.h"
#include "web/web_request.h"
#include "web/web_response.h"

// A web module: dispatches a request to the first action of its table that answers it, or to the
// table's default action.
class TWebModule : public TEventSource {
 public:
  // Returns whether the request was handled. A failure of a handler or a producer passes through
  // as it is, with the response left as far as it got.
  bool RouteRequest(const TWebRequest& request, TWebResponse& response);

  // The request and response being dispatched, for handlers; the caller owns them, so they are
  // set only while RouteRequest runs, and null before and after it, also after a failure.
  const TWebRequest* Request() const { return request_; }
  TWebResponse* Response() const { return response_; }

  TWebActionItems Actions;
  THTTPMethodEvent BeforeDispatch;
  THTTPMethodEvent AfterDispatch;

 private:
  bool TryHandle(TWebActionItem& item, const TWebRequest& request, TWebResponse& response,
                 bool defaultPass);

  const TWebRequest* request_ = nullptr;
  TWebResponse* response_ = nullptr;
};
