#pragma once

#include <cstdint>

#include "web/bytes.h"

// The text, at most kFailureLineLimit bytes, that reports a failure outside the request cycle:
// "Exception <class> in module <file> at <8 hex digits>.\n<message>", with a closing "." unless
// the message is empty or already ends in one.
inline constexpr std::size_t kFailureLineLimit = 1023;  // what the line's buffer always held
ByteString FormatFailureLine(ByteView className, ByteView moduleName, std::uintptr_t offset,
                             ByteView message);
