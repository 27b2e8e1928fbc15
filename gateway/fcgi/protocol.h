#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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
TFCGIHeader ParseHeader(ByteView bytes);

// Appends one record of `type` for request `id`; `content` must be at most kFCGIMaxContent bytes.
void AppendRecord(ByteString& out, TFCGIRecordType type, std::uint16_t id, ByteView content);
// Appends `content` as records of `type`, as many as its length needs, and none when it is empty.
void AppendStream(ByteString& out, TFCGIRecordType type, std::uint16_t id, ByteView content);
void AppendEndRequest(ByteString& out, std::uint16_t id, TFCGIProtocolStatus status);
void AppendPair(ByteString& out, ByteView name, ByteView value);

// Calls `pair` for each name-value pair in `bytes`, in order. Returns false, having called it only
// for the pairs before, when a length runs past the end of `bytes`.
bool DecodePairs(ByteView bytes, const std::function<void(ByteView name, ByteView value)>& pair);
