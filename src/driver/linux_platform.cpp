// The production platform: the KIV kernel driver behind a character device. open and ioctl go
// through KIV_SYSCALL and mmap through map_shared, so each failure is taken from errno at once
// and handed back as a value. The device commands block signals before the node is opened, so
// the retry over EINTR is a guard rather than a path they take.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "driver/platform.h"
#include "support/syscall.h"

namespace kiv_driver {
namespace {

using kiv_support::IoError;

// mmap of a shared, read-write mapping of `fd` from offset 0.
PlatformResult<void*> map_shared(int fd, size_t length) {
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return kiv_support::err(IoError::last_os_error());
  return base;
}

class LinuxPlatform final : public Platform {
 public:
  PlatformResult<int> open_node(const char* path) override {
    return KIV_SYSCALL(::open(path, O_RDWR | O_CLOEXEC));
  }

  void close_node(int fd) override { ::close(fd); }

  PlatformResult<volatile uint32_t*> map_window(int fd, size_t length) override {
    KIV_TRY(void* const base, map_shared(fd, length));
    return static_cast<volatile uint32_t*>(base);
  }

  void unmap_window(volatile uint32_t* base, size_t length) override {
    ::munmap(const_cast<uint32_t*>(base), length);
  }

  uint32_t load32(volatile uint32_t* base, uint32_t offset) override { return base[offset / 4]; }

  void store32(volatile uint32_t* base, uint32_t offset, uint32_t value) override {
    base[offset / 4] = value;
  }

  PlatformResult<int> ioctl(int fd, unsigned long request, uintptr_t argument) override {
    return KIV_SYSCALL(::ioctl(fd, request, argument));
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

  void sleep_for(std::chrono::microseconds duration) override {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(duration.count() / 1000000);
    ts.tv_nsec = static_cast<long>((duration.count() % 1000000) * 1000);
    (void)KIV_SYSCALL(::nanosleep(&ts, &ts));  // the time left is slept after a signal
  }
};

}  // namespace

Platform& linux_platform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace kiv_driver
