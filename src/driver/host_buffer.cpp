#include "driver/host_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "support/large_buffer.h"

namespace kiv_driver {

using kiv_support::err;

DriverResult<HostBuffer> HostBuffer::create(uint64_t size) {
  void* data = MAP_FAILED;
  // More than the machine holds cannot be made resident: refused before the mapping, which
  // overcommit would grant and populating would end in the OOM killer.
  if (size != 0 && size <= SIZE_MAX && size <= kiv_support::physical_memory_bytes()) {
    data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    errno = size == 0 ? EINVAL : ENOMEM;
  }
  if (data == MAP_FAILED) return err(io_error("allocate pinned host buffer"));
  // Every page is made resident before the driver sees the buffer, as MAP_POPULATE would, but
  // on transparent huge pages where the kernel allows them: populating 4 KiB pages one by one
  // costs far more than the copies the buffer is used for. Populated fresh pages are zero;
  // kernels without MADV_POPULATE_WRITE get their pages from the zero fill instead.
  (void)::madvise(data, static_cast<size_t>(size), MADV_HUGEPAGE);
  if (::madvise(data, static_cast<size_t>(size), MADV_POPULATE_WRITE) != 0) {
    if (errno != EINVAL) {
      const int error = errno;
      ::munmap(data, static_cast<size_t>(size));
      errno = error;
      return err(io_error("allocate pinned host buffer"));
    }
    std::memset(data, 0, static_cast<size_t>(size));
  }
  return HostBuffer(static_cast<uint8_t*>(data), size);
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) ::munmap(data_, static_cast<size_t>(size_));
}

DriverResult<BufferAttachment> BufferAttachment::create(const Device& device, uint32_t index,
                                                        const void* address, uint64_t size) {
  KIV_TRY_VOID(device.attach_buffer(index, address, size));
  return BufferAttachment(device, index);
}

BufferAttachment::~BufferAttachment() {
  if (device_) device_->detach_buffer(index_);
}

}  // namespace kiv_driver
