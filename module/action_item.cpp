/*
 * Appends named actions to a module's table, refusing duplicates.
 */
#include "module/action_item.h"

#include <algorithm>

#include "web/ascii.h"
#include "web/exception.h"

TWebActionItem& TWebActionItems::Add(ByteView name) {
  if (std::ranges::any_of(
          items_, [&](const auto& item) { return EqualsIgnoringAsciiCase(item->Name, name); })) {
    throw EWebModuleError("Duplicate action name \"" + ByteString(name) + "\"");
  }
  // Each item has its own heap allocation, so returned references survive the vector's growth.
  auto& item = *items_.emplace_back(std::make_unique<TWebActionItem>());
  item.Name = name;
  return item;
}
