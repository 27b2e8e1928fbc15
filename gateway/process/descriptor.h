#pragma once

#include <unistd.h>

#include <utility>

// Owns one descriptor and closes it, once.
class TDescriptor {
 public:
  TDescriptor() = default;
  explicit TDescriptor(int fd) : fd_(fd) {}
  TDescriptor(TDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TDescriptor& operator=(TDescriptor&& other) noexcept {
    // `other` is emptied before Reset runs, so a self-move finds -1 here, closes nothing and puts
    // the descriptor back.
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~TDescriptor() { Reset(); }

  int Get() const { return fd_; }
  // Gives the descriptor up to a new owner; this one then holds none.
  int Release() noexcept { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
