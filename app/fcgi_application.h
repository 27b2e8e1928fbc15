#pragma once

#include "app/web_application.h"
#include "gateway/fcgi/connection.h"
#include "gateway/process/system.h"

// The application object of a FastCGI responder: one process, or several sharing the listening
// socket, each running the request cycle once for every request its connections complete.
class TFCGIApplication final : public TWebApplication, public TFCGIResponder {
 public:
  // `system` takes the log lines of every request's cycle.
  explicit TFCGIApplication(TSystem& system) : system_(system) {}

  // Serves on `listener` until SIGTERM, SIGINT or SIGQUIT, in as many processes as WAPDECK_WORKERS
  // asks for; returns once the requests in flight are answered. Throws ESystemError when serving
  // cannot start.
  void Run(const TListener& listener);

  // One request cycle over a request that a connection has completed. The deck's hosts, when
  // the request does not carry them, are taken from the process's environment.
  bool AnswerRequest(TExchange& exchange) override;

 private:
  TSystem& system_;
};
