// The page producer on any template: it never fails, never grows the text without a handler, and
// copies a text in which no "<" begins a tag or is followed by blanks byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "module/page_producer.h"

namespace {

bool NeedsRewriting(const std::string& text) {
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    if (at + 1 < text.size() && (text[at + 1] == '#' || (text[at + 1] >= 1 && text[at + 1] <= ' ')))
      return true;
  }
  return false;
}

}  // namespace

// Input: one byte choosing whether a handler is attached, then the template's lines, split at LF.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const bool withHandler = (data[0] & 1) != 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  TPageProducer producer;
  std::string templateText;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\n', start);
    producer.HTMLDoc.push_back(input.substr(start, end - start));
    templateText += producer.HTMLDoc.back() + "\r\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (withHandler) {
    producer.OnHTMLTag = [](TEventSource&, ByteView name, const std::vector<ByteString>& params,
                            ByteString& replace) {
      replace = "[" + ByteString(name) + ":" + std::to_string(params.size()) + "]";
    };
  }
  const ByteString output = producer.Content();
  if (!withHandler && output.size() > templateText.size()) std::abort();
  if (!NeedsRewriting(templateText) && output != templateText) std::abort();
  return 0;
}
