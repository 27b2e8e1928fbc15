#pragma once

#include <optional>

#include "web/bytes.h"

// The header block that opens a CGI answer: "Status: <code> <phrase>", a Content-Type line when
// `contentType` is not empty, a Content-Length line when `contentLength` is given, then the
// closing "Content:" line and the empty line, each line ended by CR LF.
ByteString HeaderBlock(long statusCode, ByteView reasonPhrase, ByteView contentType,
                       std::optional<long> contentLength);
