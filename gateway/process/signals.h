#pragma once

#include <csignal>

// The signals an operator sends a responder, each process of it taking them through a signalfd:
// SIGTERM, SIGINT and SIGQUIT stop it once the requests in flight are answered, SIGUSR1 asks for
// a status line, SIGHUP and SIGUSR2 are logged and ignored.
inline sigset_t OperatorSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2}) {
    sigaddset(&set, signal);
  }
  return set;
}
