/*
 * Builds the failure text by appending its parts in order, with the length limit applied last.
 */
#include "app/failure_line.h"

ByteString FormatFailureLine(ByteView className, ByteView moduleName, std::uintptr_t offset,
                             ByteView message) {
  constexpr ByteView kHexDigits = "0123456789ABCDEF";
  char address[8];
  // Fills from the right, lowest four bits first: 0x1A2B gives 00001A2B, and bits above the low 32
  // are dropped.
  for (std::size_t digit = 0; digit < sizeof address; ++digit) {
    address[sizeof address - 1 - digit] = kHexDigits[(offset >> (4 * digit)) & 0xFU];
  }
  ByteString line = "Exception ";
  line.append(className).append(" in module ").append(moduleName).append(" at ");
  line.append(address, sizeof address).append(".\n").append(message);
  if (!message.empty() && message.back() != '.') line.append(".");
  // Cutting after the period is added means an overlong message can lose it.
  if (line.size() > kFailureLineLimit) line.resize(kFailureLineLimit);
  return line;
}
