#pragma once

// The built program as a FastCGI web server runs it: a child process handed a listening socket,
// with its standard error kept in a file, and clients that speak records to it. Every set-up step
// that fails throws with the reason, so that a broken harness never looks like a broken program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fcgi_records.h"

namespace fcgi_test {

[[noreturn]] inline void SetupFailed(const std::string& what) {
  throw std::runtime_error("test set-up: " + what + ": " + std::strerror(errno));
}

// Stdin: the listening socket as descriptor 0, as a web server hands it over; Systemd: as
// descriptor 3 under systemd's variables; Setting: none, the responder binds the address the
// harness names in WAPDECK_LISTEN (a free port on 127.0.0.1, or a path in its folder).
// Whether a process has ended: gone, or a zombie no one has reaped yet.
inline bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

enum class Handover { Stdin, Systemd, Setting };

struct Options {
  std::vector<std::string> env = {};
  bool tcp = false;
  Handover handover = Handover::Stdin;
  std::vector<std::string> launcher = {};  // a program that runs the responder, e.g. strace
  bool keepListener = false;  // the test keeps a copy of the listening socket, to shut it down
  std::string address = "";   // for Handover::Setting: this path or "127.0.0.1:PORT" instead
};

class Responder {
 public:
  explicit Responder(const Options& options) : tcp_(options.tcp) {
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/wapdeck-fcgi-XXXXXX";
    if (mkdtemp(dir) == nullptr) SetupFailed("mkdtemp");
    dir_ = dir;
    const bool setting = options.handover == Handover::Setting;
    const int listener = setting ? ChooseAddress(options.address) : Listen();
    const int log =
        open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int out = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || out < 0 || null < 0) SetupFailed("open the child's files");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.handover == Handover::Stdin) {
      posix_spawn_file_actions_adddup2(&actions, listener, 0);
    } else if (setting) {
      posix_spawn_file_actions_adddup2(&actions, null, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, null, 0);
      posix_spawn_file_actions_adddup2(&actions, listener, 3);
    }
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    // Nothing the test's own parent leaked: the child holds what a web server would give it.
    posix_spawn_file_actions_addclosefrom_np(&actions,
                                             options.handover == Handover::Systemd ? 4 : 3);
    std::vector<std::string> env = options.env;
    if (setting) env.push_back("WAPDECK_LISTEN=" + address_);
    std::vector<std::string> args = options.launcher;
    args.emplace_back(WAPDECK_CGI);
    if (options.handover == Handover::Systemd) {
      // systemd names the process it passes sockets to; a shell that execs keeps its pid.
      env.push_back("LISTEN_FDS=1");
      args = {"/bin/sh", "-c", "LISTEN_PID=$$ exec \"$0\"", WAPDECK_CGI};
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.keepListener) {
      listener_ = listener;
    } else if (listener >= 0) {
      close(listener);
    }
    for (const int fd : {log, out, null}) {
      if (fd >= 0) close(fd);
    }
    if (spawned != 0) {
      errno = spawned;
      SetupFailed("posix_spawn");
    }
    // Until the responder has bound its address, there is nothing to connect to; one that
    // refuses to start is left for the test to wait for.
    for (int i = 0; setting && i < 1000 && !Listening() && !fcgi_test::Ended(pid_); ++i)
      usleep(10000);
  }

  ~Responder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (listener_ >= 0) close(listener_);
    for (const char* file : {"/stderr", "/stdout", "/socket"}) unlink((dir_ + file).c_str());
    rmdir(dir_.c_str());
  }

  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  pid_t Pid() const { return pid_; }
  // What the responder was told to bind (Handover::Setting): "127.0.0.1:PORT", or a path.
  const std::string& Address() const { return address_; }

  int Connect() const { return Dial(0); }

  // A TCP connection from `address` (127.0.0.2, say: all of 127/8 is this machine's).
  int ConnectFrom(const char* address) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (fd < 0 || inet_pton(AF_INET, address, &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&inet_), sizeof inet_) != 0) {
      SetupFailed(std::string("connect from ") + address);
    }
    return fd;
  }

  // Shuts the listening socket down under the responder, as another holder of it could.
  void ShutdownListener() const {
    if (listener_ < 0 || shutdown(listener_, SHUT_RDWR) != 0) SetupFailed("shutdown");
  }

  // Whether the responder refuses connections: it has stopped listening. A full backlog, which
  // would block a plain connect, still counts as listening.
  bool Refuses() const {
    const int fd = Dial(SOCK_NONBLOCK);
    if (fd >= 0) close(fd);
    return fd < 0;
  }

  void Signal(int signal) const {
    if (kill(pid_, signal) != 0) SetupFailed("kill");
  }

  // The child's exit status as a shell reports it (128 + signal when a signal ended it), or -1
  // when it has not ended within ten seconds.
  int Wait() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended < 0) SetupFailed("waitpid");
      if (ended == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  std::string Log() const { return Slurp(dir_ + "/stderr"); }
  // The log without the lines every responder writes for its operator: starting, status, stopped.
  std::string Complaints() const {
    std::istringstream lines(Log());
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      const bool routine = line.starts_with("wapdeck: starting ") ||
                           line.starts_with("wapdeck: status: ") ||
                           line.starts_with("wapdeck: stopped after ");
      if (!routine) kept += line + "\n";
    }
    return kept;
  }
  std::string Stdout() const { return Slurp(dir_ + "/stdout"); }

 private:
  // A connected client socket; -1 when connecting was refused.
  int Dial(int flags) const {
    const int fd = socket(tcp_ ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) SetupFailed("socket");
    const int result = tcp_ ? connect(fd, reinterpret_cast<const sockaddr*>(&inet_), sizeof inet_)
                            : connect(fd, reinterpret_cast<const sockaddr*>(&unix_), sizeof unix_);
    if (result == 0 || errno == EAGAIN || errno == EINPROGRESS) return fd;
    if (errno != ECONNREFUSED) SetupFailed("connect");
    close(fd);
    return -1;
  }

  // Whether a connection is taken at the address, without failing when nothing is there yet.
  bool Listening() const {
    const int fd = socket(tcp_ ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) SetupFailed("socket");
    const int result = tcp_ ? connect(fd, reinterpret_cast<const sockaddr*>(&inet_), sizeof inet_)
                            : connect(fd, reinterpret_cast<const sockaddr*>(&unix_), sizeof unix_);
    close(fd);
    return result == 0;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) SetupFailed("read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The address for Handover::Setting: `given`, else a port the kernel has just found free, or
  // a path in the folder. No socket of the harness's own: -1.
  int ChooseAddress(const std::string& given) {
    if (!tcp_) {
      unix_.sun_family = AF_UNIX;
      address_ = given.empty() ? dir_ + "/socket" : given;
      std::strncpy(unix_.sun_path, address_.c_str(), sizeof unix_.sun_path - 1);
    } else if (given.empty()) {
      close(Listen());
      address_ = "127.0.0.1:" + std::to_string(ntohs(inet_.sin_port));
    } else {
      address_ = given;
      inet_.sin_family = AF_INET;
      inet_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      inet_.sin_port =
          htons(static_cast<std::uint16_t>(std::stoi(given.substr(given.find(':') + 1))));
    }
    return -1;
  }

  int Listen() {
    const int fd = socket(tcp_ ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) SetupFailed("socket");
    socklen_t size = 0;
    if (tcp_) {
      inet_.sin_family = AF_INET;
      inet_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof inet_;
      if (bind(fd, reinterpret_cast<sockaddr*>(&inet_), size) != 0) SetupFailed("bind");
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&inet_), &size) != 0) {
        SetupFailed("getsockname");
      }
    } else {
      unix_.sun_family = AF_UNIX;
      const std::string path = dir_ + "/socket";
      std::strncpy(unix_.sun_path, path.c_str(), sizeof unix_.sun_path - 1);
      if (bind(fd, reinterpret_cast<sockaddr*>(&unix_), sizeof unix_) != 0) SetupFailed("bind");
    }
    if (listen(fd, 128) != 0) SetupFailed("listen");
    return fd;
  }

  bool tcp_;
  std::string dir_;
  std::string address_;
  sockaddr_in inet_{};
  sockaddr_un unix_{};
  pid_t pid_ = 0;
  int listener_ = -1;
};

