/*
 * Turns a configured address into a bound, listening stream socket. Parsing decides between two
 * forms by the first character: a slash means a UNIX socket path, anything else must be an IPv4
 * host and a port. Binding then relies on that choice, taking a non-empty Path as the sign of a
 * UNIX socket. Failed system calls surface as exceptions that name the setting and the step, and
 * the descriptor's owner closes the socket on the way out.
 */
#include "gateway/process/listen_address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "gateway/process/descriptor.h"
#include "web/exception.h"
#include "web/ipv4.h"

namespace {

// What the kernel takes as a path: sun_path less the terminating zero byte.
constexpr std::size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;

// The whole text must be digits: from_chars takes no plus sign or leading space for an unsigned
// value, and stopping early at "80x" leaves `end` short. "70000" parses but fails the range check.
std::optional<std::uint16_t> ParsePort(ByteView text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The copy is unchecked, so `path` must hold at most kMaxPath bytes, as ParseListenAddress
// ensures. Zeroing the structure first supplies the terminating zero.
sockaddr_un UnixAddress(const ByteString& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// The default argument reads errno at the call, before building the message can change it.
[[noreturn]] void Fail(const TListenAddress& address, ByteView step, int error = errno) {
  ThrowSystemError(
      ByteString(kListenVariable) + "=" + address.Text + ": cannot " + ByteString(step), error);
}

// Whether `path` is a socket that nothing listens on: the file of a responder that is gone.
bool Stale(const ByteString& path) {
  struct stat file {};
  // lstat does not follow a symbolic link, so a link to a socket is not taken for one.
  if (::lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return false;
  const TDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = UnixAddress(path);
  // Only a refused connection counts as stale; any other outcome, such as a missing permission,
  // leaves the file in place.
  return probe.Get() >= 0 &&
         ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

void BindUnix(const TDescriptor& socket, const TListenAddress& address) {
  const sockaddr_un name = UnixAddress(address.Path);
  const auto bind = [&] {
    return ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
  };
  if (!bind()) {
    if (errno != EADDRINUSE) Fail(address, "bind");
    // The error is passed explicitly because the calls inside Stale may have overwritten errno.
    if (!Stale(address.Path)) Fail(address, "bind (another process listens there)", EADDRINUSE);
    if (::unlink(address.Path.c_str()) != 0) Fail(address, "remove the stale socket file");
    if (!bind()) Fail(address, "bind");
  }
  // Before listen nobody can connect, so there is no moment with a looser mode.
  if (::chmod(address.Path.c_str(), 0660) != 0) Fail(address, "set the socket's mode");
}

void BindTcp(const TDescriptor& socket, const TListenAddress& address) {
  const int on = 1;
  // Lets a restarted process bind while connections of the previous one linger in TIME_WAIT.
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    Fail(address, "set SO_REUSEADDR");
  }
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_addr.s_addr = htonl(address.Host);
  name.sin_port = htons(address.Port);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&name), sizeof name) != 0) {
    Fail(address, "bind");
  }
}

}  // namespace

std::optional<TListenAddress> ParseListenAddress(ByteView text) {
  TListenAddress address;
  address.Text = ByteString(text);
  if (text.starts_with('/')) {
    // A zero byte inside the path would end it early in the calls that take a C string.
    if (text.size() > kMaxPath || text.find('\0') != ByteView::npos) return std::nullopt;
    address.Path = ByteString(text);
    return address;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == ByteView::npos) return std::nullopt;
  const std::optional<std::uint32_t> host = ParseIPv4(text.substr(0, colon));
  const std::optional<std::uint16_t> port = ParsePort(text.substr(colon + 1));
  if (!host || !port) return std::nullopt;
  address.Host = *host;
  address.Port = *port;
  return address;
}

std::optional<TListenAddress> ListenAddressFromEnvironment(const TSystem& system) {
  const ByteView text = system.GetEnv(kListenVariable);
  if (text.empty()) return std::nullopt;
  std::optional<TListenAddress> address = ParseListenAddress(text);
  if (!address) {
    throw ESystemError(ByteString(kListenVariable) + " is \"" + ByteString(text) +
                       "\": it must be HOST:PORT (a dotted IPv4 address and a port from 1 to "
                       "65535) or the absolute path of a UNIX socket of at most " +
                       std::to_string(kMaxPath) + " bytes");
  }
  return address;
}

int BindListener(const TListenAddress& address) {
  const bool local = !address.Path.empty();
  TDescriptor socket(::socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) Fail(address, "make a socket");
  if (local) {
    BindUnix(socket, address);
  } else {
    BindTcp(socket, address);
  }
  if (::listen(socket.Get(), SOMAXCONN) != 0) Fail(address, "listen");
  // Ownership passes to the caller, who must close the descriptor.
  return socket.Release();
}
