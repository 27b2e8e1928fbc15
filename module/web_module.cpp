/*
 * Dispatch runs in up to two passes over the action table: the first offers the request to the
 * items in table order until one handles it, the second offers it once more to the default item
 * noted on the way. BeforeDispatch can end the work before either pass, and AfterDispatch has the
 * last word on the outcome of a handled request that has not been sent.
 */
#include "module/web_module.h"

bool TWebModule::RouteRequest(const TWebRequest& request, TWebResponse& response) {
  // The caller destroys the records after dispatch: forget them on every way out, a failure
  // included, so that Request() and Response() never point at records that are gone.
  struct Current {
    TWebModule& module;
    ~Current() {
      module.request_ = nullptr;
      module.response_ = nullptr;
    }
  } const current{*this};
  request_ = &request;
  response_ = &response;

  bool handled = false;
  if (BeforeDispatch) BeforeDispatch(*this, request, response, handled);
  handled = handled || response.Sent;

  TWebActionItem* defaultItem = nullptr;
  for (const auto& item : Actions) {
    if (handled) break;
    handled = TryHandle(*item, request, response, false);
    // A later default item replaces an earlier one.
    if (item->Default) defaultItem = item.get();
  }
  if (!handled && defaultItem != nullptr) {
    handled = TryHandle(*defaultItem, request, response, true);
  }

  if (handled && !response.Sent && AfterDispatch) {
    AfterDispatch(*this, request, response, handled);
  }
  return handled;
}

bool TWebModule::TryHandle(TWebActionItem& item, const TWebRequest& request, TWebResponse& response,
                           bool defaultPass) {
  const bool applies =
      (defaultPass && item.Default) ||
      (item.Enabled && (item.MethodType == mtAny || item.MethodType == request.MethodType()) &&
       item.PathInfo.Matches(request.PathInfo()));
  if (!applies) return false;

  bool handled = false;
  if (item.Producer != nullptr) {
    // Preset before the call, so a handler that leaves the flag alone has handled the request.
    handled = true;
    response.SetContent(item.Producer->Content());
  }
  if (item.OnAction) {
    handled = true;
    item.OnAction(item, request, response, handled);
  }
  return handled;
}
