// The seam between the driver client and the kernel: everything the client asks of the device
// node goes through one Platform. The Linux platform is the production path (open, mmap,
// volatile 32-bit loads and stores on the mapped window, ioctl, the monotonic clock, nanosleep);
// the simulated device implements the same interface in software. A call that can fail returns
// its result as a value: what it gave, or the OS error it failed with. errno is read once, where
// the system call is made, so nothing a platform or its caller does afterwards can change which
// error the driver reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/error.h"
#include "support/result.h"

namespace kiv_driver {

template <class T>
using PlatformResult = kiv_support::Result<T, kiv_support::IoError>;

// Size of the configuration window (the configuration BAR) mapped from offset 0 of the node.
inline constexpr size_t kConfigWindowSize = 0x80000;

class Platform {
 public:
  virtual ~Platform() = default;

  // open(path, O_RDWR | O_CLOEXEC): the descriptor.
  virtual PlatformResult<int> open_node(const char* path) = 0;
  virtual void close_node(int fd) = 0;

  // mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0): the base.
  virtual PlatformResult<volatile uint32_t*> map_window(int fd, size_t length) = 0;
  virtual void unmap_window(volatile uint32_t* base, size_t length) = 0;

  // One 32-bit access at a byte offset (a multiple of 4 inside the window) from the base.
  virtual uint32_t load32(volatile uint32_t* base, uint32_t offset) = 0;
  virtual void store32(volatile uint32_t* base, uint32_t offset, uint32_t value) = 0;

  // ioctl(fd, request, argument): the request's non-negative return value.
  virtual PlatformResult<int> ioctl(int fd, unsigned long request, uintptr_t argument) = 0;

  // The monotonic clock, and a sleep between polls.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::microseconds duration) = 0;
};

// The real kernel driver behind a device node.
Platform& linux_platform();

}  // namespace kiv_driver
