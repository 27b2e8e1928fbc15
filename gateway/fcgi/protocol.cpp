/*
 * Builds and reads FastCGI bytes in strings and views that the caller owns. On the way out,
 * AppendStream and AppendEndRequest go through AppendRecord, which puts the header before the
 * content; AppendPair writes bare pair bytes, which its caller must still wrap in a record. On the
 * way in, ParseHeader reads the fixed fields and DecodePairs walks a run of pairs. Nothing is kept
 * between calls.
 */
#include "gateway/fcgi/protocol.h"

#include <algorithm>

namespace {

// Plain char may be signed: without the cast a byte of 0x80 could read as -128 and pass for a
// one-byte length.
std::uint8_t Byte(ByteView bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

void AppendHeader(ByteString& out, std::uint8_t type, std::uint16_t id, std::size_t length) {
  // Numbers go high byte first, so a length of 300 is written as 1, 44. The last two zeros are the
  // padding length and the reserved byte: records go out unpadded.
  const char header[kFCGIHeaderSize] = {static_cast<char>(kFCGIVersion),
                                        static_cast<char>(type),
                                        static_cast<char>(id >> 8),
                                        static_cast<char>(id & 0xFF),
                                        static_cast<char>(length >> 8),
                                        static_cast<char>(length & 0xFF),
                                        0,
                                        0};
  out.append(header, sizeof header);
}

// A length of a pair: one byte below 128, else four with the top bit set (section 3.4). Advances
// `at`; false when the bytes end first.
bool DecodeLength(ByteView bytes, std::size_t& at, std::size_t& length) {
  if (at >= bytes.size()) return false;
  if (Byte(bytes, at) < 0x80) {
    length = Byte(bytes, at++);
    return true;
  }
  // The check above keeps this subtraction from wrapping.
  if (bytes.size() - at < 4) return false;
  // The mask drops the marker bit: 80 00 01 2C gives 300.
  length = (static_cast<std::size_t>(Byte(bytes, at) & 0x7F) << 24) |
           (static_cast<std::size_t>(Byte(bytes, at + 1)) << 16) |
           (static_cast<std::size_t>(Byte(bytes, at + 2)) << 8) | Byte(bytes, at + 3);
  at += 4;
  return true;
}

// 127 takes one byte, 128 becomes 80 00 00 80; the length must stay below 2^31.
void AppendLength(ByteString& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  out.push_back(static_cast<char>(0x80 | ((length >> 24) & 0x7F)));
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
}

}  // namespace

TFCGIHeader ParseHeader(ByteView bytes) {
  return {Byte(bytes, 0), Byte(bytes, 1),
          static_cast<std::uint16_t>(Byte(bytes, 2) << 8 | Byte(bytes, 3)),
          static_cast<std::uint16_t>(Byte(bytes, 4) << 8 | Byte(bytes, 5)), Byte(bytes, 6)};
}

void AppendRecord(ByteString& out, TFCGIRecordType type, std::uint16_t id, ByteView content) {
  AppendHeader(out, type, id, content.size());
  out.append(content);
}

void AppendStream(ByteString& out, TFCGIRecordType type, std::uint16_t id, ByteView content) {
  while (!content.empty()) {
    // 70000 bytes become records of 65535 and 4465. The empty record that ends a stream has to
    // come from AppendRecord.
    const std::size_t length = std::min(content.size(), kFCGIMaxContent);
    AppendRecord(out, type, id, content.substr(0, length));
    content.remove_prefix(length);
  }
}

void AppendEndRequest(ByteString& out, std::uint16_t id, TFCGIProtocolStatus status) {
  // The application status is the exit status a CGI program would have had: always 0.
  const char body[8] = {0, 0, 0, 0, static_cast<char>(status), 0, 0, 0};
  AppendRecord(out, frEndRequest, id, ByteView(body, sizeof body));
}

void AppendPair(ByteString& out, ByteView name, ByteView value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name).append(value);
}

bool DecodePairs(ByteView bytes, const std::function<void(ByteView name, ByteView value)>& pair) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t nameLength = 0;
    std::size_t valueLength = 0;
    if (!DecodeLength(bytes, at, nameLength) || !DecodeLength(bytes, at, valueLength)) {
      return false;
    }
    // Compared with what is left, never summed: two lengths near 2^31 must not wrap around.
    if (nameLength > bytes.size() - at || valueLength > bytes.size() - at - nameLength) {
      return false;
    }
    // Both views point into the caller's bytes, so the callback must copy what it keeps longer.
    pair(bytes.substr(at, nameLength), bytes.substr(at + nameLength, valueLength));
    at += nameLength + valueLength;
  }
  return true;
}
