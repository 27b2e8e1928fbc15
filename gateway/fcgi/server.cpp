#include "gateway/fcgi/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "gateway/process/signals.h"
#include "web/exception.h"

struct TFCGIServer::TSlot {
  TSlot(TDescriptor socket, TFCGIResponder& responder, TFCGITally& tally)
      : descriptor(std::move(socket)), connection(responder, kMaxConnections, tally) {}
  TDescriptor descriptor;
  TFCGIConnection connection;
  std::uint32_t events = 0;  // what epoll watches for now
  bool heldBack = false;     // in line for the budget's turn, not watched for input
  bool reported = false;     // its violation or failure is in the log
};

namespace {

// The peer's IPv4 address, also when it reached an IPv6 socket; nothing for any other peer.
std::optional<std::uint32_t> PeerIPv4(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
  }
  const auto& six = reinterpret_cast<const sockaddr_in6&>(peer);
  if (peer.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return std::nullopt;
  std::uint32_t address = 0;
  std::memcpy(&address, &six.sin6_addr.s6_addr[12], sizeof address);
  return ntohl(address);
}

ByteString PeerText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "a peer without an IP address";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  }
  return text;
}

// Failures of one connection on its way in, which accept(2) says to treat like EAGAIN and retry.
bool OneConnectionFailed(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused it
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The process or the system is out of something that closing connections gives back.
bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

TFCGIServer::TFCGIServer(int listener, TFCGISettings settings, TFCGIResponder& responder,
                         TSystem& system)
    : settings_(std::move(settings)),
      responder_(responder),
      system_(system),
      listener_(listener),
      admission_(kMaxConnections, settings_.WebServers),
      budget_(settings_.MemoryBudget),
      timers_(settings_.RequestTimeout),
      counters_(system) {
  const sigset_t signals = OperatorSignals();
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
    ThrowSystemError("Cannot block the signals it serves");
  signals_.Reset(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signals_.Get() < 0) ThrowSystemError("Cannot create a signalfd");
  clock_.Reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  const itimerspec everySecond{{1, 0}, {1, 0}};
  if (clock_.Get() < 0 || timerfd_settime(clock_.Get(), 0, &everySecond, nullptr) != 0) {
    ThrowSystemError("Cannot start a clock");
  }
  // Processes sharing the socket race for each connection; the loser must not wait in accept.
  const int flags = fcntl(listener_.Get(), F_GETFL);
  if (flags < 0 || fcntl(listener_.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    ThrowSystemError("Cannot make the listening socket non-blocking");
  }
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (epoll_.Get() < 0) ThrowSystemError("Cannot create an epoll instance");
  epoll_event signal{EPOLLIN, {.fd = signals_.Get()}};
  epoll_event clock{EPOLLIN, {.fd = clock_.Get()}};
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, signals_.Get(), &signal) != 0 ||
      epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, clock_.Get(), &clock) != 0) {
    ThrowSystemError("Cannot watch the signals and the clock");
  }
  WatchListener();
}

TFCGIServer::~TFCGIServer() = default;

template <class Step>
void TFCGIServer::Guarded(int fd, Step step) noexcept {
  try {
    step();
  } catch (...) {
    Drop(fd);
  }
}

void TFCGIServer::Run() {
  std::array<epoll_event, 64> events;
  while (!stopping_ || admission_.Open() > 0 || listener_.Get() >= 0) {
    const int ready = epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("Cannot wait for events");
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == signals_.Get()) {
        HandleSignals();
      } else if (fd == clock_.Get()) {
        Tick();
      } else if (fd == listener_.Get()) {
        // A listening socket reports a hang-up or an error only once it has stopped being one.
        if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
          ListenerEnded("was shut down or failed");
        } else {
          Accept();
        }
      } else if (static_cast<std::size_t>(fd) < slots_.size() && slots_[fd]) {
        Guarded(fd, [&] { HandleEvents(fd, events[i].events); });
      }
    }
    AfterTurn();
  }
  WriteStatus("stopped after " + stopReason_);
  if (!listenerEnd_.empty()) throw ESystemError("The listening socket " + listenerEnd_);
}

