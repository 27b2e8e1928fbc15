#pragma once

#include <algorithm>

#include "web/bytes.h"

// `text` with every control byte (below 0x20, and 0x7F) made a space: what goes into one line of
// a header block or a log, where a CR or LF from outside could end the line early and forge the
// lines after it.
inline ByteString LineSafe(ByteView text) {
  ByteString safe(text);
  std::ranges::replace_if(
      safe, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
  return safe;
}
