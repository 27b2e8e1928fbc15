#pragma once

#include <cstdint>
#include <string>

#include "gateway/process/system.h"
#include "web/bytes.h"

// One kind of log line that a peer can cause at will (a refused connection, a violation): at most
// one line every kInterval seconds; what is held back in between is counted and said with the
// next line, or once the interval is over.
class TLogLimit {
 public:
  static constexpr std::uint64_t kInterval = 10;

  explicit TLogLimit(const char* kind) : kind_(kind) {}

  void Write(TSystem& system, std::uint64_t now, ByteView line) {
    if (now < next_) {
      ++held_;
      return;
    }
    system.WriteLog(held_ == 0 ? ByteString(line) : ByteString(line) + HeldText());
    held_ = 0;
    next_ = now + kInterval;
  }

  // Called every second or so: says what was held back once its interval is over.
  void Tick(TSystem& system, std::uint64_t now) {
    if (held_ == 0 || now < next_) return;
    system.WriteLog(HeldText().substr(2));
    held_ = 0;
    next_ = now + kInterval;
  }

 private:
  ByteString HeldText() const {
    return "; " + std::to_string(held_) + " more " + kind_ + " in the last " +
           std::to_string(kInterval) + " s not logged";
  }

  const char* kind_;
  std::uint64_t next_ = 0;
  std::uint64_t held_ = 0;
};
