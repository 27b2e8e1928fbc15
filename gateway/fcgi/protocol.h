#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "web/bytes.h"

// The wire format of FastCGI 1.0: record headers (section 3.3), name-value pairs (section 3.4)
// and the bodies of the records a responder reads and writes (sections 4 and 5). Pure functions
// of bytes; nothing here touches a descriptor.

enum TFCGIRecordType : std::uint8_t {
  frBeginRequest = 1,
  frAbortRequest = 2,
  frEndRequest = 3,
  frParams = 4,
  frStdin = 5,
  frStdout = 6,
  frStderr = 7,
  frData = 8,
  frGetValues = 9,
  frGetValuesResult = 10,
  frUnknownType = 11,
};

enum TFCGIRole : std::uint16_t { fcResponder = 1, fcAuthorizer = 2, fcFilter = 3 };

enum TFCGIProtocolStatus : std::uint8_t {
  fpRequestComplete = 0,
  fpCantMpxConn = 1,
  fpOverloaded = 2,
  fpUnknownRole = 3,
};

inline constexpr std::uint8_t kFCGIVersion = 1;
inline constexpr std::uint8_t kFCGIKeepConn = 1;  // the flag of a BEGIN_REQUEST body
inline constexpr std::size_t kFCGIHeaderSize = 8;
inline constexpr std::size_t kFCGIMaxContent = 65535;

struct TFCGIHeader {
  std::uint8_t Version = 0;
  std::uint8_t Type = 0;
  std::uint16_t RequestId = 0;
  std::uint16_t ContentLength = 0;
  std::uint8_t PaddingLength = 0;

  std::size_t RecordSize() const { return kFCGIHeaderSize + ContentLength + PaddingLength; }
};

// Reads the header at the start of `bytes`, which must hold at least kFCGIHeaderSize bytes.
inline TFCGIHeader ParseHeader(ByteView bytes) {
  const auto* at = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return {at[0], at[1], static_cast<std::uint16_t>(at[2] << 8 | at[3]),
          static_cast<std::uint16_t>(at[4] << 8 | at[5]), at[6]};
}

// Appends one record of `type` for request `id`; `content` must be at most kFCGIMaxContent bytes.
void AppendRecord(ByteString& out, TFCGIRecordType type, std::uint16_t id, ByteView content);
// Appends as much of `content` as fits to the record that begins at `record` and ends `out`, and
// returns what did not fit.
ByteView ExtendRecord(ByteString& out, std::size_t record, ByteView content);
// Appends `content` as records of `type`, as many as its length needs, and none when it is empty;
// returns where the last of them begins.
std::size_t AppendStream(ByteString& out, TFCGIRecordType type, std::uint16_t id, ByteView content);
void AppendEndRequest(ByteString& out, std::uint16_t id, TFCGIProtocolStatus status);
void AppendPair(ByteString& out, ByteView name, ByteView value);

// Calls `pair(name, value)` for each name-value pair in `bytes`, in order. Returns false, having
// called it only for the pairs before, when a length runs past the end of `bytes`.
template <class Pair>
bool DecodePairs(ByteView bytes, Pair&& pair) {
  const auto* at = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* const end = at + bytes.size();
  // A length is one byte below 128, else four with the top bit set (section 3.4).
  const auto length = [&](std::size_t& value) {
    if (at == end) return false;
    if (*at < 0x80) {
      value = *at++;
      return true;
    }
    if (end - at < 4) return false;
    value = static_cast<std::size_t>(at[0] & 0x7F) << 24 | static_cast<std::size_t>(at[1]) << 16 |
            static_cast<std::size_t>(at[2]) << 8 | at[3];
    at += 4;
    return true;
  };
  while (at != end) {
    std::size_t nameLength = 0;
    std::size_t valueLength = 0;
    const auto left = static_cast<std::size_t>(end - at);
    if (left >= 2 && (at[0] | at[1]) < 0x80) {
      // The usual pair: both lengths one byte, so that their sum cannot wrap around.
      nameLength = at[0];
      valueLength = at[1];
      at += 2;
      if (nameLength + valueLength > left - 2) return false;
    } else {
      if (!length(nameLength) || !length(valueLength)) return false;
      // Compared with what is left, never summed: two lengths near 2^31 must not wrap around.
      const auto rest = static_cast<std::size_t>(end - at);
      if (nameLength > rest || valueLength > rest - nameLength) return false;
    }
    const auto* name = reinterpret_cast<const char*>(at);
    pair(ByteView(name, nameLength), ByteView(name + nameLength, valueLength));
    at += nameLength + valueLength;
  }
  return true;
}

// A request variable that an exchange reads, and the value it has when the request lacks it.
struct TNotedVariable {
  const char* Name;
  std::optional<ByteView> Fallback;
};

// The variables `names` name, none with a fallback.
template <std::size_t N>
constexpr std::array<TNotedVariable, N> WithoutFallback(const std::array<const char*, N>& names) {
  std::array<TNotedVariable, N> variables{};
  for (std::size_t i = 0; i < N; ++i) variables[i].Name = names[i];
  return variables;
}

// A request's pairs, decoded once. The variables named when it is made are located while the
// pairs are decoded, so that reading one of them is no search and a missing one costs no scan;
// any other name is searched for in the pairs' bytes. Where a name comes twice, its first pair
// counts. It holds views of the bytes it decoded, which must outlive them; what it holds of its
// own is fixed, whatever the number of pairs.
class TFCGIPairs {
 public:
  static constexpr std::size_t kNotedMost = 8;

  // At most kNotedMost variables, each name 1 to 63 bytes long; they must outlive the index.
  explicit TFCGIPairs(std::span<const TNotedVariable> noted);

  // Takes the pairs of `bytes` in place of those held. False when a length runs past the end of
  // `bytes`; what is held then is of no use until the next Decode or Clear.
  bool Decode(ByteView bytes);
  void Clear();

  // The value of the first pair named `name`, or a noted variable's fallback; nothing when there
  // is neither.
  std::optional<ByteView> Find(const char* name) const {
    // Known by address first: the records and the module ask by the very names they noted.
    for (std::size_t i = 0; i < noted_.size(); ++i) {
      if (noted_[i].Name == name) return Noted(i);
    }
    return Search(name);
  }

 private:
  std::optional<ByteView> Noted(std::size_t i) const {
    return (found_ >> i & 1U) != 0 ? std::optional(values_[i]) : noted_[i].Fallback;
  }
  std::optional<ByteView> Search(const char* name) const;
  void Note(ByteView name, ByteView value);
  // A hash of a name of 1 to 63 bytes, from its length and its last byte, into 0 to 63.
  static unsigned Key(ByteView name) {
    return static_cast<unsigned>(name.size() * 7 + static_cast<std::uint8_t>(name.back())) & 63U;
  }

  std::span<const TNotedVariable> noted_;
  // The keys of the noted names, one bit each, and for each length the noted names of that
  // length, one bit each: most pairs are passed over at the first test.
  std::uint64_t notedKeys_ = 0;
  std::array<std::uint8_t, 64> notedOfLength_{};
  ByteView bytes_;
  std::array<ByteView, kNotedMost> values_;
  unsigned found_ = 0;  // one bit for each noted variable found in the pairs
};
