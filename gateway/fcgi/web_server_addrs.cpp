/*
 * Splits a list at its commas and parses each piece, giving up at the first bad one.
 */
#include "gateway/fcgi/web_server_addrs.h"

#include "web/ipv4.h"

std::optional<std::vector<std::uint32_t>> ParseWebServerAddrs(ByteView text) {
  std::vector<std::uint32_t> addresses;
  while (true) {
    const std::size_t comma = text.find(',');
    // After the last comma `comma` is npos, and substr takes the rest.
    const std::optional<std::uint32_t> address = ParseIPv4(text.substr(0, comma));
    if (!address) return std::nullopt;
    addresses.push_back(*address);
    if (comma == ByteView::npos) return addresses;
    text.remove_prefix(comma + 1);
  }
}
