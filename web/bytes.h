#pragma once

#include <string>
#include <string_view>

// Every text of the system is a run of 8-bit bytes that passes through unchanged: no character
// set conversion and no line-end translation. std::string never interprets its contents.
using ByteString = std::string;
using ByteView = std::string_view;
