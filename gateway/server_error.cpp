#include "gateway/server_error.h"

#include <algorithm>
#include <string>

#include "gateway/output.h"

namespace {

// A message may come from anywhere; in the status line a control byte could end the header block
// early and let the message forge headers or a body of its own.
ByteString StatusLineSafe(ByteView text) {
  ByteString safe(text);
  std::ranges::replace_if(
      safe, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
  return safe;
}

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

void WriteServerError(TSystem& system, ByteView className, ByteView message) {
  const ByteString body =
      "<html><title>Internal Server Error 500</title>\r\n"
      "<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: " +
      HtmlEscaped(className) +
      "<br>\r\n"
      "Message: " +
      HtmlEscaped(message) + "<br></html>\r\n";
  const ByteString header =
      "Status: 500 " + StatusLineSafe(message) +
      "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nContent:\r\n\r\n";
  WriteAll(system, header);
  WriteAll(system, body);
}
