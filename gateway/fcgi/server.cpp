#include "gateway/fcgi/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "gateway/process/signals.h"
#include "web/exception.h"

struct TFCGIServer::TSlot {
  TSlot(TDescriptor socket, TFCGIResponder& responder, TFCGITally& tally, std::uint64_t now)
      : descriptor(std::move(socket)), connection(responder, kMaxConnections, tally), since(now) {}
  TDescriptor descriptor;
  TFCGIConnection connection;
  std::uint32_t events = 0;  // what epoll watches for now
  std::size_t buffered = 0;  // what the connection held when last counted
  bool idle = true;          // between requests, nothing half-received or unsent
  std::uint64_t since = 0;   // when it last became idle, or busy
  bool heldBack = false;     // would read, but the memory budget is spent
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

ByteString KiB(std::size_t bytes) { return std::to_string((bytes + 1023) >> 10) + " KiB"; }

}  // namespace

TFCGIServer::TFCGIServer(int listener, TFCGISettings settings, TFCGIResponder& responder,
                         TSystem& system)
    : settings_(std::move(settings)), responder_(responder), system_(system), listener_(listener) {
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
  while (!stopping_ || open_ > 0) {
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
        Accept();
      } else if (static_cast<std::size_t>(fd) < slots_.size() && slots_[fd]) {
        Guarded(fd, [&] { HandleEvents(fd, events[i].events); });
      }
    }
    // What the events freed lets held-back connections and the listener go on; at the budget,
    // once the connection still read has finished, the next is chosen.
    if (buffered_ >= settings_.MemoryBudget) {
      if (exempt_ < 0) ChooseExempt();
    } else if (heldBack_ > 0) {
      ReleaseHeldBack();
    }
    WatchListener();
  }
  WriteStatus("stopped after " + stopReason_);
}

void TFCGIServer::Tick() {
  std::uint64_t ticks = 0;
  if (::read(clock_.Get(), &ticks, sizeof ticks) != sizeof ticks) return;
  now_ += ticks;
  for (TLogLimit* log :
       {&refusedLog_, &violationLog_, &failureLog_, &timeoutLog_, &evictionLog_, &fullLog_}) {
    log->Tick(system_, now_);
  }
  if (delayedStop_ != 0 && !stopping_ && now_ >= stopDelayEnd_) StartDrain(delayedStop_);
  if (stopping_ && now_ >= drainDeadline_) {
    DropAll();
    return;
  }
  if (pausedUntil_ != 0 && now_ >= pausedUntil_) pausedUntil_ = 0;
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    const TSlot* slot = slots_[fd].get();
    if (slot == nullptr || slot->idle || now_ - slot->since <= settings_.RequestTimeout) continue;
    ++timedOut_;
    timeoutLog_.Write(system_, now_,
                      "closed a connection whose request did not finish in " +
                          std::to_string(settings_.RequestTimeout) +
                          " s (WAPDECK_REQUEST_TIMEOUT): the web server stalled or stopped "
                          "reading");
    Close(static_cast<int>(fd));
  }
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
    StartDrain(signal);
    return;
  }
  delayedStop_ = signal;
  stopDelayEnd_ = now_ + settings_.StopDelay + 1;  // a whole delay, whatever the tick's phase
  system_.WriteLog("stopping after " + SignalName(signal) + " in " +
                   std::to_string(settings_.StopDelay) +
                   " s (WAPDECK_STOP_DELAY), serving as before until then; another stop "
                   "signal stops it at once");
}

void TFCGIServer::StartDrain(int signal) {
  if (stopping_) return;
  // What has already reached this process is in flight: the connections waiting in the backlog
  // (past the connection bound too) and the requests waiting unread on idle connections. Take
  // them before closing, so that none is dropped; only what is still on its way can be.
  stopping_ = true;
  stopReason_ = SignalName(signal);
  drainDeadline_ = now_ + settings_.DrainTimeout + 1;  // a whole timeout, whatever the tick's phase
  Accept();
  WatchListener();
  listener_.Reset();
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    const int at = static_cast<int>(fd);
    if (slots_[fd]) Guarded(at, [&] { HandleEvents(at, EPOLLIN); });
    if (!slots_[fd]) continue;
    slots_[fd]->connection.Shutdown();
    Guarded(at, [&] { RearmOrClose(at, *slots_[fd]); });
  }
}

