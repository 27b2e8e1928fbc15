/*
 * Builds the CGI header text once and hands out a view of it for as long as the four fields
 * repeat. A call that differs in one of them rewrites the same buffer, so a view from an earlier
 * call must not be kept.
 */
#include "gateway/header_block.h"

#include <charconv>
#include <iterator>

namespace {

void AppendDecimal(ByteString& out, long value) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr);
}

}  // namespace

ByteView THeaderBlock::For(long statusCode, ByteView reasonPhrase, ByteView contentType,
                           std::optional<long> contentLength) {
  if (built_ && statusCode == statusCode_ && contentLength == contentLength_ &&
      reasonPhrase == reasonPhrase_ && contentType == contentType_) {
    return block_;
  }
  // Whatever fails on the way leaves no block that could pass for these fields.
  built_ = false;
  block_.clear();
  // With a three-digit status, the fixed text and a length of up to 20 characters take at most 80
  // bytes, so 96 leaves room.
  block_.reserve(96 + reasonPhrase.size() + contentType.size());
  block_.append("Status: ");
  AppendDecimal(block_, statusCode);
  block_.append(" ").append(reasonPhrase).append("\r\n");
  if (!contentType.empty()) block_.append("Content-Type: ").append(contentType).append("\r\n");
  if (contentLength) {
    block_.append("Content-Length: ");
    AppendDecimal(block_, *contentLength);
    block_.append("\r\n");
  }
  block_.append("Content:\r\n\r\n");
  statusCode_ = statusCode;
  reasonPhrase_ = reasonPhrase;
  contentType_ = contentType;
  contentLength_ = contentLength;
  built_ = true;
  return block_;
}
