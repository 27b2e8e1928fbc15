// The path mask matcher against a deliberately simple recursive matcher, on short inputs.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "module/path_mask.h"

namespace {

bool SameLetter(unsigned char a, unsigned char b) {
  return a == b || (a < 128 && b < 128 && std::isalpha(a) && std::tolower(a) == std::tolower(b));
}

// Does the element at the start of `mask` (never "*") match `byte`? Sets its length.
bool ElementMatches(std::string_view mask, unsigned char byte, std::size_t& length) {
  length = 1;
  if (mask[0] == '?') return true;
  if (mask[0] == '[') {
    const std::size_t start = mask.size() > 1 && mask[1] == '!' ? 2 : 1;
    const std::size_t close = mask.find(']', start);
    if (close != std::string_view::npos) {
      length = close + 1;
      const std::string_view members = mask.substr(start, close - start);
      bool found = false;
      for (std::size_t j = 0; j < members.size(); ++j) {
        unsigned char low = static_cast<unsigned char>(members[j]);
        unsigned char high = low;
        if (j + 2 < members.size() && members[j + 1] == '-') {
          high = static_cast<unsigned char>(members[j + 2]);
          j += 2;
        }
        for (const int candidate : {int{byte}, std::tolower(byte), std::toupper(byte)}) {
          if (byte < 128 || candidate == byte) {
            found = found || (low <= candidate && candidate <= high);
          }
        }
      }
      return found != (start == 2);
    }
  }
  return SameLetter(static_cast<unsigned char>(mask[0]), byte);
}

bool Reference(std::string_view mask, std::string_view path) {
  if (mask.empty()) return path.empty();
  if (mask[0] == '*') {
    return Reference(mask.substr(1), path) || (!path.empty() && Reference(mask, path.substr(1)));
  }
  if (path.empty()) return false;
  std::size_t length = 0;
  return ElementMatches(mask, static_cast<unsigned char>(path[0]), length) &&
         Reference(mask.substr(length), path.substr(1));
}

}  // namespace

// Input: the mask, a NUL byte, the path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return -1;
  const std::string_view mask = input.substr(0, split);
  const std::string_view path = input.substr(split + 1);
  // The reference is exponential in the number of "*": keep it short.
  if (mask.size() > 10 || path.size() > 14) return -1;
  if (MatchesMask(path, mask) != Reference(mask, path)) std::abort();
  return 0;
}
