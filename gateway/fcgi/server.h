#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gateway/fcgi/connection.h"
#include "gateway/fcgi/log_limit.h"
#include "gateway/fcgi/settings.h"
#include "gateway/process/descriptor.h"
#include "gateway/process/system.h"

// The event loop of one FastCGI responder process: it accepts connections on the listening
// socket, holds many of them at once and moves bytes between them and their state machines, one
// thread. It waits only for events, and for a log line at most TSystem::kLogWaitMs. A clock that
// ticks every second bounds every other wait: a request that does not finish, an accept paused
// for want of resources, a drain.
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
  // waiting for events fails or the listening socket becomes unusable.
  void Run();

 private:
  struct TSlot;

  void Tick();
  void HandleSignals();
  void Accept();
  int Oldest(bool idle) const;
  void Evict(int fd);
  void Admit(TDescriptor socket, const sockaddr_storage& peer);
  void HandleEvents(int fd, std::uint32_t events);
  void Flush(int fd, TSlot& slot);
  void RearmOrClose(int fd, TSlot& slot);
  void Close(int fd);
  void DropAll();
  // Runs a step of serving connection `fd`; whatever it throws ends that connection alone.
  template <class Step>
  void Guarded(int fd, Step step) noexcept;
  void Drop(int fd) noexcept;
  void Stop(int signal);
  void StartDrain(int signal);
  void PauseAccepting(int error);
  void WatchListener();
  bool MayRead(int fd, const TSlot& slot) const;
  void ChooseExempt();
  void Account(int fd, TSlot& slot);
  void ReleaseHeldBack();
  void WriteStatus(ByteView prefix);

  const TFCGISettings settings_;
  TFCGIResponder& responder_;
  TSystem& system_;
  TDescriptor listener_;
  TDescriptor signals_;
  TDescriptor clock_;
  TDescriptor epoll_;

  std::uint64_t now_ = 0;  // seconds since the server started, from the clock's ticks
  bool watchingListener_ = false;
  std::uint64_t pausedUntil_ = 0;
  bool acceptTrouble_ = false;  // within one episode of failing accepts, logged once
  bool full_ = false;           // at the bound with no idle connection to give up
  int delayedStop_ = 0;         // the stop signal whose delay runs, 0 for none
  std::uint64_t stopDelayEnd_ = 0;
  bool stopping_ = false;
  std::uint64_t drainDeadline_ = 0;
  ByteString stopReason_;

  std::size_t open_ = 0;
  std::size_t mostOpen_ = 0;
  std::size_t buffered_ = 0;                   // what every connection holds, as last counted
  std::size_t heldBack_ = 0;                   // connections not read for the budget's sake
  int exempt_ = -1;                            // the connection still read at the budget
  std::vector<std::unique_ptr<TSlot>> slots_;  // by descriptor

  TFCGITally tally_;
  std::uint64_t violations_ = 0;
  std::uint64_t failures_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t timedOut_ = 0;
  std::uint64_t evicted_ = 0;
  TLogLimit refusedLog_{"refused connections"};
  TLogLimit violationLog_{"protocol violations"};
  TLogLimit failureLog_{"failed connections"};
  TLogLimit timeoutLog_{"timed-out connections"};
  TLogLimit evictionLog_{"evicted connections"};
  TLogLimit fullLog_{"waits at the connection bound"};

  std::array<char, 65536> buffer_;  // every read goes here first
};
