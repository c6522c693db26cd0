#include "support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/output_file.h"
#include "support/owned_fd.h"
#include "support/syscall.h"

namespace kiv_support {
namespace {

// The file opened for reading and the most that may be read from it.
struct BoundedInput {
  OwnedFd fd;
  uint64_t most;
  uint64_t size;  // a regular file's size, 0 for a stream
};

Result<BoundedInput, IoError> open_bounded(const std::string& path, ReadLimit limit) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return BoundedInput{std::move(fd), limit.stream, 0};
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit.regular) return err(IoError::from_errno(EFBIG));
  // A file that grows while it is read is still held to its limit.
  return BoundedInput{std::move(fd), limit.regular, size};
}

}  // namespace

Result<std::vector<uint8_t>, IoError> read_file(const std::string& path, ReadLimit limit) {
  KIV_TRY(const BoundedInput input, open_bounded(path, limit));
  // One byte beyond the limit shows that there is more; sizes stay within size_t.
  const uint64_t ceiling = std::min<uint64_t>(input.most, SIZE_MAX / 2) + 1;
  std::vector<uint8_t> bytes;
  if (input.size > 0) bytes.reserve(static_cast<size_t>(std::min(input.size + 1, ceiling)));
  size_t used = 0;
  while (true) {
    if (bytes.size() - used < 4096 && bytes.size() < ceiling) {
      const uint64_t grown = std::max<uint64_t>(bytes.size() * 2, used + 65536);
      bytes.resize(static_cast<size_t>(std::min(grown, ceiling)));
    }
    KIV_TRY(const ssize_t n,
            KIV_SYSCALL(::read(input.fd.get(), bytes.data() + used, bytes.size() - used)));
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > input.most) return err(IoError::from_errno(EFBIG));
  }
  bytes.resize(used);
  return bytes;
}

Result<void, IoError> read_file_chunks(
    const std::string& path, ReadLimit limit,
    const std::function<void(std::span<const uint8_t>)>& consume) {
  KIV_TRY(const BoundedInput input, open_bounded(path, limit));
  std::vector<uint8_t> piece(65536);
  uint64_t total = 0;
  while (true) {
    KIV_TRY(const ssize_t n, KIV_SYSCALL(::read(input.fd.get(), piece.data(), piece.size())));
    if (n == 0) return {};
    total += static_cast<uint64_t>(n);
    if (total > input.most) return err(IoError::from_errno(EFBIG));
    consume(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)));
  }
}

Result<std::vector<uint8_t>, IoError> read_file(const std::string& path) {
  return read_file(path, ReadLimit{});
}

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    KIV_TRY(const ssize_t n, KIV_SYSCALL(::write(fd, bytes.data(), bytes.size())));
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
  KIV_TRY(OutputFile file, OutputFile::create(path));
  KIV_TRY_VOID(write_all(
      file.fd(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return file.commit();
}

}  // namespace kiv_support
