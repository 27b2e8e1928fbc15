#pragma once

#include "gateway/exchange.h"
#include "web/bytes.h"

// Writes the status-500 answer for a failure: its header block always, then an HTML body that
// names the failure's class and message.
void WriteServerError(TExchange& system, ByteView className, ByteView message);
