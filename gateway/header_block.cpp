/*
 * Builds the header lines of a CGI answer in one string.
 */
#include "gateway/header_block.h"

#include <charconv>
#include <iterator>

namespace {

void AppendDecimal(ByteString& out, long value) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  // to_chars writes no terminating zero, so `result.ptr` marks the end.
  out.append(digits, result.ptr);
}

}  // namespace

ByteString HeaderBlock(long statusCode, ByteView reasonPhrase, ByteView contentType,
                       std::optional<long> contentLength) {
  ByteString block;
  // The fixed text takes 57 characters, which leaves 39 for the two numbers: with a three-digit
  // status the block never outgrows this.
  block.reserve(96 + reasonPhrase.size() + contentType.size());
  block.append("Status: ");
  AppendDecimal(block, statusCode);
  block.append(" ").append(reasonPhrase).append("\r\n");
  if (!contentType.empty()) block.append("Content-Type: ").append(contentType).append("\r\n");
  if (contentLength) {
    block.append("Content-Length: ");
    AppendDecimal(block, *contentLength);
    block.append("\r\n");
  }
  block.append("Content:\r\n\r\n");
  return block;
}
