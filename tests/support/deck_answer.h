#pragma once

#include <string>

// The normal answer to a request that names a protocol: the header block, then the deck.
inline std::string DeckAnswer(const std::string& deck) {
  return "Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " +
         std::to_string(deck.size()) + "\r\nContent:\r\n\r\n" + deck;
}
