#include "gateway/fcgi/admission.h"

#include <algorithm>

bool TFCGIAdmission::Listed(std::optional<std::uint32_t> address) const {
  if (!webServers_) return true;
  return address && std::ranges::find(*webServers_, *address) != webServers_->end();
}

void TFCGIAdmission::Opened(int id, std::uint64_t now) {
  const auto at = static_cast<std::size_t>(id);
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

void TFCGIAdmission::Used(int id, bool idle, std::uint64_t now) noexcept {
  since_[static_cast<std::size_t>(id)] = now;
  if (idle) {
    idle_.PushBack(id);  // it is in the list's links already: nothing is allocated
  } else {
    idle_.Remove(id);
  }
}
