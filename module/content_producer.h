#pragma once

#include "web/event_source.h"
#include "web/shared_bytes.h"

// Anything that can produce the content of a response.
class TCustomContentProducer : public TEventSource {
 public:
  virtual TSharedBytes Content() = 0;
};
