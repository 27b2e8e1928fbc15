#pragma once

#include <iterator>
#include <ostream>

#include "web/method_type.h"

// How a method type reads in a failing test: by its name, not as a number.
inline void PrintTo(TMethodType type, std::ostream* os) {
  constexpr const char* kNames[] = {"mtAny", "mtGet", "mtPut", "mtPost", "mtHead"};
  if (type < std::size(kNames)) {
    *os << kNames[type];
  } else {
    *os << "TMethodType " << static_cast<int>(type);
  }
}
