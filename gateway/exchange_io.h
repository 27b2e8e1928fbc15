#pragma once

#include "gateway/exchange.h"
#include "web/bytes.h"

// Writes every byte to standard output, continuing after a short write, a signal or a full
// non-blocking pipe. A real error (the reader gone, the descriptor closed) drops the rest: the web
// server has stopped listening and there is no one left to tell.
void WriteAll(TExchange& system, ByteView bytes);
