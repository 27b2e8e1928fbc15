#pragma once

// The common base of everything that can raise an event: the module, its action items and its
// producers. A handler receives it as Sender, and it is never copied, so that Sender is always
// the object itself.
class TEventSource {
 public:
  TEventSource() = default;
  TEventSource(const TEventSource&) = delete;
  TEventSource& operator=(const TEventSource&) = delete;
  virtual ~TEventSource() = default;
};