void TFCGIServer::Tick() {
  std::uint64_t ticks = 0;
  if (::read(clock_.Get(), &ticks, sizeof ticks) != sizeof ticks) return;
  now_ += ticks;
  counters_.Tick(now_);
  if (const int stalled = budget_.Tick(); stalled >= 0) {
    counters_.Stalled(now_, settings_.MemoryBudget);
    Close(stalled);
  }
  if (timers_.Due(TFCGITimers::tdStopDelay, now_)) StartDrain(SignalName(delayedStop_));
  if (timers_.Due(TFCGITimers::tdDrain, now_)) {
    DropAll();
    return;
  }
  if (timers_.Due(TFCGITimers::tdAcceptPause, now_)) {
    timers_.Clear(TFCGITimers::tdAcceptPause);
    if (stopping_) Accept();  // the backlog that a stop still owes an answer
  }
  timers_.Expire(now_, [&](int fd, TFCGITimers::TWait wait) {
    counters_.TimedOut(now_, settings_.RequestTimeout, wait == TFCGITimers::twInput);
    Close(fd);
  });
}

void TFCGIServer::HandleSignals() {
  signalfd_siginfo info;
  while (::read(signals_.Get(), &info, sizeof info) == sizeof info) {
    const int signal = static_cast<int>(info.ssi_signo);
    switch (signal) {
      case SIGUSR1:
        WriteStatus("status");
        break;
      case SIGHUP:
      case SIGUSR2:
        system_.WriteLog(IgnoredSignalLine(signal));
        break;
      default:
        Stop(signal);
    }
  }
}

void TFCGIServer::Stop(int signal) {
  // A web server stopped at the same moment still forwards for a while: serve on as before for
  // the delay. An operator who signals again has stopped waiting.
  if (settings_.StopDelay == 0 || delayedStop_ != 0) {
    StartDrain(SignalName(signal));
    return;
  }
  delayedStop_ = signal;
  timers_.Set(TFCGITimers::tdStopDelay, now_, settings_.StopDelay);
  system_.WriteLog("stopping after " + SignalName(signal) + " in " +
                   std::to_string(settings_.StopDelay) +
                   " s (WAPDECK_STOP_DELAY), serving as before until then; another stop "
                   "signal stops it at once");
}

void TFCGIServer::StartDrain(ByteString reason) {
  timers_.Clear(TFCGITimers::tdStopDelay);
  if (stopping_) return;
  // What has already reached this process is in flight: the connections waiting in the backlog
  // (past the connection bound too) and the requests waiting unread on idle connections. Take
  // them before closing, so that none is dropped; only what is still on its way can be. Out of
  // descriptors, the listener stays open until the backlog has been taken.
  stopping_ = true;
  stopReason_ = std::move(reason);
  timers_.Set(TFCGITimers::tdDrain, now_, settings_.DrainTimeout);
  WatchListener();
  Accept();
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    const int at = static_cast<int>(fd);
    if (slots_[fd]) Guarded(at, [&] { HandleEvents(at, EPOLLIN); });
    if (!slots_[fd]) continue;
    slots_[fd]->connection.Shutdown();
    Guarded(at, [&] { RearmOrClose(at, *slots_[fd]); });
  }
}

void TFCGIServer::DropAll() {
  CloseListener();
  std::size_t busy = 0;
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    if (!slots_[fd]) continue;
    if (!slots_[fd]->connection.Idle()) ++busy;
    Close(static_cast<int>(fd));
  }
  if (busy > 0) {
    system_.WriteLog("the drain timeout of " + std::to_string(settings_.DrainTimeout) +
                     " s (WAPDECK_DRAIN_TIMEOUT) passed: dropped " + std::to_string(busy) +
                     " connection(s) whose request was still unanswered or unread");
  }
}

void TFCGIServer::Accept() {
  while (listener_.Get() >= 0) {
    if (!stopping_ && !admission_.HasRoom()) return;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (OneConnectionFailed(error)) continue;
      if (OutOfResources(error)) {
        PauseAccepting(error);
      } else if (stopping_) {
        CloseListener();  // the backlog is taken, or there is no socket left to take it from
      } else if (error != EAGAIN && error != EWOULDBLOCK) {
        ListenerEnded(ByteString("failed: ") + std::strerror(error));
      }
      return;
    }
    acceptTrouble_ = false;
    TDescriptor socket(fd);
    const TFCGIAdmission::TVerdict verdict = admission_.Decide(PeerIPv4(peer));
    if (!verdict.admit) {
      counters_.Refused(now_, PeerText(peer));
      continue;
    }
    if (verdict.victim >= 0 && !stopping_) {
      counters_.Evicted(now_, admission_.IdleFor(verdict.victim, now_), kMaxConnections);
      Close(verdict.victim);
    }
    try {
      Admit(std::move(socket));
    } catch (const std::bad_alloc&) {
      PauseAccepting(ENOMEM);  // the descriptor was closed on the way out
      return;
    }
  }
}

