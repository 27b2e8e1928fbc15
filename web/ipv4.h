#pragma once

#include <cstdint>
#include <optional>

#include "web/bytes.h"

// A dotted IPv4 address: four decimal parts from 0 to 255 joined by dots, each "0" or without a
// leading zero, so that no reader can take it for octal; nothing else around them. The address in
// host byte order, or nothing when the text is not such an address.
std::optional<std::uint32_t> ParseIPv4(ByteView text);
