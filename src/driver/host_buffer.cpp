#include "driver/host_buffer.h"

#include <cerrno>
#include <utility>

namespace kiv_driver {

using kiv_support::AnonymousMapping;
using kiv_support::err;
using kiv_support::IoError;

namespace {

// More than the machine holds cannot be made resident: refused before the mapping, which
// overcommit would grant and populating would end in the OOM killer. Every page is made resident
// before the driver sees the buffer, as MAP_POPULATE would, but on huge pages.
kiv_support::Result<AnonymousMapping, IoError> resident_mapping(uint64_t size) {
  if (!kiv_support::fits_in_memory(size)) return err(IoError::from_errno(ENOMEM));
  KIV_TRY(AnonymousMapping mapping,
          AnonymousMapping::map(static_cast<size_t>(size), kiv_support::Placement::Huge));
  KIV_TRY_VOID(mapping.populate());
  return mapping;
}

}  // namespace

DriverResult<HostBuffer> HostBuffer::create(uint64_t size) {
  auto mapping = resident_mapping(size);
  if (!mapping.ok()) return err(DriverError::io("allocate pinned host buffer", mapping.error()));
  return HostBuffer(std::move(mapping).value(), size);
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
