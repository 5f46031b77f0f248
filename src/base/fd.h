#pragma once
// Descriptors the application opens: owned by one value that closes them.

#include <string_view>
#include <utility>

#include "base/result.h"

namespace velmora {

// Closes its descriptor when it goes, unless release() handed it on. Moves,
// never copies; -1 holds nothing.
struct OwnedFd {
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, through interruptions and short writes; the error is the
// system's text.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

}  // namespace velmora
