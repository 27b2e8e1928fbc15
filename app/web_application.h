#pragma once

#include <memory>
#include <optional>

#include "gateway/exchange.h"
#include "gateway/header_block.h"
#include "gateway/process/system.h"
#include "module/web_module.h"
#include "web/web_request.h"
#include "web/web_response.h"

// The application object: it knows which web module class answers requests, and owns the one
// instance of it from the moment a request activates it until the object itself is destroyed.
class TWebApplication {
 public:
  using TModuleFactory = std::unique_ptr<TWebModule> (*)();

  constexpr TWebApplication() = default;
  TWebApplication(const TWebApplication&) = delete;
  TWebApplication& operator=(const TWebApplication&) = delete;
  virtual ~TWebApplication() = default;

  // This system has nothing to set up before registration; the step keeps the entry point in its
  // order of initialise, register, run.
  void Initialize() {}

  // Records the class; no instance is created until a request needs one.
  template <class TModule>
  void RegisterModuleClass() {
    moduleClass_ = [] { return std::unique_ptr<TWebModule>(std::make_unique<TModule>()); };
  }

  // The module instance, null until a request has activated it.
  TWebModule* Module() const { return module_.get(); }

 protected:
  // One request cycle over `exchange`: EnterCycle first, then the request and response records
  // created, the request handled, the records destroyed; a failure on the way
  // becomes the status-500 answer and a line in the system's log naming the request's method and
  // path, and goes no further. Returns false when it wrote the status-500 answer.
  bool RunCycle(TExchange& exchange, TSystem& system);

 private:
  // The cycle's first step, inside its guard, before anything of the request is read: a CGI
  // process confines itself here, so that a refused filter is the request's status-500 answer.
  virtual void EnterCycle(TSystem& /*system*/) {}

  // Activates the module, dispatches the request and sends the response when it was handled and
  // not yet sent. The instance stays with the application afterwards, also after a failure.
  void HandleRequest(const TWebRequest& request, TWebResponse& response);

  TModuleFactory moduleClass_ = nullptr;
  std::unique_ptr<TWebModule> module_;
  // The header block of the last answer sent, for the next alike. Made by the first cycle: the
  // application object is made before the program runs, and not every compiler can make a
  // string then.
  std::optional<THeaderBlock> headerBlock_;
};
