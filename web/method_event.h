#pragma once

#include <functional>

class TWebRequest;
class TWebResponse;

// The common base of everything that can raise an event.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// A handler that may answer a request. The caller presets Handled; its value on return is the
// outcome.
using THTTPMethodEvent = std::function<void(TObject& Sender, const TWebRequest& Request,
                                            TWebResponse& Response, bool& Handled)>;
