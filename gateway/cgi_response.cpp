/*
 * Turns the response's fields into header and body writes, in that order.
 */
#include "gateway/cgi_response.h"

#include <optional>

#include "gateway/exchange_io.h"

void TCGIResponse::Send() {
  if (!Request().ServerProtocol().empty()) {
    // Both fall back together: 404 with an empty phrase goes out as 200 OK.
    const bool given = !ReasonPhrase.empty() && StatusCode > 0;
    WriteAll(
        exchange_,
        block_.For(given ? StatusCode : 200, given ? ByteView(ReasonPhrase) : "OK", ContentType,
                   Content().empty() ? std::nullopt : std::optional<long>(ContentLength)));
  }
  WriteAll(exchange_, Content());
  Sent = true;
}
