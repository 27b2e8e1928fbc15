#pragma once

#include <functional>

#include "web/event_source.h"

class TWebRequest;
class TWebResponse;

// A handler that may answer a request. The caller presets Handled; its value on return is the
// outcome.
using THTTPMethodEvent = std::function<void(TEventSource& Sender, const TWebRequest& Request,
                                            TWebResponse& Response, bool& Handled)>;
