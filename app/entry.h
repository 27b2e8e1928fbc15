#pragma once

#include "gateway/system.h"

// Reports the failure being handled as the entry point's failure line, through the buffered text
// stream. Call only inside a catch block.
void WriteFailureLine(TSystem& system) noexcept;

// Runs the program's steps inside the guard that catches every failure escaping them. Always
// returns the exit status 0.
template <class Steps>
int GuardedEntry(TSystem& system, Steps&& steps) noexcept {
  try {
    steps();
  } catch (...) {
    WriteFailureLine(system);
  }
  return 0;
}
