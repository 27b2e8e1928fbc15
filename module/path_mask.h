#pragma once

#include "web/bytes.h"

// Matches a whole path against a mask. In the mask, "*" stands for any run of bytes (the empty
// run too), "?" for one byte, and "[...]" for one byte of a set of bytes and ranges "a-z", negated
// by a "!" right after the "["; every other byte stands for itself. ASCII letters compare without
// regard to case, every other byte exactly.
//
// Malformed masks have one rule each, so that no mask can fail:
// - A "[" with no "]" after it is an ordinary byte.
// - A set ends at the first "]" after its "[" (or "[!"): "[]" matches nothing, "[!]" any byte.
// - A "-" first or last in a set is an ordinary member; a range whose ends are reversed, such as
//   "z-a", matches nothing.
//
// Time is bounded by the product of the two lengths, whatever the number of "*".
bool MatchesMask(ByteView path, ByteView mask);
