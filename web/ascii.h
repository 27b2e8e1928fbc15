#pragma once

#include <algorithm>

#include "web/bytes.h"

// Equality of two byte strings with ASCII letters compared without regard to case; every other
// byte, those from 128 up included, compares exactly.
inline bool EqualsIgnoringAsciiCase(ByteView a, ByteView b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsAsciiAlphanumeric(char c) {
  return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
