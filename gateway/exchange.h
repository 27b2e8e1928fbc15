#pragma once

#include <cstddef>
#include <cstring>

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

  // The value of a request variable, whole; empty when it is absent.
  virtual ByteView GetEnv(const char* name) const = 0;
  // Whether the request carries the variable at all, empty or not.
  virtual bool HasEnv(const char* name) const = 0;

  // One read of the input: the byte count, 0 once the input has ended, or -errno when it failed.
  // One write of the output: the byte count, or -errno. Either may take fewer bytes than asked;
  // neither fails only because it had to wait.
  virtual long ReadInput(char* buffer, std::size_t size) = 0;
  virtual long WriteOutput(const char* bytes, std::size_t size) = 0;

  // The whole input, cut to at most `length` bytes, when the exchange holds it already and keeps
  // it unchanged until the exchange ends: a request record keeps it where it is rather than read
  // a copy. Null when the input is to be read.
  virtual const ByteString* HeldInput(std::size_t /*length*/) { return nullptr; }
};

// Whether two variable names are the same. The first bytes settle most comparisons of names.
inline bool SameVariable(const char* a, const char* b) {
  return a[0] == b[0] && std::strcmp(a, b) == 0;
}
