#include "module/path_mask.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "web/ascii.h"

namespace {

// One mask element that matches exactly one byte: a literal, "?" or a set.
struct Element {
  ByteView text;  // the literal byte, "?", or the whole "[...]"
  bool Matches(char byte) const;
};

// Ranges compare bytes as numbers from 0 to 255, so that "[\x80-\xFF]" holds the high bytes.
bool InRange(char byte, unsigned char low, unsigned char high) {
  const auto value = static_cast<unsigned char>(byte);
  return low <= value && value <= high;
}

// A letter is in the set when either of its cases is: "[A-Z]" holds every ASCII letter.
bool SetContains(ByteView members, char byte) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto low = static_cast<unsigned char>(members[i]);
    auto high = low;
    if (i + 2 < members.size() && members[i + 1] == '-') {
      high = static_cast<unsigned char>(members[i + 2]);
      i += 2;
    }
    if (InRange(ToAsciiLower(byte), low, high) || InRange(ToAsciiUpper(byte), low, high)) {
      return true;
    }
  }
  return false;
}

bool Element::Matches(char byte) const {
  if (text == "?") return true;
  if (text.size() == 1) return ToAsciiLower(text[0]) == ToAsciiLower(byte);
  ByteView members = text.substr(1, text.size() - 2);
  const bool negated = !members.empty() && members.front() == '!';
  if (negated) members.remove_prefix(1);
  return SetContains(members, byte) != negated;
}

// The element that starts at mask[at], never "*". A "[" past the mask's last "]" is unclosed;
// knowing that up front keeps a mask full of them from costing a scan to its end at every byte.
Element ElementAt(ByteView mask, std::size_t at, std::size_t lastClose) {
  if (mask[at] == '[' && lastClose != ByteView::npos && at < lastClose) {
    std::size_t close = at + 1;
    if (close < mask.size() && mask[close] == '!') ++close;
    close = mask.find(']', close);
    if (close != ByteView::npos) return {mask.substr(at, close - at + 1)};
  }
  return {mask.substr(at, 1)};
}

}  // namespace

bool MatchesMask(ByteView path, ByteView mask) {
  // Greedy matching with one backtrack point: the most recent "*". Every other element consumes
  // exactly one byte, so retrying from the last "*" alone is enough, and earlier stars never need
  // to be revisited.
  std::size_t p = 0;
  std::size_t m = 0;
  std::size_t starMask = ByteView::npos;
  std::size_t starPath = 0;
  const std::size_t lastClose = mask.rfind(']');
  while (p < path.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starMask = ++m;
      starPath = p;
      continue;
    }
    if (m < mask.size()) {
      const Element element = ElementAt(mask, m, lastClose);
      if (element.Matches(path[p])) {
        m += element.text.size();
        ++p;
        continue;
      }
    }
    if (starMask == ByteView::npos) return false;
    m = starMask;
    p = ++starPath;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

TPathMask& TPathMask::operator=(ByteString mask) {
  mask_ = std::move(mask);
  plain_ = std::ranges::none_of(mask_, [](char c) { return c == '*' || c == '?' || c == '['; });
  return *this;
}

bool TPathMask::Matches(ByteView path) const {
  return plain_ ? EqualsIgnoringAsciiCase(path, mask_) : MatchesMask(path, mask_);
}
