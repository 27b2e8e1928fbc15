#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "web/bytes.h"

// The web servers a FastCGI responder accepts connections from: FCGI_WEB_SERVER_ADDRS, a
// comma-separated list of IPv4 addresses in dotted decimal (FastCGI 1.0, section 3.2). Addresses
// are in host byte order. Nothing when the text is not such a list.
std::optional<std::vector<std::uint32_t>> ParseWebServerAddrs(ByteView text);
