// Host memory the device reads and writes through a driver slot: the page-backed, zero-filled
// HostBuffer; BufferAttachment, which keeps one buffer registered under one slot while it lives;
// HostPageRange, one host-exchange page inside a session's buffer.
#pragma once

#include <cstdint>
#include <span>

#include "driver/device.h"

namespace kiv_driver {

class HostBuffer {
 public:
  // Anonymous, private, read-write, populated memory, zero-filled.
  static DriverResult<HostBuffer> create(uint64_t size);

  HostBuffer(HostBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  HostBuffer& operator=(HostBuffer&&) = delete;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  // Unmaps. Every slot that refers to the buffer must have been detached before.
  ~HostBuffer();

  std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(size_)}; }
  std::span<uint8_t> bytes_mut() { return {data_, static_cast<size_t>(size_)}; }
  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  HostBuffer(uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  uint8_t* data_;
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
