/*
 * Builds outgoing FastCGI records at the end of a caller's buffer and indexes the name-value pairs
 * of a request. Output goes through a shared header writer, which sets no padding; ExtendRecord
 * relies on that to grow the last record in place. On the reading side, Decode files the noted
 * variables as it walks the pairs, and Search walks the same bytes again for other names.
 */
#include "gateway/fcgi/protocol.h"

#include "gateway/exchange.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The header of a record with no padding, at the start of `header`.
void WriteHeader(char* header, std::uint8_t type, std::uint16_t id, std::size_t length) {
  // Id and length go high byte first: a length of 300 becomes 1, 44. Two bytes hold at most 65535,
  // so a longer content must be split before it gets here.
  header[0] = static_cast<char>(kFCGIVersion);
  header[1] = static_cast<char>(type);
  header[2] = static_cast<char>(id >> 8);
  header[3] = static_cast<char>(id & 0xFF);
  header[4] = static_cast<char>(length >> 8);
  header[5] = static_cast<char>(length & 0xFF);
  header[6] = 0;
  header[7] = 0;
}

// Lengths up to 127 take one byte; 200 becomes 0x80 0x00 0x00 0xC8, the top bit marking the long
// form. That leaves 31 bits for the length, and higher ones would be lost.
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

void AppendRecord(ByteString& out, TFCGIRecordType type, std::uint16_t id, ByteView content) {
  char header[kFCGIHeaderSize];
  WriteHeader(header, type, id, content.size());
  out.append(header, sizeof header);
  if (!content.empty()) out.append(content);
}

ByteView ExtendRecord(ByteString& out, std::size_t record, ByteView content) {
  // The content length is derived from the buffer's end, so the record must be the last thing in
  // `out`. With 65530 bytes in it and 10 more offered, 5 are taken and 5 returned.
  const std::size_t length = out.size() - record - kFCGIHeaderSize;
  const std::size_t taken = std::min(content.size(), kFCGIMaxContent - length);
  out[record + 4] = static_cast<char>((length + taken) >> 8);
  out[record + 5] = static_cast<char>((length + taken) & 0xFF);
  out.append(content.substr(0, taken));
  return content.substr(taken);
}

std::size_t AppendStream(ByteString& out, TFCGIRecordType type, std::uint16_t id,
                         ByteView content) {
  // For empty content this stays the buffer's end, where no record begins. An empty record would
  // end the stream, so callers append that one themselves with AppendRecord.
  std::size_t last = out.size();
  while (!content.empty()) {
    const std::size_t length = std::min(content.size(), kFCGIMaxContent);
    last = out.size();
    AppendRecord(out, type, id, content.substr(0, length));
    content.remove_prefix(length);
  }
  return last;
}

void AppendEndRequest(ByteString& out, std::uint16_t id, TFCGIProtocolStatus status) {
  // The application status is the exit status a CGI program would have had: always 0.
  char record[kFCGIHeaderSize + 8] = {};
  WriteHeader(record, frEndRequest, id, 8);
  record[kFCGIHeaderSize + 4] = static_cast<char>(status);
  out.append(record, sizeof record);
}

void AppendPair(ByteString& out, ByteView name, ByteView value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name).append(value);
}

TFCGIPairs::TFCGIPairs(std::span<const TNotedVariable> noted) : noted_(noted) {
  for (std::size_t i = 0; i < noted_.size(); ++i) {
    const ByteView name(noted_[i].Name);
    // Sets the bit Decode tests first: "HTTPS" gives 5 * 7 + 83 = 118, and 118 & 63 = 54.
    notedKeys_ |= std::uint64_t{1} << Key(name);
    // One bit per index in a byte, which is why eight names are the most.
    notedOfLength_[name.size()] |= static_cast<std::uint8_t>(1U << i);
  }
}

bool TFCGIPairs::Decode(ByteView bytes) {
  bytes_ = bytes;
  // Old entries of values_ may stay, since they are read only where a bit of found_ is set.
  found_ = 0;
  return DecodePairs(bytes, [this](ByteView name, ByteView value) {
    // Key reads the last byte, so an empty name must be ruled out first. Different names can share
    // a key; Note settles it by comparing bytes.
    if (!name.empty() && (notedKeys_ >> Key(name) & 1U) != 0) Note(name, value);
  });
}

void TFCGIPairs::Note(ByteView name, ByteView value) {
  // The key wraps at 64, so a longer name can get this far and must not index the table.
  if (name.size() >= notedOfLength_.size()) return;
  // Masking with found_ lets the first of duplicate pairs win. With candidates 1 and 4 (binary
  // 10010) and 1 already found, only 4 is compared.
  for (unsigned candidates = notedOfLength_[name.size()] & ~found_; candidates != 0;
       candidates &= candidates - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(candidates));
    const char* noted = noted_[i].Name;
    // The table yields only names of this very length, so memcmp stays inside both.
    if (noted[0] == name[0] && std::memcmp(noted, name.data(), name.size()) == 0) {
      values_[i] = value;
      found_ |= 1U << i;
      return;
    }
  }
}

// Drops the views before their bytes are released; noted variables then read as their fallbacks.
void TFCGIPairs::Clear() {
  bytes_ = {};
  found_ = 0;
}

std::optional<ByteView> TFCGIPairs::Search(const char* name) const {
  for (std::size_t i = 0; i < noted_.size(); ++i) {
    // A noted name held at another address ends here, so it still gets its fallback.
    if (SameVariable(noted_[i].Name, name)) return Noted(i);
  }
  const ByteView wanted(name);
  std::optional<ByteView> found;
  DecodePairs(bytes_, [&](ByteView pairName, ByteView value) {
    // DecodePairs cannot be stopped early, so later duplicates are passed over here.
    if (!found && pairName == wanted) found = value;
  });
  return found;
}