void TFCGIServer::ListenerEnded(ByteString what) {
  system_.WriteLog("the listening socket " + what +
                   ": no connection can come in any more, so the responder stops once it has "
                   "answered what it holds, and exits with status 1");
  listenerEnd_ = std::move(what);
  CloseListener();
  StartDrain("the listening socket's end");
}

void TFCGIServer::PauseAccepting(int error) {
  if (!acceptTrouble_) {
    acceptTrouble_ = true;
    system_.WriteLog(ByteString("cannot accept connections: ") + std::strerror(error) + " (" +
                     std::to_string(admission_.Open()) + " open); trying again every " +
                     std::to_string(kAcceptPause) + " s until it works");
  }
  timers_.Set(TFCGITimers::tdAcceptPause, now_, kAcceptPause);
  WatchListener();
}

void TFCGIServer::WatchListener() {
  // At the bound with none idle, new peers wait in the backlog until one finishes.
  const bool full = listener_.Get() >= 0 && !stopping_ && !admission_.HasRoom();
  if (full && !full_) counters_.Full(now_, kMaxConnections);
  full_ = full;
  const bool watch =
      listener_.Get() >= 0 && !stopping_ && !timers_.Armed(TFCGITimers::tdAcceptPause) && !full;
  if (watch != watchingListener_) Rewatch(watch);
}

void TFCGIServer::Rewatch(bool watch) {
  // EPOLLEXCLUSIVE wakes one of the processes waiting on the socket, not all of them; it cannot
  // be modified, only added and deleted.
  epoll_event listen{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener_.Get()}};
  if (epoll_ctl(epoll_.Get(), watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.Get(), &listen) !=
      0) {
    ThrowSystemError("Cannot watch the listening socket");
  }
  watchingListener_ = watch;
}

void TFCGIServer::CloseListener() {
  if (watchingListener_) {
    epoll_event none{};
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listener_.Get(), &none);
    watchingListener_ = false;
  }
  listener_.Reset();
}

void TFCGIServer::Admit(TDescriptor socket) {
  const int fd = socket.Get();
  const auto at = static_cast<std::size_t>(fd);
  if (at >= slots_.size()) slots_.resize(at + 1);
  budget_.Account(fd, 0);
  auto slot = std::make_unique<TSlot>(std::move(socket), responder_, counters_.Tally());
  admission_.Opened(fd, now_);
  slots_[at] = std::move(slot);
  // A web server writes its request as soon as it has connected: read it now rather than after
  // one more turn of the loop. A connection answered and closed at once (one request, no
  // FCGI_KEEP_CONN) never enters the epoll set; one with nothing to read yet enters it here.
  Guarded(fd, [&] {
    if (budget_.ReadLimit(fd, 1) > 0) {
      HandleEvents(fd, EPOLLIN);
    } else {
      RearmOrClose(fd, *slots_[at]);
    }
  });
}

void TFCGIServer::HandleEvents(int fd, std::uint32_t events) {
  TSlot& slot = *slots_[static_cast<std::size_t>(fd)];
  TFCGIConnection& connection = slot.connection;
  bool received = false;
  bool drained = false;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && connection.WantsInput()) {
    const std::size_t limit = budget_.ReadLimit(fd, buffer_.size());
    if (limit == 0) {
      budget_.Waiting(fd);  // its peer has sent something: it waits in line for the turn
    } else {
      const ssize_t got = ::read(fd, buffer_.data(), limit);
      if (got > 0) {
        connection.Receive(ByteView(buffer_.data(), static_cast<std::size_t>(got)));
        received = true;
        drained = static_cast<std::size_t>(got) < limit;
        budget_.Progress(fd);
        timers_.Progress(fd, now_);
      } else if (got == 0) {
        connection.EndOfInput();
      } else if (errno == EAGAIN || errno == EINTR) {
        drained = true;
      } else {
        Close(fd);  // the peer is gone; there is no one to answer
        return;
      }
    }
  }
  Flush(fd, slot);
  if (!slots_[static_cast<std::size_t>(fd)]) return;
  const bool idle = connection.Idle();
  admission_.Used(fd, idle, now_);
  if ((received && idle) || !connection.WantsInput()) {
    budget_.Released(fd);  // its request is answered, or it cannot read: the turn passes
  } else if (drained) {
    budget_.Drained(fd);
  }
}

void TFCGIServer::Flush(int fd, TSlot& slot) {
  TFCGIConnection& connection = slot.connection;
  while (!connection.Output().empty()) {
    const ByteView output = connection.Output();
    const ssize_t sent = ::send(fd, output.data(), output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close(fd);  // the peer went away in the middle of an answer
      return;
    }
    connection.Delivered(static_cast<std::size_t>(sent));
    timers_.Progress(fd, now_);
  }
  RearmOrClose(fd, slot);
}

