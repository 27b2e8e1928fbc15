#pragma once

#include <csignal>
#include <cstring>
#include <string>

#include "web/bytes.h"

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

// "SIGTERM", say.
inline ByteString SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? "SIG" + ByteString(name) : "signal " + std::to_string(signal);
}

// What a process of the responder logs for SIGHUP or SIGUSR2, which it ignores.
inline ByteString IgnoredSignalLine(int signal) {
  return "ignored " + SignalName(signal) +
         ": the responder has nothing to reload; SIGTERM stops it once the requests in flight "
         "are answered";
}
