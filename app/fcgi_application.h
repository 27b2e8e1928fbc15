#pragma once

#include <array>
#include <span>

#include "app/web_application.h"
#include "gateway/fcgi/connection.h"
#include "gateway/process/system.h"

// The application object of a FastCGI responder: one process, or several sharing the listening
// socket, each running the request cycle once for every request its connections complete.
class TFCGIApplication final : public TWebApplication, public TFCGIResponder {
 public:
  // `system` takes the log lines of every request's cycle. Its environment is read here, once:
  // nothing changes it while the process runs.
  explicit TFCGIApplication(TSystem& system);

  // Serves on `listener` until SIGTERM, SIGINT or SIGQUIT, in as many processes as WAPDECK_WORKERS
  // asks for; returns once the requests in flight are answered. Throws ESystemError when serving
  // cannot start.
  void Run(const TListener& listener);

  // One request cycle over a request that a connection has completed.
  bool AnswerRequest(TExchange& exchange) override;
  // The records' variables and the deck's hosts; a host that a request does not carry is taken
  // from the process's environment.
  std::span<const TNotedVariable> Variables() const override;

 private:
  TSystem& system_;
  std::array<TNotedVariable, kRecordVariables.size() + 2> variables_{};
};
