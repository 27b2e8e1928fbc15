#include "app/failure_line.h"

#include <cstdio>

ByteString FormatFailureLine(ByteView className, ByteView moduleName, std::uintptr_t offset,
                             ByteView message) {
  char address[16];
  std::snprintf(address, sizeof address, "%08X", static_cast<unsigned>(offset & 0xFFFFFFFFU));
  ByteString line = "Exception ";
  line.append(className).append(" in module ").append(moduleName).append(" at ");
  line.append(address).append(".\n").append(message);
  if (!message.empty() && message.back() != '.') line.append(".");
  if (line.size() > kFailureLineLimit) line.resize(kFailureLineLimit);
  return line;
}
