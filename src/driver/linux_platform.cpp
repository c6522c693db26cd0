// The production platform: the KIV kernel driver behind a character device.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "driver/platform.h"
#include "support/syscall.h"

namespace kiv_driver {
namespace {

class LinuxPlatform final : public Platform {
 public:
  int open_node(const char* path) override { return ::open(path, O_RDWR | O_CLOEXEC); }

  void close_node(int fd) override { ::close(fd); }

  volatile uint32_t* map_window(int fd, size_t length) override {
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    return static_cast<volatile uint32_t*>(base);
  }

  void unmap_window(volatile uint32_t* base, size_t length) override {
    ::munmap(const_cast<uint32_t*>(base), length);
  }

  uint32_t load32(volatile uint32_t* base, uint32_t offset) override { return base[offset / 4]; }

  void store32(volatile uint32_t* base, uint32_t offset, uint32_t value) override {
    base[offset / 4] = value;
  }

  int ioctl(int fd, unsigned long request, uintptr_t argument) override {
    return ::ioctl(fd, request, argument);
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
