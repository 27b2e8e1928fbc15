#include "gateway/web_server_addrs.h"

#include <charconv>

namespace {

// Four decimal numbers of 0 to 255 joined by dots; a number is "0" or has no leading zero, so
// that no reader can take it for octal.
std::optional<std::uint32_t> ParseAddress(ByteView text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const auto digits = static_cast<std::size_t>(end - text.data());
    if (error != std::errc() || value > 255 || digits > 3 || (digits > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    address = address << 8 | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> ParseWebServerAddrs(ByteView text) {
  std::vector<std::uint32_t> addresses;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::optional<std::uint32_t> address = ParseAddress(text.substr(0, comma));
    if (!address) return std::nullopt;
    addresses.push_back(*address);
    if (comma == ByteView::npos) return addresses;
    text.remove_prefix(comma + 1);
  }
}
