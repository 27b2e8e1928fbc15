#include "gateway/cgi_request.h"

#include <algorithm>
#include <array>
#include <utility>

#include "gateway/exchange_io.h"
#include "web/ascii.h"

namespace {

// Reads until `left` bytes have arrived or the input ends, handing each piece to `keep`, and
// never asks for a byte past `left`: under some servers standard input is the client's
// connection itself, and a byte more would belong to the next request.
template <class Keep>
void ReadUpTo(TExchange& exchange, std::size_t& left, Keep keep) {
  std::array<char, 16384> buffer;  // filled by each read before use
  while (left > 0) {
    const std::size_t count = ReadSome(exchange, buffer.data(), std::min(left, buffer.size()));
    if (count == 0) return;
    left -= count;
    keep(ByteView(buffer.data(), count));
  }
}

// Bytes past the bound are read and dropped. When keeping the body fails (out of memory), the
// rest is still read and dropped before the failure goes on to its answer: web servers treat
// input left unread as a broken exchange.
ByteString ReadBody(TExchange& exchange, std::size_t length) {
  ByteString body;
  std::size_t left = length;
  try {
    ReadUpTo(exchange, left, [&](ByteView piece) {
      body.append(piece.substr(0, TCGIRequest::kContentBound - body.size()));
    });
  } catch (...) {
    ReadUpTo(exchange, left, [](ByteView) {});
    throw;
  }
  return body;
}

constexpr ByteView kHeaderPrefix = "HTTP_";

// Compared byte by byte, a name shorter than the prefix stops at its end.
bool HasHeaderPrefix(const char* name) {
  for (std::size_t i = 0; i < kHeaderPrefix.size(); ++i) {
    if (name[i] != kHeaderPrefix[i]) return false;
  }
  return true;
}

}  // namespace

TMethodType ClassifyMethod(ByteView method) {
  static constexpr std::array<std::pair<ByteView, TMethodType>, 4> kMethods{
      {{"GET", mtGet}, {"PUT", mtPut}, {"POST", mtPost}, {"HEAD", mtHead}}};
  for (const auto& [name, type] : kMethods) {
    if (EqualsIgnoringAsciiCase(method, name)) return type;
  }
  return mtAny;
}

TCGIRequest::TCGIRequest(TExchange& exchange) : exchange_(exchange) {
  methodType_ = ClassifyMethod(RequestMethod());
  if (const std::int32_t length = ContentLength(); length > 0) {
    held_ = exchange_.HeldInput(static_cast<std::size_t>(length));
    if (held_ == nullptr) content_ = ReadBody(exchange_, static_cast<std::size_t>(length));
  }
}

ByteView TCGIRequest::GetFieldByName(const char* name) const {
  const ByteView value = exchange_.GetEnv(name);
  if (value.empty() && HasHeaderPrefix(name)) return exchange_.GetEnv(name + kHeaderPrefix.size());
  return value;
}
