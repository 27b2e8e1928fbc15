#include "gateway/header_block.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace {

// A number in decimal, kept beside its digits.
struct TDecimal {
  explicit TDecimal(long value)
      : size(static_cast<std::size_t>(
            std::to_chars(std::begin(digits), std::end(digits), value).ptr - digits)) {}
  ByteView View() const { return {digits, size}; }

  char digits[24];  // filled by the constructor
  std::size_t size;
};

char* Put(char* out, ByteView text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

THeaderBlock::THeaderBlock(long statusCode, ByteView reasonPhrase, ByteView contentType,
                           std::optional<long> contentLength) {
  constexpr ByteView kStatus = "Status: ";
  constexpr ByteView kType = "Content-Type: ";
  constexpr ByteView kLength = "Content-Length: ";
  constexpr ByteView kLineEnd = "\r\n";
  constexpr ByteView kEnd = "Content:\r\n\r\n";
  const TDecimal status(statusCode);
  const TDecimal length(contentLength.value_or(0));
  const std::size_t size =
      kStatus.size() + status.size + 1 + reasonPhrase.size() + kLineEnd.size() +
      (contentType.empty() ? 0 : kType.size() + contentType.size() + kLineEnd.size()) +
      (contentLength ? kLength.size() + length.size + kLineEnd.size() : 0) + kEnd.size();
  char* out = fitted_.data();
  if (size > fitted_.size()) {
    larger_.resize(size);
    out = larger_.data();
  }
  bytes_ = ByteView(out, size);
  out = Put(Put(Put(Put(Put(out, kStatus), status.View()), " "), reasonPhrase), kLineEnd);
  if (!contentType.empty()) out = Put(Put(Put(out, kType), contentType), kLineEnd);
  if (contentLength) out = Put(Put(Put(out, kLength), length.View()), kLineEnd);
  Put(out, kEnd);
}