void TFCGIServer::RearmOrClose(int fd, TSlot& slot) {
  TFCGIConnection& connection = slot.connection;
  const bool idle = connection.Idle();
  if (idle && budget_.Spent()) connection.GiveBack();
  budget_.Account(fd, connection.Buffered());
  if (connection.State() == TFCGIConnection::csBroken && !slot.reported) {
    slot.reported = true;
    if (connection.PeerAtFault()) {
      counters_.Violation(now_, connection.Violation());
    } else {
      counters_.Failure(now_, connection.Violation());
    }
  }
  const bool pending = !connection.Output().empty();
  if (connection.State() != TFCGIConnection::csOpen && !pending) {
    Close(fd);
    return;
  }
  // A connection in line for the turn has input waiting that it may not read: epoll would
  // report it again and again. Its peer is not charged for that wait; a peer that sends nothing
  // of an unfinished request, or takes nothing of an answer, is.
  const bool held = connection.WantsInput() && budget_.InLine(fd);
  const bool reads = connection.WantsInput() && !held;
  if (held != slot.heldBack) {
    slot.heldBack = held;
    heldBack_ += held ? 1 : -1;
  }
  timers_.Wait(fd,
               pending          ? TFCGITimers::twOutput
               : reads && !idle ? TFCGITimers::twInput
                                : TFCGITimers::twNone,
               now_);
  const std::uint32_t events = (reads ? EPOLLIN : 0U) | (pending ? EPOLLOUT : 0U);
  if (events != slot.events) Watch(fd, slot, events);
}

void TFCGIServer::Watch(int fd, TSlot& slot, std::uint32_t events) {
  // A connection waiting for nothing (held back, its answers sent) leaves the set altogether:
  // epoll would report a hang-up on it even with no events asked for.
  epoll_event event{events, {.fd = fd}};
  const int operation = slot.events == 0 ? EPOLL_CTL_ADD
                        : events == 0    ? EPOLL_CTL_DEL
                                         : EPOLL_CTL_MOD;
  if (epoll_ctl(epoll_.Get(), operation, fd, &event) != 0) {
    system_.WriteLog(ByteString("cannot watch a connection: ") + std::strerror(errno));
    Close(fd);
    return;
  }
  slot.events = events;
}

void TFCGIServer::AfterTurn() {
  if (budget_.Spent()) {
    // Memory is short: idle connections give back what they keep for their next request.
    if (!wasSpent_) {
      for (int id = admission_.IdleOnes().Front(); id >= 0; id = admission_.IdleOnes().Next(id)) {
        TFCGIConnection& connection = slots_[static_cast<std::size_t>(id)]->connection;
        connection.GiveBack();
        budget_.Account(id, connection.Buffered());
      }
    }
    // The one whose turn it is reads again.
    const int turn = budget_.Turn();
    if (turn >= 0 && slots_[static_cast<std::size_t>(turn)]->heldBack) {
      Guarded(turn, [&] { RearmOrClose(turn, *slots_[static_cast<std::size_t>(turn)]); });
    }
  } else if (heldBack_ > 0) {
    for (std::size_t fd = 0; fd < slots_.size() && heldBack_ > 0; ++fd) {
      const int at = static_cast<int>(fd);
      if (slots_[fd] && slots_[fd]->heldBack) Guarded(at, [&] { RearmOrClose(at, *slots_[fd]); });
    }
  }
  wasSpent_ = budget_.Spent();
  WatchListener();
}

void TFCGIServer::Close(int fd) {
  const std::unique_ptr<TSlot> slot = std::move(slots_[static_cast<std::size_t>(fd)]);
  if (slot->heldBack) --heldBack_;
  budget_.Closed(fd);
  admission_.Closed(fd);
  timers_.Closed(fd);
}  // closing the descriptor also takes it out of the epoll set

void TFCGIServer::Drop(int fd) noexcept {
  // Whatever failed while serving this connection (out of memory for a log line, say) ends it
  // alone.
  if (slots_[static_cast<std::size_t>(fd)]) Close(fd);
  try {
    counters_.Failure(now_, {});
  } catch (...) {
    // Out of memory even for the line.
  }
}

void TFCGIServer::WriteStatus(ByteView prefix) {
  counters_.Status(
      prefix, now_,
      {admission_.Open(), admission_.MostOpen(), budget_.Buffered(), settings_.MemoryBudget});
}
