#pragma once

#include <memory>
#include <vector>

#include "module/content_producer.h"
#include "module/path_mask.h"
#include "web/bytes.h"
#include "web/method_event.h"
#include "web/method_type.h"

// One entry of a module's action table.
class TWebActionItem : public TEventSource {
 public:
  bool Default = false;
  bool Enabled = true;
  TMethodType MethodType = mtAny;
  ByteString Name;
  TPathMask PathInfo;
  TCustomContentProducer* Producer = nullptr;  // not owned
  THTTPMethodEvent OnAction;
};

// The action table, in dispatch order. Items keep their addresses for the table's life.
class TWebActionItems {
 public:
  // Appends an item with the defaults above and the given name, and returns it. Throws
  // EWebModuleError when the name is already in the table, ignoring ASCII letter case; the table
  // is then unchanged.
  TWebActionItem& Add(ByteView name);

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<TWebActionItem>> items_;
};
