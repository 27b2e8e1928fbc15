/*
 * Implements TSystem on the real process.
 */
#pragma once

#include "gateway/system.h"

// The process's own environment and descriptors 0 and 1.
class TPosixSystem final : public TSystem {
 public:
  ByteView GetEnv(const char* name) const override;
  void PrepareStreams() override;
  long ReadInput(char* buffer, std::size_t size) override;
  // Returns the bytes written, perhaps fewer than `size`, or the negated errno, which WriteAll
  // compares with -EINTR and -EAGAIN.
  long WriteOutput(const char* bytes, std::size_t size) override;
  bool AwaitOutput() override;
  void WriteText(ByteView text) override;
};
