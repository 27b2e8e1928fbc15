/*
 * Loads the expected deck byte for byte and rewrites its two fixed URL prefixes to the host and
 * address that macros supply at build time.
 */
#pragma once

#include <cstdio>
#include <string>

// The deck as a separate encoder wrote it, in the fixture, with the hosts the build was given.
inline std::string ReadFixture(const std::string& name) {
  std::FILE* file = std::fopen((std::string(WAPDECK_FIXTURES) + "/" + name).c_str(), "rb");
  // A fixture that cannot be opened reads as empty text, with no error raised.
  if (file == nullptr) return {};
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  std::fclose(file);
  return text;
}

inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Step past the inserted text, or a replacement containing `from` would match again without
    // end.
    at += to.size();
  }
}

inline std::string ExpectedDeck() {
  std::string deck = ReadFixture("deck.wml");
  ReplaceAll(deck, "http://wap.example.com/", std::string("http://") + WAPDECK_MENU_HOST + "/");
  ReplaceAll(deck, "http://192.0.2.10/", std::string("http://") + WAPDECK_HEADLINE_ADDRESS + "/");
  return deck;
}
