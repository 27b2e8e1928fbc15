#include "gateway/fcgi_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "gateway/web_server_addrs.h"
#include "web/exception.h"

struct TFCGIServer::TSlot {
  explicit TSlot(TFCGIResponder& responder) : connection(responder, kMaxConnections) {}
  TFCGIConnection connection;
  std::uint32_t events = 0;  // what epoll watches for now
};

namespace {

[[noreturn]] void Fail(const char* what) {
  throw ESystemError(ByteString(what) + ": " + std::strerror(errno));
}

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

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

TFCGIServer::TFCGIServer(int listener, TFCGIResponder& responder, TSystem& system)
    : listener_(listener), responder_(responder), system_(system) {
  if (const ByteView addrs = system.GetEnv("FCGI_WEB_SERVER_ADDRS"); !addrs.empty()) {
    webServers_ = ParseWebServerAddrs(addrs);
    if (!webServers_) {
      throw ESystemError("FCGI_WEB_SERVER_ADDRS is \"" + ByteString(addrs) +
                         "\": it must be IPv4 addresses in dotted decimal, joined by commas");
    }
  }
  const sigset_t stop = StopSignals();
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) Fail("Cannot block SIGTERM and SIGINT");
  signals_ = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) Fail("Cannot create a signalfd");
  // Processes sharing the socket race for each connection; the loser must not wait in accept.
  const int flags = fcntl(listener_, F_GETFL);
  if (flags < 0 || fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0) {
    Fail("Cannot make the listening socket non-blocking");
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Fail("Cannot create an epoll instance");
  // EPOLLEXCLUSIVE wakes one of the processes waiting on the socket, not all of them.
  epoll_event listen{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener_}};
  epoll_event signal{EPOLLIN, {.fd = signals_}};
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &signal) != 0) {
    Fail("Cannot watch the listening socket");
  }
}

TFCGIServer::~TFCGIServer() {
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    if (slots_[fd]) ::close(static_cast<int>(fd));
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (signals_ >= 0) ::close(signals_);
}

void TFCGIServer::Run() {
  std::array<epoll_event, 64> events;
  while (!shuttingDown_ || open_ > 0) {
    const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot wait for events");
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == signals_) {
        ShutDown();
      } else if (fd == listener_) {
        Accept();
      } else if (static_cast<std::size_t>(fd) < slots_.size() && slots_[fd]) {
        Serve(fd, events[i].events);
      }
    }
  }
}

void TFCGIServer::ShutDown() {
  signalfd_siginfo info;
  while (::read(signals_, &info, sizeof info) == sizeof info) {
  }
  if (shuttingDown_) return;
  // What has already reached this process is in flight: the connections waiting in the backlog
  // and the requests waiting unread on idle connections. Take them before closing, so that none
  // is dropped; only what is still on its way can be.
  Accept();
  shuttingDown_ = true;
  if (accepting_) epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
  accepting_ = false;
  ::close(listener_);
  listener_ = -1;
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    if (slots_[fd]) Serve(static_cast<int>(fd), EPOLLIN);
    if (!slots_[fd]) continue;
    slots_[fd]->connection.Shutdown();
    Update(static_cast<int>(fd), *slots_[fd]);
  }
}

bool TFCGIServer::Admits(const sockaddr_storage& peer) const {
  if (!webServers_) return true;
  // A peer that did not come over TCP/IP is not at a listed address either.
  const std::optional<std::uint32_t> address = PeerIPv4(peer);
  return address && std::ranges::find(*webServers_, *address) != webServers_->end();
}

void TFCGIServer::Accept() {
  while (accepting_) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd =
        accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors, say: refuse nothing, wait until one closes.
        system_.WriteLog(ByteString("cannot accept a connection: ") + std::strerror(errno));
        epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
        accepting_ = false;
      }
      return;
    }
    if (!Admits(peer)) {
      system_.WriteLog("refused a connection from " + PeerText(peer) +
                       ": not in FCGI_WEB_SERVER_ADDRS");
      ::close(fd);
      continue;
    }
    if (static_cast<std::size_t>(fd) >= slots_.size())
      slots_.resize(static_cast<std::size_t>(fd) + 1);
    slots_[fd] = std::make_unique<TSlot>(responder_);
    ++open_;
    // A web server writes its request as soon as it has connected: read it now rather than after
    // one more turn of the loop. A connection answered and closed at once (one request, no
    // FCGI_KEEP_CONN) never enters the epoll set; one with nothing to read yet enters it here.
    Serve(fd, EPOLLIN);
    if (open_ == kMaxConnections) {
      system_.WriteLog("holding " + std::to_string(kMaxConnections) +
                       " connections, the most one process takes; accepting again when one "
                       "closes");
      epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
      accepting_ = false;
    }
  }
}

void TFCGIServer::Serve(int fd, std::uint32_t events) {
  TSlot& slot = *slots_[fd];
  TFCGIConnection& connection = slot.connection;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && connection.WantsInput()) {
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
  while (connection.State() != TFCGIConnection::csBroken && !connection.Output().empty()) {
    const ByteView output = connection.Output();
    const ssize_t sent = ::send(fd, output.data(), output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close(fd);  // the peer went away in the middle of an answer
      return;
    }
    connection.Sent(static_cast<std::size_t>(sent));
  }
  Update(fd, slot);
}

void TFCGIServer::Update(int fd, TSlot& slot) {
  const TFCGIConnection& connection = slot.connection;
  if (connection.State() == TFCGIConnection::csBroken) {
    system_.WriteLog("closed a connection that broke the protocol: " + connection.Violation());
    Close(fd);
    return;
  }
  const bool pending = !connection.Output().empty();
  if (connection.State() == TFCGIConnection::csClosing && !pending) {
    Close(fd);
    return;
  }
  const std::uint32_t events = (connection.WantsInput() ? EPOLLIN : 0U) | (pending ? EPOLLOUT : 0U);
  if (events == slot.events) return;
  epoll_event event{events, {.fd = fd}};
  // Here the two differ, so at most one of them is empty.
  const int operation = slot.events == 0 ? EPOLL_CTL_ADD
                        : events == 0    ? EPOLL_CTL_DEL
                                         : EPOLL_CTL_MOD;
  if (epoll_ctl(epoll_, operation, fd, &event) != 0) {
    system_.WriteLog(ByteString("cannot watch a connection: ") + std::strerror(errno));
    Close(fd);
    return;
  }
  slot.events = events;
}

void TFCGIServer::Close(int fd) {
  ::close(fd);  // also takes it out of the epoll set
  slots_[fd].reset();
  --open_;
  if (!accepting_ && !shuttingDown_ && open_ < kMaxConnections) {
    epoll_event listen{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener_}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen) == 0) accepting_ = true;
  }
}
