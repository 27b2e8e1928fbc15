#pragma once

#include <string>

#include "module/deck.h"

// The deck's lines as the page producer is to give them: each followed by CR LF.
inline std::string DeckText() {
  std::string deck;
  for (const ByteView line : kDeckLines) deck.append(line).append("\r\n");
  return deck;
}
