#pragma once

#include <cstddef>

#include "gateway/exchange.h"
#include "web/bytes.h"

// One read of at most `size` bytes of the exchange's input: the byte count, or 0 once the input
// has ended or failed.
std::size_t ReadSome(TExchange& exchange, char* buffer, std::size_t size);

// Writes every byte to the exchange's output, continuing after a short write. An error (the
// reader gone, the descriptor closed) drops the rest: the web server has stopped listening and
// there is no one left to tell.
void WriteAll(TExchange& exchange, ByteView bytes);
