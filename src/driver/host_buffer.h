// Host memory the device reads and writes through a driver slot: the page-backed, zero-filled
// HostBuffer; BufferAttachment, which keeps one buffer registered under one slot while it lives;
// HostPageRange, one host-exchange page inside a session's buffer.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "driver/device.h"
#include "support/anonymous_memory.h"

namespace kiv_driver {

class HostBuffer {
 public:
  // Anonymous, private, read-write memory on huge pages, every page resident and zero.
  static DriverResult<HostBuffer> create(uint64_t size);

  HostBuffer(HostBuffer&& other) noexcept
      : mapping_(std::move(other.mapping_)), size_(std::exchange(other.size_, 0)) {}
  HostBuffer& operator=(HostBuffer&&) = delete;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  // Unmaps. Every slot that refers to the buffer must have been detached before.
  ~HostBuffer() = default;

  std::span<const uint8_t> bytes() const { return {data(), static_cast<size_t>(size_)}; }
  std::span<uint8_t> bytes_mut() { return {data(), static_cast<size_t>(size_)}; }
  uint8_t* data() const { return mapping_.data(); }
  uint64_t size() const { return size_; }

 private:
  HostBuffer(kiv_support::AnonymousMapping mapping, uint64_t size)
      : mapping_(std::move(mapping)), size_(size) {}
  kiv_support::AnonymousMapping mapping_;
  uint64_t size_;
};

class BufferAttachment {
 public:
  // attach_buffer on the device; the slot is detached when the attachment is destroyed.
  static DriverResult<BufferAttachment> create(const Device& device, uint32_t index,
                                               const void* address, uint64_t size);

  BufferAttachment(BufferAttachment&& other) noexcept = default;
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  uint32_t index() const { return index_; }

 private:
  BufferAttachment(const Device& device, uint32_t index) : device_(device), index_(index) {}
  // Refers to nothing once moved from: the slot is then the new owner's to detach.
  DeviceRef device_;
  uint32_t index_;
};

// One host-exchange page inside a session's buffer.
struct HostPageRange {
  uint64_t offset = 0;  // a multiple of the system page size
  uint64_t size = 0;    // as the package declares it
};

}  // namespace kiv_driver
