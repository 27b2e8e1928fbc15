#pragma once

#include <cstddef>

#include "web/bytes.h"

// The one letter-case rule of the system: only "A" to "Z" and "a" to "z" are letters, each with
// an other case; every other byte, those from 128 up included, is no letter and stands for itself
// alone. No locale is ever consulted, so a KS C 5601 byte never folds.
constexpr bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char ToAsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToAsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equality of two byte strings with letters compared without regard to case.
inline bool EqualsIgnoringAsciiCase(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToAsciiLower(a[i]) != ToAsciiLower(b[i])) return false;
  }
  return true;
}

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsAsciiAlphanumeric(char c) { return IsAsciiDigit(c) || IsAsciiLetter(c); }
