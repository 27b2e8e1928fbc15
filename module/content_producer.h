#pragma once

#include "web/bytes.h"
#include "web/event_source.h"

// Anything that can produce the content of a response.
class TCustomContentProducer : public TEventSource {
 public:
  virtual ByteString Content() = 0;
};
