#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "web/bytes.h"

// The base of every failure of the system. It remembers where in the code it was raised, so that a
// failure that escapes the request cycle can still be traced to its origin.
class Exception : public std::exception {
 public:
  explicit Exception(ByteString message);

  const char* what() const noexcept override { return message_.c_str(); }
  const ByteString& Message() const { return message_; }
  // The code address of the raise, as an offset from the start of the executable.
  std::uintptr_t RaiseOffset() const { return raiseOffset_; }

 private:
  ByteString message_;
  std::uintptr_t raiseOffset_;
};

// Failures of the component layer itself: a missing module class, a duplicate action name.
class EWebModuleError : public Exception {
  using Exception::Exception;
};

// A template file that cannot be opened or read.
class ETemplateFileError : public Exception {
  using Exception::Exception;
};

// A call into the operating system that failed where the system cannot go on without it.
class ESystemError : public Exception {
  using Exception::Exception;
};

// Throws ESystemError with "`what`: " and the system's text for `error` (errno by default).
// Always inlined, so that the failure's raise offset is the failing call's site, not this.
[[noreturn, gnu::always_inline]] inline void ThrowSystemError(ByteView what, int error = errno) {
  throw ESystemError(ByteString(what) + ": " + std::strerror(error));
}

// What is reported of a failure: its class name and message, and for the system's own failures
// the raise offset (0 for failures of the standard library, whose raise sites are not recorded).
struct TFailure {
  ByteString ClassName;
  ByteString Message;
  std::uintptr_t RaiseOffset = 0;
};

// Describes the exception currently being handled. Call it only inside a catch block.
TFailure CurrentFailure();
