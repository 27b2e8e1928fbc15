#pragma once

#include <cstddef>
#include <vector>

// Connections, by their descriptor, in an order of their own, each at most once. Putting one at
// the back, taking one out and finding the front cost the same however many there are; memory
// grows only with the highest descriptor seen.
class TIdList {
 public:
  bool Empty() const { return head_ < 0; }
  std::size_t Size() const { return size_; }
  // The first connection, or -1; the one after `id`, or -1.
  int Front() const { return head_; }
  int Next(int id) const { return links_[static_cast<std::size_t>(id)].next; }
  bool Contains(int id) const {
    return static_cast<std::size_t>(id) < links_.size() && links_[static_cast<std::size_t>(id)].in;
  }

  // Puts `id` at the back, taking it from where it was. Throws std::bad_alloc only for a
  // descriptor higher than any before, and then the list is as it was.
  void PushBack(int id) {
    if (static_cast<std::size_t>(id) >= links_.size())
      links_.resize(static_cast<std::size_t>(id) + 1);
    Remove(id);
    TLink& link = links_[static_cast<std::size_t>(id)];
    link = {tail_, -1, true};
    (tail_ < 0 ? head_ : links_[static_cast<std::size_t>(tail_)].next) = id;
    tail_ = id;
    ++size_;
  }

  void Remove(int id) noexcept {
    if (!Contains(id)) return;
    TLink& link = links_[static_cast<std::size_t>(id)];
    (link.prev < 0 ? head_ : links_[static_cast<std::size_t>(link.prev)].next) = link.next;
    (link.next < 0 ? tail_ : links_[static_cast<std::size_t>(link.next)].prev) = link.prev;
    link = {};
    --size_;
  }

 private:
  struct TLink {
    int prev = -1;
    int next = -1;
    bool in = false;
  };
  std::vector<TLink> links_;
  int head_ = -1;
  int tail_ = -1;
  std::size_t size_ = 0;
};