inline void SendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) SetupFailed("send");
    at += static_cast<std::size_t>(sent);
  }
}

// Reads what arrives until `done` says the bytes so far are enough, the peer closes, or ten
// seconds pass without a byte (then it throws: the responder hangs). `closed` tells which.
template <class Done>
std::string ReadUntil(int fd, Done done, bool* closed = nullptr) {
  std::string bytes;
  char buffer[65536];
  if (closed != nullptr) *closed = false;
  while (!done(bytes)) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, 10000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) throw std::runtime_error("no byte from the responder for ten seconds");
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // closed, or reset
      if (closed != nullptr) *closed = true;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Reads until `count` END_REQUEST records have arrived.
inline std::vector<Received> ReadAnswers(int fd, std::size_t count = 1) {
  const auto ended = [count](const std::string& bytes) {
    std::size_t ends = 0;
    for (const Received& record : Records(bytes)) ends += record.type == 3 ? 1 : 0;
    return ends >= count;
  };
  return Records(ReadUntil(fd, ended));
}

// True when the peer closes the connection before sending anything more.
inline bool ClosesWithoutAWord(int fd) {
  bool closed = false;
  const std::string bytes = ReadUntil(
      fd, [](const std::string& b) { return !b.empty(); }, &closed);
  return closed && bytes.empty();
}

}  // namespace fcgi_test
