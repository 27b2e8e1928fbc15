#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

// A file of the fixtures folder, whole. A fixture that cannot be read throws, naming the file:
// read as empty, it would pass for a program that answers nothing.
inline std::string ReadFixture(const std::string& name) {
  const std::string path = std::string(WAPDECK_FIXTURES) + "/" + name;
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                                &std::fclose);
  if (!file) throw std::runtime_error("Cannot open fixture " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  if (std::ferror(file.get()) != 0) throw std::runtime_error("Cannot read fixture " + path);
  return text;
}

inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The deck as a separate encoder wrote it, in the fixture, with the hosts the build was given.
inline std::string ExpectedDeck() {
  std::string deck = ReadFixture("deck.wml");
  ReplaceAll(deck, "http://wap.example.com/", std::string("http://") + WAPDECK_MENU_HOST + "/");
  ReplaceAll(deck, "http://192.0.2.10/", std::string("http://") + WAPDECK_HEADLINE_ADDRESS + "/");
  return deck;
}
