#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// FastCGI records as a web server sends them and as a responder's answer reads, written out
// byte by byte here rather than through the responder's own encoder, so that a fault there cannot
// hide itself in the tests.
namespace fcgi_test {

inline std::string Record(std::uint8_t type, std::uint16_t id, const std::string& content,
                          std::uint8_t padding = 0) {
  std::string record{1,
                     static_cast<char>(type),
                     static_cast<char>(id >> 8),
                     static_cast<char>(id & 0xFF),
                     static_cast<char>(content.size() >> 8),
                     static_cast<char>(content.size() & 0xFF),
                     static_cast<char>(padding),
                     0};
  return record + content + std::string(padding, '\xEE');
}

inline std::string Length(std::size_t length, bool forceLong = false) {
  if (length < 128 && !forceLong) return std::string(1, static_cast<char>(length));
  return {static_cast<char>(0x80 | (length >> 24)), static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

inline std::string Pairs(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::string bytes;
  for (const auto& [name, value] : pairs)
    bytes += Length(name.size()) + Length(value.size()) + name + value;
  return bytes;
}

inline std::string Begin(std::uint16_t id, bool keepConn, std::uint16_t role = 1) {
  return Record(1, id,
                {static_cast<char>(role >> 8), static_cast<char>(role & 0xFF),
                 static_cast<char>(keepConn ? 1 : 0), 0, 0, 0, 0, 0});
}

// A stream of request `id`: `content` in records of the longest content, then the empty record
// that ends it.
inline std::string Stream(std::uint8_t type, std::uint16_t id, const std::string& content) {
  std::string bytes;
  for (std::size_t at = 0; at < content.size(); at += 65535) {
    bytes += Record(type, id, content.substr(at, 65535));
  }
  return bytes + Record(type, id, {});
}

// A whole request: BEGIN_REQUEST, then its pairs as the PARAMS stream and its body as the STDIN
// stream.
inline std::string Request(std::uint16_t id, bool keepConn, const std::string& pairs,
                           const std::string& body = {}) {
  return Begin(id, keepConn) + Stream(4, id, pairs) + Stream(5, id, body);
}

struct Received {
  std::uint8_t type;
  std::uint16_t id;
  std::string content;
  bool operator==(const Received&) const = default;
};

// The records in `bytes`; a cut record at the end sets `cut`.
inline std::vector<Received> Records(const std::string& bytes, bool* cut = nullptr) {
  std::vector<Received> records;
  std::size_t at = 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  while (bytes.size() - at >= 8) {
    const std::size_t length = byte(4) << 8 | byte(5);
    const std::size_t total = 8 + length + byte(6);
    if (bytes.size() - at < total) break;
    records.push_back({byte(1), static_cast<std::uint16_t>(byte(2) << 8 | byte(3)),
                       bytes.substr(at + 8, length)});
    at += total;
  }
  if (cut != nullptr) *cut = at != bytes.size();
  return records;
}

// The STDOUT stream of request `id` in `records`.
inline std::string Stdout(const std::vector<Received>& records, std::uint16_t id) {
  std::string stream;
  for (const Received& record : records) {
    if (record.type == 6 && record.id == id) stream += record.content;
  }
  return stream;
}

inline std::string EndRequest(std::uint8_t protocolStatus) {
  return {0, 0, 0, 0, static_cast<char>(protocolStatus), 0, 0, 0};
}

}  // namespace fcgi_test
