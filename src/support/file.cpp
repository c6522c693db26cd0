#include "support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kiv_support {
namespace {

// Closes the descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::vector<uint8_t>, IoError> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(IoError::last_os_error());
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(IoError::last_os_error());
  std::vector<uint8_t> bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  while (true) {
    if (bytes.size() - used < 4096) bytes.resize(std::max<size_t>(bytes.size() * 2, used + 65536));
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last_os_error());
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last_os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are taken, so open returns `fd` itself. Not close-on-exec: a tool we
    // start inherits the same unusable descriptor, as it would have inherited the closed one.
    int placeholder = ::open("/dev/null", O_PATH);
    if (placeholder < 0) placeholder = ::open("/", O_PATH);
    if (placeholder < 0) return false;
    if (placeholder != fd) {
      const bool moved = ::dup2(placeholder, fd) == fd;
      ::close(placeholder);
      if (!moved) return false;
    }
  }
  return true;
}

Result<void, IoError> write_file(const std::string& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(IoError::last_os_error());
  FdCloser closer{fd};
  KIV_TRY_VOID(
      write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  closer.fd = -1;
  if (::close(fd) != 0) return err(IoError::last_os_error());
  return {};
}

}  // namespace kiv_support
