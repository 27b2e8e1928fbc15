#pragma once

#include <optional>
#include <span>

#include "app/web_application.h"
#include "gateway/fcgi/connection.h"
#include "gateway/process/system.h"

// The application object of a FastCGI responder: one process, or several sharing the listening
// socket, each running the request cycle once for every request its connections complete.
class TFCGIApplication final : public TWebApplication, public TFCGIResponder {
 public:
  // The deck's hosts in the process's environment, read once: nothing changes it while the
  // process runs.
  struct THostDefaults {
    std::optional<ByteView> Menu;
    std::optional<ByteView> Headline;
  };

  // `system` takes the log lines of every request's cycle.
  explicit TFCGIApplication(TSystem& system);

  // Serves on `listener` until SIGTERM, SIGINT or SIGQUIT, in as many processes as WAPDECK_WORKERS
  // asks for; returns once the requests in flight are answered. Throws ESystemError when serving
  // cannot start.
  void Run(int listener);

  // One request cycle over a request that a connection has completed. The deck's hosts, when
  // the request does not carry them, are taken from the process's environment.
  bool AnswerRequest(TExchange& exchange) override;
  std::span<const char* const> Variables() const override;

 private:
  TSystem& system_;
  const THostDefaults hosts_;
};
