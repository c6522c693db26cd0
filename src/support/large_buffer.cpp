/*
 * LargeBuffer pairs an AnonymousMapping with a logical size that can be smaller than the mapping.
 * Every factory chooses a placement and goes through map(), where size 0 gives an empty buffer
 * with no mapping. truncate() lowers only the size and keeps the pages. grow() raises it again,
 * clearing bytes that truncate left behind and resizing the mapping when needed.
 * read_file_prefix() reads a file or stream through grow() and truncate().
 */
#include "support/large_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/owned_fd.h"
#include "support/syscall.h"

namespace kiv_support {
namespace {

constexpr size_t kFirstStreamChunk = size_t{1} << 20;
constexpr size_t kLargestRead = size_t{1} << 30;

}  // namespace

Result<LargeBuffer, IoError> LargeBuffer::map(size_t size, Placement placement) {
  LargeBuffer buffer;
  // Zero returns an empty buffer instead of the EINVAL that AnonymousMapping::map gives for 0.
  if (size == 0) return buffer;
  KIV_TRY(buffer.mapping_, AnonymousMapping::map(size, placement));
  buffer.size_ = size;
  return buffer;
}

Result<LargeBuffer, IoError> LargeBuffer::zeroed(uint64_t size) {
  if (size != 0 && !fits_in_memory(size)) return err(IoError::from_errno(ENOMEM));
  return map(static_cast<size_t>(size), Placement::Huge);
}

Result<LargeBuffer, IoError> LargeBuffer::allocate(size_t size) {
  // Example: 100 KiB gives Small; 2 MiB − 1 rounds to 2 MiB and gives HugeAligned.
  const bool small = round_up(size, kPage) < kHugePage;
  return map(size, small ? Placement::Small : Placement::HugeAligned);
}

Result<LargeBuffer, IoError> LargeBuffer::reserve(size_t size) {
  return map(size, Placement::Reserve);
}

void LargeBuffer::truncate(size_t size) {
  // Taking the minimum means truncate can never raise the size.
  size_ = std::min(size_, size);
}

Result<void, IoError> LargeBuffer::grow(uint64_t size) {
  if (size <= size_) return {};
  if (!fits_in_memory(size)) return err(IoError::from_errno(ENOMEM));
  if (!mapping_) {
    // With no mapping yet, a fresh zeroed buffer of Huge placement replaces this one.
    KIV_TRY(*this, zeroed(size));
    return {};
  }
  // Bytes dropped by truncate may still hold data; the mapping beyond them is fresh and zero.
  const size_t stale_end = std::min(mapping_.length(), static_cast<size_t>(size));
  // Example: mapping 8192, size truncated to 100, grow to 5000 clears bytes 100 to 5000.
  std::memset(data() + size_, 0, stale_end - size_);
  if (size > mapping_.length()) KIV_TRY_VOID(mapping_.resize(static_cast<size_t>(size)));
  size_ = static_cast<size_t>(size);
  return {};
}

bool operator==(const LargeBuffer& a, std::span<const uint8_t> b) {
  // The empty check keeps memcmp away from a null data pointer.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

Result<LargeBuffer, IoError> read_file_prefix(const std::string& path, uint64_t limit) {
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(IoError::last_os_error());
  // A regular file is read into one buffer of its size (one more byte shows the end); a
  // stream, or a file whose size the system does not report, grows the buffer as it comes.
  uint64_t first = kFirstStreamChunk;
  // A regular file reporting size 0 is read like a stream, from a 1 MiB first chunk.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    first = static_cast<uint64_t>(st.st_size) + 1;
  }
  LargeBuffer bytes;
  size_t used = 0;
  while (used < limit) {
    if (used == bytes.size()) {
      // Example: a 10-byte file grows to 11, reads 10, then a read of 0 ends the loop; with limit
      // 4 it grows to 4 and stops there.
      const uint64_t next = std::min<uint64_t>(
          limit, used == 0 ? first : std::max<uint64_t>(uint64_t{used} * 2, used + 1));
      KIV_TRY_VOID(bytes.grow(next));
    }
    // One read asks for at most 1 GiB.
    const size_t room = std::min(bytes.size() - used, kLargestRead);
    KIV_TRY(const ssize_t n, KIV_SYSCALL(::read(fd.get(), bytes.data() + used, room)));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Sets the size to the bytes read, keeping the mapping.
  bytes.truncate(used);
  return bytes;
}

}  // namespace kiv_support
