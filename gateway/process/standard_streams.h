#pragma once

#include <unistd.h>

#include "gateway/exchange.h"
#include "gateway/process/system.h"

// A CGI request's exchange: the process's environment as its variables, descriptor 0 as its
// input and 1 as its output. Either may be non-blocking (a web server's socket or pipe handed
// over as it is): a call that would block waits for its descriptor, and a signal only repeats it.
class TStandardStreams final : public TExchange {
 public:
  explicit TStandardStreams(const TSystem& process, int input = STDIN_FILENO,
                            int output = STDOUT_FILENO)
      : process_(process), input_(input), output_(output) {}

  ByteView GetEnv(const char* name) const override { return process_.GetEnv(name); }
  bool HasEnv(const char* name) const override { return process_.HasEnv(name); }
  long ReadInput(char* buffer, std::size_t size) override;
  long WriteOutput(const char* bytes, std::size_t size) override;

 private:
  const TSystem& process_;
  int input_;
  int output_;
};
