#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gateway/fcgi_connection.h"
#include "gateway/system.h"

// The event loop of one FastCGI responder process: it accepts connections on the listening
// socket, holds many of them at once and moves bytes between them and their state machines, one
// thread, no call that blocks but the wait for events. SIGTERM and SIGINT stop it gracefully.
class TFCGIServer {
 public:
  // Connections one process holds at once; beyond them, new ones wait in the socket's backlog
  // (for another process, or until one closes). Each holds at most its few fixed bounds.
  static constexpr std::size_t kMaxConnections = 512;

  // Takes the signals over and reads FCGI_WEB_SERVER_ADDRS. Throws ESystemError when a call it
  // needs fails or the variable is set but not a list of IPv4 addresses; then nothing is served.
  TFCGIServer(int listener, TFCGIResponder& responder, TSystem& system);
  ~TFCGIServer();
  TFCGIServer(const TFCGIServer&) = delete;
  TFCGIServer& operator=(const TFCGIServer&) = delete;

  // Serves until SIGTERM or SIGINT, then stops accepting, finishes the requests in flight and
  // returns. Throws ESystemError only when waiting for events fails.
  void Run();

 private:
  struct TSlot;

  void Accept();
  void Serve(int fd, std::uint32_t events);
  void Flush(int fd, TSlot& slot);
  void Update(int fd, TSlot& slot);
  void Close(int fd);
  void ShutDown();
  bool Admits(const sockaddr_storage& peer) const;

  int listener_;
  TFCGIResponder& responder_;
  TSystem& system_;
  std::optional<std::vector<std::uint32_t>> webServers_;
  int epoll_ = -1;
  int signals_ = -1;
  bool accepting_ = true;
  bool shuttingDown_ = false;
  std::size_t open_ = 0;
  std::vector<std::unique_ptr<TSlot>> slots_;  // by descriptor
  std::array<char, 65536> buffer_;             // every read goes here first
};
