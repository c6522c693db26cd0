// Device: one open, mapped and attached KIV device node. Every request to the kernel driver and
// every access to the 512 KiB configuration window goes through it. A Device stays where open
// put it: Loader, HostSession, BufferAttachment and ExchangeBufferGuard refer to it through a
// DeviceRef, which it counts, and it cannot be moved out from under them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "driver/driver_error.h"
#include "driver/ioctl.h"
#include "driver/platform.h"
#include "driver/protocol.h"
#include "support/owned_fd.h"
#include "support/result.h"

namespace kiv_driver {

template <class T>
using DriverResult = kiv_support::Result<T, DriverError>;

// The device node's descriptor, closed through the platform that opened it.
struct NodeClose {
  Platform* platform = nullptr;
  void operator()(int fd) const { platform->close_node(fd); }
};
using NodeFd = kiv_support::BasicOwnedFd<NodeClose>;

class Device {
 public:
  // Opens the node, maps its configuration window and attaches (attach KIV, set KIV ID).
  static DriverResult<std::unique_ptr<Device>> open(std::string_view path,
                                                    Platform& platform = linux_platform());

  // Pinned: neither copied nor moved.
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the window, then closes the node; failures are ignored. Host buffers are not
  // detached here: their owners do that. A DeviceRef still alive ends the process instead.
  ~Device();

  DriverResult<void> ioctl_value(unsigned long request, uint64_t value,
                                 const char* operation) const;
  DriverResult<void> ioctl_pointer(unsigned long request, const void* address,
                                   const char* operation) const;

  // A multiple of 4 at most 0x7FFFC.
  static DriverResult<void> check_offset(uint32_t offset);
  DriverResult<uint32_t> read_config(uint32_t offset) const;
  // Posted: where a write must have landed, callers flush-read a register afterwards.
  DriverResult<void> write_config(uint32_t offset, uint32_t value) const;

  // One MCU mailbox transaction; the driver delivers, waits and returns the reply.
  DriverResult<MailboxMessage> mailbox(const MailboxMessage& request) const;

  // The only writer of HSP marks: 16-bit marks to 0x302C or 0x3030, flushed.
  DriverResult<void> write_sync_mark(uint32_t register_offset, uint32_t mark) const;
  DriverResult<void> set_mark(uint32_t mark) const;
  // Polls until the low 16 bits of the register equal `expected` (read at least once).
  DriverResult<void> wait_mark(uint32_t register_offset, uint32_t expected,
                               std::chrono::milliseconds timeout) const;

  DriverResult<void> attach_buffer(uint32_t index, const void* address, uint64_t size) const;
  // Cannot fail: used from destructors.
  void detach_buffer(uint32_t index) const;
  DriverResult<void> detach_all_buffers() const;

  // MCU reset and monitoring re-arm.
  DriverResult<void> initialize() const;
  // Writes 0 to the host mark and acknowledge registers and checks that they read back 0.
  DriverResult<void> clear_host_sync_marks() const;
  // Polls the autoloader busy bit until it clears.
  DriverResult<void> wait_autoloader(std::chrono::milliseconds timeout) const;

  // Replays a configuration image's register writes, then clears the HSP marks.
  DriverResult<void> replay_configuration(std::span<const uint8_t> image) const;

  Platform& platform() const { return *platform_; }

 private:
  friend class DeviceRef;
  // Issues a request on the node; a failure, or a return value other than 0, is the operation's
  // Io error. Every request goes through it but the detach, whose result is ignored.
  DriverResult<void> issue(unsigned long request, uintptr_t argument, const char* operation) const;

  Device(Platform& platform, NodeFd node, volatile uint32_t* config)
      : platform_(&platform), node_(std::move(node)), config_(config) {}

  Platform* platform_;
  NodeFd node_;
  volatile uint32_t* config_;
  mutable uint32_t references_ = 0;
};

// A non-owning reference to a Device, counted by the device: destroying a Device while a
// reference to it is alive ends the process, where the holder would otherwise go on with a
// closed node and an unmapped window. A moved-from reference refers to nothing.
class DeviceRef {
 public:
  explicit DeviceRef(const Device& device) : device_(&device) { ++device.references_; }
  DeviceRef(const DeviceRef& other) : device_(other.device_) {
    if (device_ != nullptr) ++device_->references_;
  }
  DeviceRef(DeviceRef&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}
  DeviceRef& operator=(const DeviceRef&) = delete;
  DeviceRef& operator=(DeviceRef&&) = delete;
  ~DeviceRef() {
    if (device_ != nullptr) --device_->references_;
  }

  explicit operator bool() const { return device_ != nullptr; }
  const Device& operator*() const { return *device_; }
  const Device* operator->() const { return device_; }

 private:
  const Device* device_;
};

// The little-endian word at bytes[offset .. offset + 4).
DriverResult<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t offset);

}  // namespace kiv_driver
