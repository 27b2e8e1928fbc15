#pragma once

#include <cstddef>

#include "web/bytes.h"

// The one seam between the gateway and the operating system: the environment, the raw standard
// input and output of the process, and the buffered text stream. Tests put fakes in its place.
class TSystem {
 public:
  TSystem() = default;
  TSystem(const TSystem&) = delete;
  TSystem& operator=(const TSystem&) = delete;
  virtual ~TSystem() = default;

  // The value of an environment variable, whole; empty when it is absent.
  virtual ByteView GetEnv(const char* name) const = 0;

  // Makes a vanished reader show as a failed write instead of ending the process.
  virtual void PrepareStreams() = 0;

  // One raw read of standard input or write of standard output: the byte count, or -errno.
  virtual long ReadInput(char* buffer, std::size_t size) = 0;
  virtual long WriteOutput(const char* bytes, std::size_t size) = 0;
  // Waits until standard output can take more; false when waiting itself failed.
  virtual bool AwaitOutput() = 0;

  // Writes through the buffered standard text stream, flushed at process exit.
  virtual void WriteText(ByteView text) = 0;
};
