#include "app/workers.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "web/exception.h"

namespace {

ByteString Ending(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::size_t WorkerCount(const TSystem& system) {
  const ByteView text = system.GetEnv("WAPDECK_WORKERS");
  if (text.empty()) return 1;
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count < 1 ||
      count > kMaxWorkers) {
    throw ESystemError("WAPDECK_WORKERS is \"" + ByteString(text) +
                       "\": it must be a number from 1 to " + std::to_string(kMaxWorkers));
  }
  return count;
}

bool SuperviseWorkers(std::size_t count, int listener, TSystem& system) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&signals, signal);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    throw ESystemError(ByteString("Cannot block signals: ") + std::strerror(errno));
  }
  std::vector<pid_t> workers;
  ByteString failure;
  bool stopping = false;
  const auto stop = [&](ByteString reason) {
    if (stopping) return;
    stopping = true;
    failure = std::move(reason);
    for (const pid_t worker : workers) kill(worker, SIGTERM);
    close(listener);
  };
  while (true) {
    while (!stopping && workers.size() < count) {
      const pid_t supervisor = getpid();
      const pid_t worker = fork();
      if (worker == 0) {
        // A worker must not outlive a supervisor killed outright, holding the socket on its own.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor) _exit(0);
        return true;
      }
      if (worker < 0) {
        stop(ByteString("Cannot start a worker process: ") + std::strerror(errno));
        break;
      }
      workers.push_back(worker);
    }
    if (stopping && workers.empty()) break;
    siginfo_t info;
    if (sigwaitinfo(&signals, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      stop({});
      continue;
    }
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
      std::erase(workers, ended);
      if (stopping) continue;
      system.WriteLog("worker " + std::to_string(ended) + " " + Ending(status) +
                      (WIFSIGNALED(status) ? "; starting another" : ""));
      if (!WIFSIGNALED(status)) {
        stop("A worker process " + Ending(status) + " before it was told to stop");
      }
    }
  }
  if (!failure.empty()) throw ESystemError(failure);
  return false;
}
