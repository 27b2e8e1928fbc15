#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "web/bytes.h"

// Bytes that are made once and then only read, passed from holder to holder without a copy: a
// text literal, referred to where it stands, or bytes that every copy of this owns jointly, so
// that a producer's content can be kept and handed to response after response. Nothing can change
// the bytes once made.
class TSharedBytes {
 public:
  TSharedBytes() = default;
  // Only a literal, which lives as long as the program, takes this way: the argument must be a
  // constant expression.
  // Both conversions are implicit, so that a field of this type is set as a string field is.
  template <std::size_t N>
  // cppcheck-suppress noExplicitConstructor
  consteval TSharedBytes(const char (&literal)[N]) : view_(literal, N - 1) {}
  // Any other bytes are moved into storage of their own, made once for this and its copies.
  // cppcheck-suppress noExplicitConstructor
  TSharedBytes(ByteString bytes)
      : owner_(std::make_shared<const ByteString>(std::move(bytes))), view_(*owner_) {}

  operator ByteView() const { return view_; }
  // A copy of the bytes, for a holder that needs a string of its own.
  operator ByteString() const { return ByteString(view_); }
  bool empty() const { return view_.empty(); }
  std::size_t size() const { return view_.size(); }

  friend bool operator==(const TSharedBytes& a, ByteView b) { return a.view_ == b; }

 private:
  std::shared_ptr<const ByteString> owner_;
  ByteView view_;
};