void TFCGIServer::Accept() {
  while (listener_.Get() >= 0) {
    if (!stopping_ && buffered_ >= settings_.MemoryBudget) return;
    // At the bound a kept connection gives up its place, but only to a peer that is there.
    int room = -1;
    if (!stopping_ && open_ >= kMaxConnections) {
      room = Oldest(true);
      if (room < 0) {
        full_ = true;
        fullLog_.Write(system_, now_,
                       "holding " + std::to_string(kMaxConnections) +
                           " connections, the most one process takes, none of them idle: new "
                           "ones wait until one finishes");
        return;
      }
    }
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (OneConnectionFailed(error)) continue;
      if (!OutOfResources(error)) {
        ThrowSystemError("Cannot accept connections on the listening socket", error);
      }
      PauseAccepting(error);
      return;
    }
    acceptTrouble_ = false;
    if (room >= 0) Evict(room);
    try {
      Admit(TDescriptor(fd), peer);
    } catch (const std::bad_alloc&) {
      PauseAccepting(ENOMEM);  // the descriptor was closed on the way out
      return;
    }
  }
}

int TFCGIServer::Oldest(bool idle) const {
  int oldest = -1;
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    const TSlot* slot = slots_[fd].get();
    if (slot != nullptr && slot->idle == idle &&
        (oldest < 0 || slot->since < slots_[static_cast<std::size_t>(oldest)]->since)) {
      oldest = static_cast<int>(fd);
    }
  }
  return oldest;
}

void TFCGIServer::Evict(int fd) {
  ++evicted_;
  evictionLog_.Write(system_, now_,
                     "closed the connection idle the longest (" +
                         std::to_string(now_ - slots_[static_cast<std::size_t>(fd)]->since) +
                         " s) to make room for a new one at the bound of " +
                         std::to_string(kMaxConnections));
  Close(fd);
}

void TFCGIServer::Admit(TDescriptor socket, const sockaddr_storage& peer) {
  if (settings_.WebServers) {
    // A peer that did not come over TCP/IP is not at a listed address either.
    const std::optional<std::uint32_t> address = PeerIPv4(peer);
    if (!address ||
        std::ranges::find(*settings_.WebServers, *address) == settings_.WebServers->end()) {
      ++refused_;
      refusedLog_.Write(
          system_, now_,
          "refused a connection from " + PeerText(peer) + ": not in FCGI_WEB_SERVER_ADDRS");
      return;
    }
  }
  const auto fd = static_cast<std::size_t>(socket.Get());
  if (fd >= slots_.size()) slots_.resize(fd + 1);
  slots_[fd] = std::make_unique<TSlot>(std::move(socket), responder_, tally_, now_);
  ++open_;
  mostOpen_ = std::max(mostOpen_, open_);
  // A web server writes its request as soon as it has connected: read it now rather than after
  // one more turn of the loop. A connection answered and closed at once (one request, no
  // FCGI_KEEP_CONN) never enters the epoll set; one with nothing to read yet enters it here.
  Guarded(static_cast<int>(fd), [&] { HandleEvents(static_cast<int>(fd), EPOLLIN); });
}

void TFCGIServer::HandleEvents(int fd, std::uint32_t events) {
  TSlot& slot = *slots_[static_cast<std::size_t>(fd)];
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && MayRead(fd, slot)) {
    TFCGIConnection& connection = slot.connection;
    const ssize_t got = ::read(fd, buffer_.data(), buffer_.size());
    if (got > 0) {
      connection.Receive(ByteView(buffer_.data(), static_cast<std::size_t>(got)));
    } else if (got == 0) {
      connection.EndOfInput();
    } else if (errno != EAGAIN && errno != EINTR) {
      Close(fd);  // the peer is gone; there is no one to answer
      return;
    }
  }
  Flush(fd, slot);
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
  }
  RearmOrClose(fd, slot);
}

