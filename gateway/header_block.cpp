#include "gateway/header_block.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace {

// Writes a header block, or only counts its bytes when `out` is null; returns the count.
std::size_t WriteBlock(char* out, long statusCode, ByteView reasonPhrase, ByteView contentType,
                       std::optional<long> contentLength) {
  std::size_t size = 0;
  const auto put = [&](ByteView text) {
    if (out != nullptr) std::memcpy(out + size, text.data(), text.size());
    size += text.size();
  };
  const auto putDecimal = [&](long value) {
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
    put(ByteView(digits, static_cast<std::size_t>(result.ptr - digits)));
  };
  put("Status: ");
  putDecimal(statusCode);
  put(" ");
  put(reasonPhrase);
  put("\r\n");
  if (!contentType.empty()) {
    put("Content-Type: ");
    put(contentType);
    put("\r\n");
  }
  if (contentLength) {
    put("Content-Length: ");
    putDecimal(*contentLength);
    put("\r\n");
  }
  put("Content:\r\n\r\n");
  return size;
}

}  // namespace

THeaderBlock::THeaderBlock(long statusCode, ByteView reasonPhrase, ByteView contentType,
                           std::optional<long> contentLength) {
  const std::size_t size =
      WriteBlock(nullptr, statusCode, reasonPhrase, contentType, contentLength);
  char* out = fitted_.data();
  if (size > fitted_.size()) {
    larger_.resize(size);
    out = larger_.data();
  }
  WriteBlock(out, statusCode, reasonPhrase, contentType, contentLength);
  bytes_ = ByteView(out, size);
}
