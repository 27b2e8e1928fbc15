/*
 * Judges new peers, and keeps the open count and idle order that the next verdict reads.
 */
#include "gateway/fcgi/admission.h"

#include <algorithm>

TFCGIAdmission::TVerdict TFCGIAdmission::Decide(std::optional<std::uint32_t> address) const {
  const bool listed =
      !webServers_ || (address && std::ranges::find(*webServers_, *address) != webServers_->end());
  if (!listed) return {false, -1};
  return {true, open_ < bound_ ? -1 : idle_.Front()};
}

void TFCGIAdmission::Opened(int id, std::uint64_t now) {
  const auto at = static_cast<std::size_t>(id);
  // Growth that may throw comes before the count, so a failed call leaves open_ as it was.
  if (at >= since_.size()) since_.resize(at + 1);
  idle_.PushBack(id);
  since_[at] = now;
  ++open_;
  mostOpen_ = std::max(mostOpen_, open_);
}

void TFCGIAdmission::Closed(int id) noexcept {
  idle_.Remove(id);
  --open_;
}
