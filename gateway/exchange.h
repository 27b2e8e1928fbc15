#pragma once

#include <cstddef>

#include "web/bytes.h"

// What a request arrives through and its answer leaves through: the request's variables, its
// input and its output. Under CGI that is the process's environment and descriptors 0 and 1;
// under FastCGI it is the pairs and streams one request carried over a connection. The records
// and the error answer know a request only through this.
class TExchange {
 public:
  TExchange() = default;
  TExchange(const TExchange&) = delete;
  TExchange& operator=(const TExchange&) = delete;
  virtual ~TExchange() = default;

  // Called first inside the request cycle's guard, before anything of the request is read. A
  // CGI process confines itself here to reading its input, writing its answer and exiting, and
  // throws when it cannot, so that the request fails closed with the 500 answer. A FastCGI
  // worker is confined once, before it serves, and does nothing here.
  virtual void EnterSandbox() {}

  // The value of a request variable, whole; empty when it is absent.
  virtual ByteView GetEnv(const char* name) const = 0;
  // Whether the request carries the variable at all, empty or not.
  virtual bool HasEnv(const char* name) const = 0;

  // One raw read of the input or write of the output: the byte count, or -errno.
  virtual long ReadInput(char* buffer, std::size_t size) = 0;
  virtual long WriteOutput(const char* bytes, std::size_t size) = 0;
  // Wait until the input has more or the output can take more (under CGI either may be a
  // non-blocking descriptor); false when waiting itself failed.
  virtual bool AwaitInput() = 0;
  virtual bool AwaitOutput() = 0;
};
