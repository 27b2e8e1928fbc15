#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "web/bytes.h"

// The header block that opens a CGI answer: "Status: <code> <phrase>", a Content-Type line when
// `contentType` is not empty, a Content-Length line when `contentLength` is given, then the
// closing "Content:" line and the empty line, each line ended by CR LF. It is built where it
// stands, in memory of its own when it fits there, as every block of this system does.
class THeaderBlock {
 public:
  THeaderBlock(long statusCode, ByteView reasonPhrase, ByteView contentType,
               std::optional<long> contentLength);
  THeaderBlock(const THeaderBlock&) = delete;
  THeaderBlock& operator=(const THeaderBlock&) = delete;

  ByteView Bytes() const { return bytes_; }

 private:
  std::array<char, 256> fitted_;  // written by the constructor before use
  ByteString larger_;
  ByteView bytes_;
};
