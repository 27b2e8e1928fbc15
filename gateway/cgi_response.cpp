#include "gateway/cgi_response.h"

#include <charconv>

#include "gateway/exchange_io.h"

namespace {

void AppendDecimal(ByteString& out, long value) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr);
}

}  // namespace

void TCGIResponse::Send() {
  if (!Request().ServerProtocol().empty()) {
    ByteString header;
    header.reserve(96 + ReasonPhrase.size() + ContentType.size());
    header.append("Status: ");
    if (!ReasonPhrase.empty() && StatusCode > 0) {
      AppendDecimal(header, StatusCode);
      header.append(" ").append(ReasonPhrase);
    } else {
      header.append("200 OK");
    }
    header.append("\r\n");
    if (!ContentType.empty()) header.append("Content-Type: ").append(ContentType).append("\r\n");
    if (!Content().empty()) {
      header.append("Content-Length: ");
      AppendDecimal(header, ContentLength);
      header.append("\r\n");
    }
    header.append("Content:\r\n\r\n");
    WriteAll(exchange_, header);
  }
  WriteAll(exchange_, Content());
  Sent = true;
}
