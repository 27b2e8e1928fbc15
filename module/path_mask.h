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

// A path mask as an action item holds it, read once when it is set: a mask without a special
// byte, as a plain path is, is matched by comparing it whole.
class TPathMask {
 public:
  TPathMask& operator=(ByteString mask);

  bool Matches(ByteView path) const;

  operator ByteView() const { return mask_; }
  friend bool operator==(const TPathMask& a, ByteView b) { return a.mask_ == b; }

 private:
  ByteString mask_;
  bool plain_ = true;
};