void TFCGIServer::RearmOrClose(int fd, TSlot& slot) {
  Account(fd, slot);
  const TFCGIConnection& connection = slot.connection;
  if (connection.State() == TFCGIConnection::csBroken && !slot.reported) {
    slot.reported = true;
    if (connection.PeerAtFault()) {
      ++violations_;
      violationLog_.Write(
          system_, now_,
          "closing a connection whose web server broke the protocol: " + connection.Violation());
    } else {
      ++failures_;
      failureLog_.Write(system_, now_,
                        "closing a connection the responder failed on (" +
                            (connection.Violation().empty() ? ByteString("out of memory")
                                                            : connection.Violation()) +
                            "); the others are served on");
    }
  }
  const bool pending = !connection.Output().empty();
  if (connection.State() != TFCGIConnection::csOpen && !pending) {
    Close(fd);
    return;
  }
  const bool reads = MayRead(fd, slot);
  const bool held = connection.WantsInput() && !reads;
  if (held != slot.heldBack) {
    slot.heldBack = held;
    heldBack_ += held ? 1 : -1;
  }
  const std::uint32_t events = (reads ? EPOLLIN : 0U) | (pending ? EPOLLOUT : 0U);
  if (events == slot.events) return;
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

void TFCGIServer::Account(int fd, TSlot& slot) {
  const std::size_t now = slot.connection.Buffered();
  buffered_ = buffered_ - slot.buffered + now;
  slot.buffered = now;
  const bool idle = slot.connection.Idle();
  if (idle == slot.idle) return;
  slot.idle = idle;
  slot.since = now_;
  if (idle) {
    full_ = false;
    if (fd == exempt_) exempt_ = -1;
  }
}

bool TFCGIServer::MayRead(int fd, const TSlot& slot) const {
  if (!slot.connection.WantsInput()) return false;
  return buffered_ < settings_.MemoryBudget || exempt_ < 0 || exempt_ == fd;
}

void TFCGIServer::ChooseExempt() {
  // At the budget one connection, the one busy the longest, still goes on: it finishes its
  // request and gives memory back, where holding back every one would stall them all. With none
  // busy, what the buffers hold is idle connections' own, and nobody is held back.
  exempt_ = Oldest(false);
  if (exempt_ < 0) {
    ReleaseHeldBack();
    return;
  }
  const int fd = exempt_;
  TSlot& slot = *slots_[static_cast<std::size_t>(fd)];
  if (slot.heldBack) Guarded(fd, [&] { RearmOrClose(fd, slot); });
}

void TFCGIServer::ReleaseHeldBack() {
  for (std::size_t fd = 0; fd < slots_.size() && heldBack_ > 0; ++fd) {
    const int at = static_cast<int>(fd);
    if (slots_[fd] && slots_[fd]->heldBack) Guarded(at, [&] { RearmOrClose(at, *slots_[fd]); });
  }
}

void TFCGIServer::Close(int fd) {
  const std::unique_ptr<TSlot> slot = std::move(slots_[static_cast<std::size_t>(fd)]);
  buffered_ -= slot->buffered;
  if (slot->heldBack) --heldBack_;
  if (fd == exempt_) exempt_ = -1;
  --open_;
  full_ = false;
}  // closing the descriptor also takes it out of the epoll set

void TFCGIServer::Drop(int fd) noexcept {
  // Whatever failed while serving this connection (out of memory for a log line, say) ends it
  // alone.
  if (slots_[static_cast<std::size_t>(fd)]) Close(fd);
  ++failures_;
  try {
    failureLog_.Write(system_, now_, "closed a connection the responder failed on");
  } catch (...) {
    // Out of memory even for the line.
  }
}

void TFCGIServer::DropAll() {
  std::size_t busy = 0;
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    if (!slots_[fd]) continue;
    if (!slots_[fd]->idle) ++busy;
    Close(static_cast<int>(fd));
  }
  if (busy > 0) {
    system_.WriteLog("the drain timeout of " + std::to_string(settings_.DrainTimeout) +
                     " s (WAPDECK_DRAIN_TIMEOUT) passed: dropped " + std::to_string(busy) +
                     " connection(s) whose request was still unanswered or unread");
  }
}

void TFCGIServer::PauseAccepting(int error) {
  if (!acceptTrouble_) {
    acceptTrouble_ = true;
    system_.WriteLog(ByteString("cannot accept connections: ") + std::strerror(error) + " (" +
                     std::to_string(open_) + " open); trying again every " +
                     std::to_string(kAcceptPause) + " s until it works");
  }
  pausedUntil_ = now_ + kAcceptPause + 1;  // a whole pause, whatever the tick's phase
  WatchListener();
}

void TFCGIServer::WatchListener() {
  const bool watch = listener_.Get() >= 0 && !stopping_ && pausedUntil_ == 0 && !full_ &&
                     buffered_ < settings_.MemoryBudget;
  if (watch == watchingListener_) return;
  // EPOLLEXCLUSIVE wakes one of the processes waiting on the socket, not all of them; it cannot
  // be modified, only added and deleted.
  epoll_event listen{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener_.Get()}};
  if (epoll_ctl(epoll_.Get(), watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.Get(), &listen) !=
      0) {
    ThrowSystemError("Cannot watch the listening socket");
  }
  watchingListener_ = watch;
}

void TFCGIServer::WriteStatus(ByteView prefix) {
  system_.WriteLog(
      ByteString(prefix) + ": up " + std::to_string(now_) + " s; " + std::to_string(open_) +
      " connection(s) open, at most " + std::to_string(mostOpen_) + "; " +
      std::to_string(tally_.Answered) + " request(s) answered, " +
      std::to_string(tally_.ServerErrors) + " with status 500; " + std::to_string(violations_) +
      " protocol violation(s), " + std::to_string(failures_) + " responder failure(s), " +
      std::to_string(refused_) + " peer(s) refused, " + std::to_string(timedOut_) + " timed out, " +
      std::to_string(evicted_) + " idle closed for room; " + KiB(buffered_) + " buffered of a " +
      std::to_string(settings_.MemoryBudget >> 20) + " MiB budget");
}
