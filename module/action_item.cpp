#include "module/action_item.h"

#include <algorithm>

#include "web/exception.h"

namespace {

bool SameNameIgnoringCase(ByteView a, ByteView b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

TWebActionItem& TWebActionItems::Add(ByteView name) {
  if (std::ranges::any_of(
          items_, [&](const auto& item) { return SameNameIgnoringCase(item->Name, name); })) {
    throw EWebModuleError("Duplicate action name \"" + ByteString(name) + "\"");
  }
  auto& item = *items_.emplace_back(std::make_unique<TWebActionItem>());
  item.Name = name;
  return item;
}
