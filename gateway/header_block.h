#pragma once

#include <optional>

#include "web/bytes.h"

// The header block that opens a CGI answer: "Status: <code> <phrase>", a Content-Type line when
// `contentType` is not empty, a Content-Length line when `contentLength` is given, then the
// closing "Content:" line and the empty line, each line ended by CR LF. Kept from one answer to
// the next: answers alike in these four fields, as a responder's are, share one block, built once.
class THeaderBlock {
 public:
  // The block for these fields, valid until the next call; built again only when a field differs
  // from the last call's.
  ByteView For(long statusCode, ByteView reasonPhrase, ByteView contentType,
               std::optional<long> contentLength);

 private:
  bool built_ = false;
  long statusCode_ = 0;
  ByteString reasonPhrase_;
  ByteString contentType_;
  std::optional<long> contentLength_;
  ByteString block_;
};
