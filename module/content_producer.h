#pragma once

#include "web/bytes.h"
#include "web/method_event.h"

// Anything that can produce the content of a response.
class TCustomContentProducer : public TEventSource {
 public:
  virtual ByteString Content() = 0;
};
