#include "gateway/server_error.h"

#include "gateway/exchange_io.h"
#include "gateway/header_block.h"
#include "web/line_safe.h"

namespace {

ByteString HtmlEscaped(ByteView text) {
  ByteString escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped.append("&amp;");
        break;
      case '<':
        escaped.append("&lt;");
        break;
      case '>':
        escaped.append("&gt;");
        break;
      case '"':
        escaped.append("&quot;");
        break;
      case '\'':
        escaped.append("&#39;");
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace

void WriteServerError(TExchange& system, ByteView className, ByteView message) {
  const ByteString body =
      "<html><title>Internal Server Error 500</title>\r\n"
      "<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: " +
      HtmlEscaped(className) +
      "<br>\r\n"
      "Message: " +
      HtmlEscaped(message) + "<br></html>\r\n";
  // A message may come from anywhere; in the status line a control byte could end the header
  // block early and let the message forge headers or a body of its own.
  THeaderBlock block;
  WriteAll(system, block.For(500, LineSafe(message), "text/html", static_cast<long>(body.size())));
  WriteAll(system, body);
}
