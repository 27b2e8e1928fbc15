#pragma once

#include "gateway/process/system.h"

// The process's own environment, signals, standard error and text stream, and the socket it
// was handed.
class TPosixSystem final : public TSystem {
 public:
  ByteView GetEnv(const char* name) const override;
  bool HasEnv(const char* name) const override;
  void PrepareStreams() override;
  void EnterSandbox() override;
  void EnterResponderSandbox(int listener) override;
  bool HasSandbox() const override;
  void WriteText(ByteView text) override;
  void WriteLog(ByteView text) override;
  bool StartedAsResponder() const override;
  TListener FastCGIListener() const override;

 private:
  // systemd passed its sockets to this very process.
  bool ActivatedBySystemd() const;
};
