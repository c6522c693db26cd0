// The device node: open, map, attach; configuration window access; mailbox; HSP marks; buffer
// slots.
#include "driver/device.h"

#include <fmt/format.h>

#include <string>

#include "support/log.h"
#include "support/text.h"

namespace kiv_driver {

namespace log = kiv_support::log;
using kiv_support::err;

namespace {

constexpr std::string_view kTarget = "kiv_driver";
constexpr uint32_t kLastOffset = 0x7FFFC;
constexpr auto kPollInterval = std::chrono::microseconds(100);

// Replaces bytes that are not UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view text) {
  if (kiv_support::is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (n <= 4 && i + n <= text.size() && !kiv_support::is_valid_utf8(text.substr(i, n))) ++n;
    if (n <= 4 && i + n <= text.size()) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

DriverResult<Device> Device::open(std::string_view path, Platform& platform) {
  KIV_LOG_EVENT(log::Level::Info, kTarget, "opening KIV device", log::text("path", path));
  if (path.find('\0') != std::string_view::npos) {
    return err(DriverError::invalid("NUL in path"));
  }
  const std::string c_path(path);
  int fd = platform.open_node(c_path.c_str());
  if (fd < 0) return err(io_error("open KIV device"));
  volatile uint32_t* config = platform.map_window(fd, kConfigWindowSize);
  if (config == nullptr) {
    DriverError error = io_error("map configuration BAR");
    platform.close_node(fd);
    return err(std::move(error));
  }
  Device device(platform, fd, config);
  KIV_TRY_VOID(device.ioctl_value(kIoctlAttachKiv, 0, "attach KIV"));
  KIV_TRY_VOID(device.ioctl_value(kIoctlSetKivId, 0, "set KIV ID"));
  KIV_LOG_EVENT(log::Level::Info, kTarget, "KIV device attached",
                log::text("path", lossy_utf8(c_path)));
  return device;
}

Device::Device(Device&& other) noexcept
    : platform_(other.platform_), fd_(other.fd_), config_(other.config_) {
  other.fd_ = -1;
  other.config_ = nullptr;
}

Device::~Device() {
  if (config_ != nullptr) platform_->unmap_window(config_, kConfigWindowSize);
  if (fd_ >= 0) platform_->close_node(fd_);
}

DriverResult<void> Device::ioctl_value(unsigned long request, uint64_t value,
                                       const char* operation) const {
  if (platform_->ioctl(fd_, request, static_cast<uintptr_t>(value)) != 0) {
    return err(io_error(operation));
  }
  return {};
}

DriverResult<void> Device::ioctl_pointer(unsigned long request, const void* address,
                                         const char* operation) const {
  if (platform_->ioctl(fd_, request, reinterpret_cast<uintptr_t>(address)) != 0) {
    return err(io_error(operation));
  }
  return {};
}

DriverResult<void> Device::check_offset(uint32_t offset) {
  if (offset % 4 != 0 || offset > kLastOffset) {
    return err(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

DriverResult<uint32_t> Device::read_config(uint32_t offset) const {
  KIV_TRY_VOID(check_offset(offset));
  return platform_->load32(config_, offset);
}

DriverResult<void> Device::write_config(uint32_t offset, uint32_t value) const {
  KIV_TRY_VOID(check_offset(offset));
  platform_->store32(config_, offset, value);
  return {};
}

DriverResult<MailboxMessage> Device::mailbox(const MailboxMessage& request) const {
  MailboxMessage response;
  MailboxArgument argument;
  argument.sent = reinterpret_cast<uintptr_t>(&request);
  argument.received = reinterpret_cast<uintptr_t>(&response);
  KIV_TRY_VOID(ioctl_pointer(kIoctlMailbox, &argument, "MCU mailbox transaction"));
  return response;
}

DriverResult<void> Device::write_sync_mark(uint32_t register_offset, uint32_t mark) const {
  if (mark > 0xFFFF) return err(DriverError::invalid("HSP mark out of range"));
  if (register_offset != reg::kHostMark && register_offset != reg::kAcknowledge) {
    return err(DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", register_offset)));
  }
  KIV_TRY_VOID(write_config(register_offset, mark));
  KIV_TRY_VOID(read_config(register_offset));
  return {};
}

DriverResult<void> Device::set_mark(uint32_t mark) const {
  return write_sync_mark(reg::kHostMark, mark);
}

DriverResult<void> Device::wait_mark(uint32_t register_offset, uint32_t expected,
                                     std::chrono::milliseconds timeout) const {
  KIV_LOG_EVENT(log::Level::Trace, kTarget, "waiting for HSP mark",
                log::shown("register", kiv_support::hex(register_offset)),
                log::u("expected", expected), log::u("timeout_ms", timeout.count()));
  const auto deadline = platform_->now() + timeout;
  uint32_t observed;
  while (true) {
    KIV_TRY(uint32_t value, read_config(register_offset));
    observed = value & 0xFFFF;
    if (observed == expected) break;
    if (platform_->now() >= deadline) {
      return err(DriverError::timeout(fmt::format("HSP register 0x{:x}: expected {}, observed {}",
                                                  register_offset, expected, observed)));
    }
    platform_->sleep_for(kPollInterval);
  }
  KIV_LOG_EVENT(log::Level::Trace, kTarget, "observed HSP mark",
                log::shown("register", kiv_support::hex(register_offset)),
                log::u("observed", observed));
  return {};
}

DriverResult<void> Device::attach_buffer(uint32_t index, const void* address, uint64_t size) const {
  if (size > UINT32_MAX) return err(DriverError::invalid("host buffer too large"));
  if (size == 0) return err(DriverError::invalid("empty host buffer"));
  AttachBufferData data;
  data.index = index;
  data.size = static_cast<uint32_t>(size);
  data.address = reinterpret_cast<uintptr_t>(address);
  return ioctl_pointer(kIoctlAttachHostBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(uint32_t index) const {
  (void)platform_->ioctl(fd_, kIoctlDetachHostBuffer, index);
}

DriverResult<void> Device::detach_all_buffers() const {
  return ioctl_value(kIoctlDetachAllBuffers, 0, "detach all host buffers");
}

DriverResult<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return err(DriverError::invalid("truncated data"));
  }
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace kiv_driver
