#pragma once

#include <functional>

class TWebRequest;
class TWebResponse;

// The common base of everything that can raise an event.
class TEventSource {
 public:
  TEventSource() = default;
  TEventSource(const TEventSource&) = delete;
  TEventSource& operator=(const TEventSource&) = delete;
  virtual ~TEventSource() = default;
};

// A handler that may answer a request. The caller presets Handled; its value on return is the
// outcome.
using THTTPMethodEvent = std::function<void(TEventSource& Sender, const TWebRequest& Request,
                                            TWebResponse& Response, bool& Handled)>;
