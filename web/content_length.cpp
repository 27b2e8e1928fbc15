#include "web/content_length.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "web/ascii.h"

namespace {

// Letters get their hexadecimal value first and the base check then refuses them in decimal: "f"
// gives 15, which is not below 10.
std::optional<unsigned> DigitValue(char c, unsigned base) {
  unsigned value = 0;
  const char letter = ToAsciiLower(c);
  if (IsAsciiDigit(c)) {
    value = static_cast<unsigned>(c - '0');
  } else if (letter >= 'a' && letter <= 'f') {
    value = static_cast<unsigned>(letter - 'a' + 10);
  } else {
    return std::nullopt;
  }
  if (value >= base) return std::nullopt;
  return value;
}

bool ConsumePrefix(ByteView& text, ByteView prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::int32_t ParseContentLength(ByteView text) {
  constexpr std::int32_t kInvalid = -1;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return kInvalid;  // what web servers send for a request without a body

  bool negative = false;
  unsigned base = 10;
  if (ConsumePrefix(text, "-")) {
    negative = true;
  } else if (!ConsumePrefix(text, "+")) {
    // Longer prefixes first, so that "0x1F" is not read as the digit 0 followed by junk.
    constexpr ByteView kHexPrefixes[] = {"0x", "0X", "$", "x", "X"};
    if (std::ranges::any_of(kHexPrefixes,
                            [&](ByteView prefix) { return ConsumePrefix(text, prefix); })) {
      base = 16;
    }
  }
  if (text.empty()) return kInvalid;

  // The magnitude of INT32_MIN is one more than INT32_MAX.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    const std::optional<unsigned> digit = DigitValue(c, base);
    if (!digit) return kInvalid;
    magnitude = magnitude * base + *digit;
    if (magnitude > limit) return kInvalid;
  }
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                            : static_cast<std::int64_t>(magnitude));
}
