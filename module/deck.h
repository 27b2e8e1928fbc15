#pragma once

#include <array>

#include "web/bytes.h"

// The deck that every request receives: a WML 1.1 deck in KS C 5601, one entry a line, without the
// line ends. Its outside hosts are fixed when the program is built.
extern const std::array<ByteView, 23> kDeckLines;
