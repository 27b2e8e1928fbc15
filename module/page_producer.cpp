#include "module/page_producer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include "web/ascii.h"
#include "web/exception.h"

namespace {

// NUL is not a blank, and neither is a byte from 0x80 up: as a char it is either negative or above
// ' '.
bool IsBlank(char c) { return c >= 1 && c <= ' '; }
bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool IsNameByte(char c) { return IsNameStart(c) || IsAsciiDigit(c); }

ByteString ReadWholeFile(const ByteString& path) {
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                                &std::fclose);
  if (!file) {
    throw ETemplateFileError("Cannot open file \"" + path + "\": " + std::strerror(errno));
  }
  ByteString text;
  char buffer[16384];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell a whole
  // text from a cut one.
  if (std::ferror(file.get()) != 0) {
    throw ETemplateFileError("Cannot read file \"" + path + "\": " + std::strerror(errno));
  }
  return text;
}

// Splits the parameters of a tag at blanks; a double-quoted run keeps its blanks.
std::vector<ByteString> SplitParams(ByteView params, bool stripQuotes) {
  std::vector<ByteString> result;
  ByteString current;
  bool quoted = false;
  for (const char c : params) {
    if (c == '"') {
      // A quote toggles anywhere in a parameter: with stripQuotes, a="x y" b gives "a=x y" and
      // "b". An unclosed quote holds its blanks to the end, and a stripped "" on its own adds no
      // parameter.
      quoted = !quoted;
      if (stripQuotes) continue;
    } else if (IsBlank(c) && !quoted) {
      if (!current.empty()) result.push_back(std::move(current));
      // A moved-from string has no specified value, so it is cleared before the next parameter
      // starts.
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

}  // namespace

ByteString TPageProducer::TemplateText() const {
  if (!HTMLFile.empty()) return ReadWholeFile(HTMLFile);
  ByteString text;
  text.reserve(std::accumulate(
      HTMLDoc.begin(), HTMLDoc.end(), std::size_t{0},
      [](std::size_t size, const ByteString& line) { return size + line.size() + 2; }));
  for (const ByteString& line : HTMLDoc) text.append(line).append("\r\n");
  return text;
}

// tag is what stands between the "#" and the closing ">".
ByteString TPageProducer::TagReplacement(ByteView tag) {
  ByteString replacement;
  if (!OnHTMLTag) return replacement;
  std::size_t nameEnd = 0;
  while (nameEnd < tag.size() && !IsBlank(tag[nameEnd])) ++nameEnd;
  OnHTMLTag(*this, tag.substr(0, nameEnd), SplitParams(tag.substr(nameEnd), StripParamQuotes),
            replacement);
  return replacement;
}

TSharedBytes TPageProducer::Content() {
  if (!HTMLFile.empty() || OnHTMLTag) return Produce();
  if (kept_.empty() || keptVersion_ != HTMLDoc.Version()) {
    kept_ = Produce();
    keptVersion_ = HTMLDoc.Version();
  }
  return kept_;
}

ByteString TPageProducer::Produce() {
  const ByteString text = TemplateText();
  const ByteView rest(text);
  ByteString out;
  out.reserve(text.size());
  // What is copied goes in runs: only a tag and the blanks after a "<" break one.
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = rest.find('<', at)) != ByteView::npos) {
    std::size_t next = at + 1;
    while (next < rest.size() && IsBlank(rest[next])) ++next;
    if (next < rest.size() && rest[next] == '#') {
      out.append(rest.substr(copied, at - copied));
      // A tag with no closing ">" runs to the end of the text.
      const std::size_t close = std::min(rest.find('>', next), rest.size());
      out.append(TagReplacement(rest.substr(next + 1, close - next - 1)));
      at = copied = std::min(close + 1, rest.size());
      continue;
    }
    // Not a tag: the "<" keeps the token after it, and the blanks between the two are dropped.
    if (next > at + 1) {
      out.append(rest.substr(copied, at + 1 - copied));
      copied = next;
    }
    // The token is a name, or else one byte, which begins nothing even when it is a "<".
    at = next;
    if (at < rest.size() && IsNameStart(rest[at++])) {
      while (at < rest.size() && IsNameByte(rest[at])) ++at;
    }
  }
  out.append(rest.substr(copied));
  return out;
}
