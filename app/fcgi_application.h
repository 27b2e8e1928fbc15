#pragma once

#include "app/web_application.h"
#include "gateway/fcgi_connection.h"
#include "gateway/system.h"

// The application object of a FastCGI responder: one process, or several sharing the listening
// socket, each running the request cycle once for every request its connections complete.
class TFCGIApplication final : public TWebApplication, private TFCGIResponder {
 public:
  // Serves on `listener` until SIGTERM or SIGINT, in as many processes as WAPDECK_WORKERS asks
  // for; returns once the requests in flight are answered. Throws when serving cannot start.
  void Run(TSystem& system, int listener);

 private:
  void Serve(TExchange& exchange) override;

  TSystem* system_ = nullptr;
};
