#include "module/main_unit/deck.h"

#include <algorithm>

#include "web/ascii.h"
#include "web/ipv4.h"

// The default hosts of the outside services are set when the build is configured and checked
// there by the same rules as below.
#ifndef WAPDECK_MENU_HOST
#error "WAPDECK_MENU_HOST must name the menu service's host"
#endif
#ifndef WAPDECK_HEADLINE_ADDRESS
#error "WAPDECK_HEADLINE_ADDRESS must give the headline service's IPv4 address"
#endif

// The Korean text in KS C 5601, two bytes a syllable, each run beside its readable form.
#define KO_DEMO "\xB5\xA5\xB8\xF0"                           // 데모
#define KO_DOMESTIC_NEWS "\xB1\xB9\xB3\xBB\xB4\xBA\xBD\xBA"  // 국내뉴스
#define KO_ENTERTAINMENT "\xBF\xAC\xBF\xB9"                  // 연예
#define KO_SPORTS "\xBD\xBA\xC6\xF7\xC3\xF7"                 // 스포츠
#define KO_HEADLINES "\xC7\xEC\xB5\xE5\xB6\xF3\xC0\xCE"      // 헤드라인
#define KO_WHAT_IS "\xB6\xF5"                                // 란
// 진정한 의미의 RAD 툴이며, 지금까지 나온 툴 중 최고의 성능을 자랑하는 툴!!!
#define KO_CLAIM                                         \
  "\xC1\xF8\xC1\xA4\xC7\xD1"          /* 진정한 */    \
  " \xC0\xC7\xB9\xCC\xC0\xC7"         /* 의미의 */    \
  " RAD \xC5\xF8\xC0\xCC\xB8\xE7,"    /* 툴이며 */    \
  " \xC1\xF6\xB1\xDD\xB1\xEE\xC1\xF6" /* 지금까지 */ \
  " \xB3\xAA\xBF\xC2"                 /* 나온 */       \
  " \xC5\xF8"                         /* 툴 */          \
  " \xC1\xDF"                         /* 중 */          \
  " \xC3\xD6\xB0\xED\xC0\xC7"         /* 최고의 */    \
  " \xBC\xBA\xB4\xC9\xC0\xBB"         /* 성능을 */    \
  " \xC0\xDA\xB6\xFB\xC7\xCF\xB4\xC2" /* 자랑하는 */ \
  " \xC5\xF8!!!"                      /* 툴 */

const ByteView kDefaultMenuHost = WAPDECK_MENU_HOST;
const ByteView kDefaultHeadlineAddress = WAPDECK_HEADLINE_ADDRESS;

namespace {

bool IsLabel(ByteView label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::ranges::all_of(label, [](char c) { return IsAsciiAlphanumeric(c) || c == '-'; });
}

// Splits `text` at every dot and checks each part.
template <typename Check>
bool DottedPartsPass(ByteView text, Check check) {
  for (std::size_t at = 0;;) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    if (!check(text.substr(at, dot - at))) return false;
    if (dot == text.size()) return true;
    at = dot + 1;
  }
}

ByteString Option(ByteView host, ByteView path, ByteView label) {
  constexpr ByteView kStart = "        <option  onpick=\"http://";
  constexpr ByteView kMiddle = "\">";
  constexpr ByteView kEnd = "</option>";
  ByteString line;
  line.reserve(kStart.size() + host.size() + path.size() + kMiddle.size() + label.size() +
               kEnd.size());
  line.append(kStart).append(host).append(path).append(kMiddle).append(label).append(kEnd);
  return line;
}

}  // namespace

bool IsMenuHost(ByteView host) { return host.size() <= 253 && DottedPartsPass(host, IsLabel); }

bool IsHeadlineAddress(ByteView address) { return ParseIPv4(address).has_value(); }

std::array<ByteString, 23> DeckLines(ByteView menuHost, ByteView headlineAddress) {
  return {
      R"(<?xml version="1.0" encoding="ks_c_5601-1987"?> )",
      R"(<!DOCTYPE wml PUBLIC "-//WAPFORUM//DTD WML 1.1//EN" )",
      R"(    "http://www.wapforum.org/DTD/wml_1.1.xml"> )",
      "",
      "<wml>",
      R"(<card  title="WAP-WML Demo">)",
      R"(<p mode="nowrap">)",
      "   WAP-WML Quorbel " KO_DEMO,
      "  <select>",
      Option(menuHost, "/menu.cgi?menu=news", KO_DOMESTIC_NEWS),
      Option(menuHost, "/menu.cgi?menu=enter", KO_ENTERTAINMENT),
      Option(menuHost, "/menu.cgi?menu=sport", KO_SPORTS),
      Option(headlineAddress, "/up/sections/us/index.hdml", "US " KO_HEADLINES),
      "        <option  onpick=\"#bcb\">Quorbel5" KO_WHAT_IS "?</option>",
      "   </select>",
      " </p>",
      "</card>",
      R"(<card  id="bcb">)",
      " <p>",
      "    " KO_CLAIM,
      " </p>",
      "</card>",
      "</wml>",
  };
}
