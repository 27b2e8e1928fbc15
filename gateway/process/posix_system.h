#pragma once

#include "gateway/process/system.h"

// The process's own environment, descriptors 0, 1 and 2, and the socket it was handed.
class TPosixSystem final : public TSystem {
 public:
  ByteView GetEnv(const char* name) const override;
  bool HasEnv(const char* name) const override;
  void PrepareStreams() override;
  void EnterSandbox() override;
  void EnterResponderSandbox(int listener) override;
  bool HasSandbox() const override;
  long ReadInput(char* buffer, std::size_t size) override;
  long WriteOutput(const char* bytes, std::size_t size) override;
  bool AwaitInput() override;
  bool AwaitOutput() override;
  void WriteText(ByteView text) override;
  void WriteLog(ByteView text) override;
  bool StartedAsResponder() const override;
  int FastCGIListener() const override;
};
