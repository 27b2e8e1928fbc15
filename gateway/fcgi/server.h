#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gateway/fcgi/admission.h"
#include "gateway/fcgi/budget.h"
#include "gateway/fcgi/connection.h"
#include "gateway/fcgi/counters.h"
#include "gateway/fcgi/settings.h"
#include "gateway/fcgi/timers.h"
#include "gateway/process/descriptor.h"
#include "gateway/process/system.h"

// The event loop of one FastCGI responder process: it accepts connections on the listening
// socket, holds many of them at once and moves bytes between them and their state machines, one
// thread. It owns the descriptors and asks its policies what to do: who is admitted
// (TFCGIAdmission), who reads at the memory budget (TFCGIBudget), which wait has lasted too long
// (TFCGITimers), what is counted and logged (TFCGICounters). It waits only for events, and for a
// log line at most TSystem::kLogWaitMs; a clock that ticks every second drives the policies.
//
// Signals: SIGTERM, SIGINT and SIGQUIT stop it gracefully, after the stop delay when there is one
// (a second one ends the delay); SIGUSR1 writes a status line; SIGHUP and SIGUSR2 are logged and
// ignored, so that nothing in flight is cut.
class TFCGIServer {
 public:
  // Connections one process holds at once. At the bound a new peer takes the place of the
  // connection idle the longest; when none is idle, it waits in the socket's backlog.
  static constexpr std::size_t kMaxConnections = 512;
  // How long accepting pauses when the process or the system is out of descriptors or memory.
  static constexpr std::uint64_t kAcceptPause = 1;

  // Takes `listener` over (it is closed when the server stops) and the signals above. Throws
  // ESystemError when a call it needs fails; then nothing is served and nothing is left open.
  TFCGIServer(int listener, TFCGISettings settings, TFCGIResponder& responder, TSystem& system);
  ~TFCGIServer();
  TFCGIServer(const TFCGIServer&) = delete;
  TFCGIServer& operator=(const TFCGIServer&) = delete;

  // Serves until a stop signal, then stops accepting, finishes the requests in flight (for at
  // most the drain timeout) and returns, having written the stop line. Throws ESystemError when
  // waiting for events fails, or, once it has drained in the same way, when the listening socket
  // stopped being one (shut down, closed or failed under the process).
  void Run();

 private:
  struct TSlot;

  void Tick();
  void HandleSignals();
  void Stop(int signal);
  void StartDrain(ByteString reason);
  void DropAll();
  void Accept();
  void ListenerEnded(ByteString what);
  void PauseAccepting(int error);
  void WatchListener();
  void Rewatch(bool watch);
  void CloseListener();
  void Admit(TDescriptor socket);
  void HandleEvents(int fd, std::uint32_t events);
  void Flush(int fd, TSlot& slot);
  void RearmOrClose(int fd, TSlot& slot);
  // Has epoll watch `fd` for `events` in place of what it watched for; closes it when it cannot.
  void Watch(int fd, TSlot& slot, std::uint32_t events);
  void AfterTurn();
  void Close(int fd);
  // Runs a step of serving connection `fd`; whatever it throws ends that connection alone.
  template <class Step>
  void Guarded(int fd, Step step) noexcept;
  void Drop(int fd) noexcept;
  void WriteStatus(ByteView prefix);

  const TFCGISettings settings_;
  TFCGIResponder& responder_;
  TSystem& system_;
  TDescriptor listener_;
  TDescriptor signals_;
  TDescriptor clock_;
  TDescriptor epoll_;

  std::uint64_t now_ = 0;  // seconds since the server started, from the clock's ticks
  TFCGIAdmission admission_;
  TFCGIBudget budget_;
  TFCGITimers timers_;
  TFCGICounters counters_;

  bool watchingListener_ = false;
  bool full_ = false;           // at the bound with no idle connection to give up its place
  bool acceptTrouble_ = false;  // within one episode of failing accepts, logged once
  int delayedStop_ = 0;         // the stop signal whose delay runs
  bool stopping_ = false;
  ByteString stopReason_;
  ByteString listenerEnd_;  // what became of the listening socket, when it ended the process

  bool wasSpent_ = false;
  std::size_t heldBack_ = 0;                   // connections in line for the budget's turn
  std::vector<std::unique_ptr<TSlot>> slots_;  // by descriptor

  std::array<char, 65536> buffer_;  // every read goes here first
};
