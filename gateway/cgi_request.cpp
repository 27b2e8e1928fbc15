#include "gateway/cgi_request.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "web/ascii.h"

namespace {

// Reads until `length` bytes have arrived, the input ends or a read fails, and never asks for a
// byte past `length`: under some servers standard input is the client's connection itself, and a
// byte more would belong to the next request. Bytes past the bound are read and dropped.
ByteString ReadBody(TExchange& system, std::size_t length) {
  ByteString body;
  std::array<char, 16384> buffer;  // filled by each read before use
  while (length > 0) {
    const long got = system.ReadInput(buffer.data(), std::min(length, buffer.size()));
    if (got == -EINTR) continue;
    if (got <= 0) break;
    const auto count = static_cast<std::size_t>(got);
    body.append(buffer.data(), std::min(count, TCGIRequest::kContentBound - body.size()));
    length -= count;
  }
  return body;
}

}  // namespace

TMethodType ClassifyMethod(ByteView method) {
  constexpr std::array<std::pair<ByteView, TMethodType>, 4> kMethods{
      {{"GET", mtGet}, {"PUT", mtPut}, {"POST", mtPost}, {"HEAD", mtHead}}};
  for (const auto& [name, type] : kMethods) {
    if (EqualsIgnoringAsciiCase(method, name)) return type;
  }
  return mtAny;
}

TCGIRequest::TCGIRequest(TExchange& exchange) : exchange_(exchange) {
  methodType_ = ClassifyMethod(RequestMethod());
  if (const std::int32_t length = ContentLength(); length > 0) {
    content_ = ReadBody(exchange_, static_cast<std::size_t>(length));
  }
}

ByteView TCGIRequest::GetFieldByName(const char* name) const {
  const ByteView value = exchange_.GetEnv(name);
  if (value.empty() && ByteView(name).starts_with("HTTP_")) return exchange_.GetEnv(name + 5);
  return value;
}
