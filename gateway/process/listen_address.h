#pragma once

#include <cstdint>
#include <optional>

#include "gateway/process/system.h"
#include "web/bytes.h"

// WAPDECK_LISTEN: the address a responder that was handed no socket binds for itself, as
// php-fpm, uWSGI and gunicorn bind the address their configuration names. A container or an
// orchestrator hands nothing over, where a web server, spawn-fcgi or systemd would.
inline constexpr char kListenVariable[] = "WAPDECK_LISTEN";

// "HOST:PORT", HOST a dotted IPv4 address (see ParseIPv4; no name is looked up) and PORT a
// number from 1 to 65535, or the absolute path of a UNIX socket that fits a socket address.
struct TListenAddress {
  ByteString Text;         // as the operator wrote it, for the log
  ByteString Path;         // a UNIX socket's; empty for TCP
  std::uint32_t Host = 0;  // host byte order
  std::uint16_t Port = 0;
};

// The address `text` names, or nothing when it breaks the rule above.
std::optional<TListenAddress> ParseListenAddress(ByteView text);

// The address WAPDECK_LISTEN names; nothing when it is unset or empty. Throws ESystemError naming
// the variable and its rule for a value that breaks it.
std::optional<TListenAddress> ListenAddressFromEnvironment(const TSystem& system);

// A listening socket on `address`, its descriptor the lowest free one, closed on exec. A UNIX
// socket's file is made with mode 0660 (the process's user and group may connect); a file left
// there by a responder that is gone (a socket nothing listens on) is replaced, anything else
// there is a failure. Over TCP, SO_REUSEADDR lets a restarted responder bind while the last
// one's connections are still in TIME_WAIT. Throws ESystemError naming the variable, the address
// and the reason; nothing is left open then.
int BindListener(const TListenAddress& address);
