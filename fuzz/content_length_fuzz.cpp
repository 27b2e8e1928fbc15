// Reading a declared body length, against a reference built from regular expressions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "web/content_length.h"

namespace {

// Strips leading spaces only. The result -1 stands for unreadable or out-of-range text, and
// equally for a literal "-1".
std::int64_t Reference(std::string text) {
  text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size()
                                                                 : text.find_first_not_of(' '));
  // Leading zeros stay outside the group, so the length limits below count significant digits
  // only: "00012" leaves "12".
  static const std::regex decimal("([+-]?)0*([0-9]*)");
  static const std::regex hexadecimal("(?:\\$|x|X|0x|0X)0*([0-9a-fA-F]*)");
  std::smatch parts;
  std::int64_t value = 0;
  // The pattern also matches empty text and a bare sign, hence the separate search for a digit.
  if (std::regex_match(text, parts, decimal) &&
      text.find_first_of("0123456789") != std::string::npos) {
    const std::string digits = parts[2];
    // Ten digits hold every 32-bit value and keep stoll from overflowing.
    if (digits.size() > 10) return -1;
    value = digits.empty() ? 0 : std::stoll(digits);
    if (parts[1] == "-") value = -value;
  } else if (std::regex_match(text, parts, hexadecimal) &&
             text.find_first_of("0123456789abcdefABCDEF", text[0] == '0' ? 2 : 1) !=
                 std::string::npos) {
    const std::string digits = parts[1];
    if (digits.size() > 8) return -1;
    value = digits.empty() ? 0 : std::stoll(digits, nullptr, 16);
  } else {
    return -1;
  }
  // Eight hexadecimal digits can still be too large: "$FFFFFFFF" is 4294967295 and gives -1.
  return value < INT32_MIN || value > INT32_MAX ? -1 : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Returning -1 keeps the input out of libFuzzer's corpus.
  if (size > 64) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (ParseContentLength(text) != Reference(text)) std::abort();
  return 0;
}
