#include "app/workers.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "gateway/process/signals.h"
#include "web/exception.h"

namespace {

using Clock = std::chrono::steady_clock;

ByteString Ending(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

ByteString Seconds(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// Every signal the supervisor answers, blocked before the first fork: a worker starts with them
// blocked too, so that none ends it before its event loop takes them over.
sigset_t SupervisorSignals() {
  sigset_t set = OperatorSignals();
  sigaddset(&set, SIGCHLD);
  return set;
}

struct TWorker {
  pid_t pid;
  bool ready;
};

}  // namespace

void TWorkerLine::Ready() const noexcept {
  // Should the word be lost, this worker's end would only be taken for a set-up failure.
  static_cast<void>(::send(fd_.Get(), &pid_, sizeof pid_, 0));
}

std::optional<TWorkerLine> SuperviseWorkers(std::size_t count, int listener, TSystem& system) {
  const sigset_t signals = SupervisorSignals();
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) ThrowSystemError("Cannot block signals");
  const TDescriptor events(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (events.Get() < 0) ThrowSystemError("Cannot create a signalfd");
  // Workers say they are ready on one datagram socket, each with its pid: a send is all the
  // responder's sandbox leaves them.
  int line[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, line) != 0) {
    ThrowSystemError("Cannot create a socket pair");
  }
  const TDescriptor supervisorEnd(line[0]);
  TDescriptor workerEnd(line[1]);

  const Clock::time_point start = Clock::now();
  std::vector<TWorker> workers;
  std::deque<Clock::time_point> due(count, start);  // of the workers yet to start
  std::deque<Clock::time_point> ends;               // of workers that were ready, within the window
  std::size_t replaced = 0;
  ByteString failure;
  bool stopping = false;
  const auto stop = [&](ByteString reason) {
    if (stopping) return;
    stopping = true;
    failure = std::move(reason);
    for (const TWorker& worker : workers) kill(worker.pid, SIGTERM);
    close(listener);
  };
  const auto takeReadiness = [&] {
    pid_t pid = 0;
    while (recv(supervisorEnd.Get(), &pid, sizeof pid, MSG_DONTWAIT) == sizeof pid) {
      const auto worker = std::ranges::find(workers, pid, &TWorker::pid);
      if (worker != workers.end()) worker->ready = true;
    }
  };
  const auto ended = [&](pid_t pid, int status) {
    // A worker says it is ready before it can end, so its word is in by the time it is reaped.
    takeReadiness();
    const auto worker = std::ranges::find(workers, pid, &TWorker::pid);
    if (worker == workers.end()) return;
    const bool ready = worker->ready;
    workers.erase(worker);
    if (stopping) return;
    const ByteString what = "worker " + std::to_string(pid) + " " + Ending(status);
    if (!ready) {
      stop(what + " before it was ready: it could not set itself up, and nor would another");
      return;
    }
    const Clock::time_point now = Clock::now();
    while (!ends.empty() && now - ends.front() > kReplacementWindow) ends.pop_front();
    ends.push_back(now);
    if (ends.size() > kMaxReplacements) {
      stop(what + "; " + std::to_string(ends.size()) + " workers have ended within " +
           Seconds(kReplacementWindow) + ": a crash loop, so every worker was stopped");
      return;
    }
    due.push_back(now + kReplacementPause);
    ++replaced;
    system.WriteLog(what + "; starting another in " + Seconds(kReplacementPause));
  };
  const auto reap = [&] {
    int status = 0;
    for (pid_t pid = 0; (pid = waitpid(-1, &status, WNOHANG)) > 0;) ended(pid, status);
  };
  const auto answer = [&](int signal) {
    switch (signal) {
      case SIGCHLD:
        reap();
        return;
      case SIGHUP:
      case SIGUSR2:
        system.WriteLog(IgnoredSignalLine(signal));
        return;
      case SIGUSR1: {
        // A worker that has ended is not counted, even before its SIGCHLD is read.
        reap();
        takeReadiness();
        const auto serving = std::ranges::count_if(workers, &TWorker::ready);
        system.WriteLog("supervisor: up " + Seconds(Clock::now() - start) + "; " +
                        std::to_string(serving) + " of " + std::to_string(count) +
                        " workers serving, " + std::to_string(replaced) + " replaced");
        for (const TWorker& worker : workers) kill(worker.pid, SIGUSR1);
        return;
      }
      default:
        // Each stop signal goes on to the workers: a second one ends their stop delay.
        if (stopping) {
          for (const TWorker& worker : workers) kill(worker.pid, SIGTERM);
        }
        stop({});
    }
  };

  while (true) {
    const Clock::time_point now = Clock::now();
    while (!stopping && !due.empty() && due.front() <= now) {
      due.pop_front();
      const pid_t supervisor = getpid();
      const pid_t worker = fork();
      if (worker == 0) {
        // A worker must not outlive a supervisor killed outright, holding the socket on its own.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor) _exit(0);
        return TWorkerLine(std::move(workerEnd), getpid());
      }
      if (worker < 0) {
        stop(ByteString("Cannot start a worker process: ") + std::strerror(errno));
        break;
      }
      workers.push_back({worker, false});
    }
    if (stopping && workers.empty()) break;
    int timeout = -1;
    if (!stopping && !due.empty()) {
      timeout =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due.front() - now).count());
    }
    pollfd wait[] = {{events.Get(), POLLIN, 0}, {supervisorEnd.Get(), POLLIN, 0}};
    if (poll(wait, 2, timeout) < 0) continue;
    takeReadiness();
    signalfd_siginfo info;
    while (read(events.Get(), &info, sizeof info) == sizeof info) {
      answer(static_cast<int>(info.ssi_signo));
    }
  }
  if (!failure.empty()) throw ESystemError(failure);
  return std::nullopt;
}
