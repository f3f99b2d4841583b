// An owned file descriptor, closed on destruction. Move-only.
//
// The close goes through `close_with` when one is given (a file-system seam that keeps its own books of
// open descriptors), through close(2) otherwise.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform::io {

class UniqueFd {
 public:
  using Closer = void (*)(void* context, int fd) noexcept;

  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(int fd, Closer close_with, void* context) : fd_(fd), closer_(close_with), context_(context) {}
  UniqueFd(UniqueFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), closer_(other.closer_), context_(other.context_) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
      closer_ = other.closer_;
      context_ = other.context_;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      if (closer_) {
        closer_(context_, fd_);
      } else {
        ::close(fd_);
      }
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
  Closer closer_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace platform::io
