#pragma once

#include <string>

#include "module/main_unit/deck.h"

// The deck's lines with the hosts the build was configured with.
inline std::array<ByteString, 23> DefaultDeckLines() {
  return DeckLines(kDefaultMenuHost, kDefaultHeadlineAddress);
}

// The deck's lines as the page producer is to give them: each followed by CR LF.
inline std::string DeckText() {
  std::string deck;
  for (const ByteView line : DefaultDeckLines()) deck.append(line).append("\r\n");
  return deck;
}
