/*
 * Consumes the view from the front, one part per pass; whatever is left after the fourth part
 * fails the parse.
 */
#include "web/ipv4.h"

#include <charconv>
#include <cstddef>

std::optional<std::uint32_t> ParseIPv4(ByteView text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const auto digits = static_cast<std::size_t>(end - text.data());
    // An empty part makes from_chars fail; "01" reads as 1, so its leading zero is caught by the
    // digit count.
    if (error != std::errc() || value > 255 || digits > 3 || (digits > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    address = address << 8 | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}
