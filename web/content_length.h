#pragma once

#include <cstdint>

#include "web/bytes.h"

// Reads a declared body length: leading spaces, then decimal digits with an optional sign, or
// hexadecimal digits after "$", "x", "X", "0x" or "0X" without a sign, and nothing after the
// digits. Anything else, and any value outside the 32-bit signed range, gives -1.
std::int32_t ParseContentLength(ByteView text);
