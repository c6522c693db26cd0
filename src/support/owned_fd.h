// A file descriptor owned by one value: closed exactly once, by the destructor of its last owner.
// Move-only; a function that takes an OwnedFd by value takes over closing it. A descriptor that
// must be closed by other means than close(2) (a device node behind the driver's platform seam)
// is held in a BasicOwnedFd with its own closer.
#pragma once

#include <unistd.h>

#include <utility>

namespace kiv_support {

struct CloseFd {
  void operator()(int fd) const { ::close(fd); }
};

template <class Close>
class BasicOwnedFd {
 public:
  BasicOwnedFd() = default;
  explicit BasicOwnedFd(int fd, Close close = Close()) : fd_(fd), close_(std::move(close)) {}
  ~BasicOwnedFd() { reset(); }

  BasicOwnedFd(BasicOwnedFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), close_(std::move(other.close_)) {}
  BasicOwnedFd& operator=(BasicOwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      close_ = std::move(other.close_);
    }
    return *this;
  }
  BasicOwnedFd(const BasicOwnedFd&) = delete;
  BasicOwnedFd& operator=(const BasicOwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor now (errors from close are not reported: the descriptor is gone).
  void reset() {
    if (fd_ >= 0) close_(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  Close close_{};
};

using OwnedFd = BasicOwnedFd<CloseFd>;

}  // namespace kiv_support
