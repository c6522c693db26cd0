// The device node: open, map, attach; configuration window access; mailbox; HSP marks; buffer
// slots.
#include "driver/device.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/little_endian.h"
#include "support/log.h"
#include "support/text.h"

namespace kiv_driver {

namespace log = kiv_support::log;
using kiv_support::err;

namespace {

// The last 4-byte word of the configuration window: 0x7FFFC + 4 = 0x80000, the 512 KiB window.
constexpr uint32_t kLastOffset = 0x7FFFC;

// The path as the attach event shows it: each byte that is not part of a well-formed UTF-8
// sequence becomes U+FFFD on its own, so a truncated sequence shows one replacement per byte
// (kiv_support::lossy_utf8 gives one per ill-formed sequence).
std::string lossy_utf8_per_byte(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each step uses up either one whole well-formed sequence or exactly one byte.
  for (size_t i = 0; i < text.size();) {
    const kiv_support::Utf8Sequence sequence = kiv_support::utf8_sequence_at(text, i);
    if (sequence.valid) {
      out.append(text.substr(i, sequence.length));
      i += sequence.length;
    } else {
      // U+FFFD in UTF-8. For example, a truncated "\xE2\x82" gives two replacements, one per byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

DriverResult<std::unique_ptr<Device>> Device::open(std::string_view path, Platform& platform) {
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "opening KIV device", log::text("path", path));
  // c_str() would stop at an embedded NUL and open a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) {
    return err(DriverError::invalid("NUL in path"));
  }
  const std::string c_path(path);
  auto opened = platform.open_node(c_path.c_str());
  if (!opened) return err(DriverError::io("open KIV device", std::move(opened).error()));
  // From here on, the node is closed on every early return.
  NodeFd node(*opened, NodeClose{&platform});
  // A failed mapping reports its own error; the node is closed after it.
  auto config = platform.map_window(node.get(), kConfigWindowSize);
  if (!config) return err(DriverError::io("map configuration BAR", std::move(config).error()));
  // Once the Device exists, a failing attach returns and the unique_ptr destroys it. That unmaps
  // the window and closes the node; no DeviceRef exists yet, so the reference check passes.
  std::unique_ptr<Device> device(new Device(platform, std::move(node), *config));
  KIV_TRY_VOID(device->ioctl_value(kIoctlAttachKiv, 0, "attach KIV"));
  KIV_TRY_VOID(device->ioctl_value(kIoctlSetKivId, 0, "set KIV ID"));
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "KIV device attached",
                log::text("path", lossy_utf8_per_byte(c_path)));
  return device;
}

Device::~Device() {
  // Aborts instead of letting a DeviceRef go on with an unmapped window and a closed node.
  if (references_ != 0) {
    std::fputs("kiv_driver: a Device was destroyed while still referenced\n", stderr);
    std::abort();
  }
  // The body runs before node_ is destroyed, so the window is unmapped while the node is still
  // open.
  platform_->unmap_window(config_, kConfigWindowSize);
  // node_ closes the node after this body.
}

DriverResult<void> Device::issue(unsigned long request, uintptr_t argument,
                                 const char* operation) const {
  auto result = platform_->ioctl(node_.get(), request, argument);
  if (!result) return err(DriverError::io(operation, std::move(result).error()));
  // The driver's requests return 0; any other value is a failure that carries no OS error.
  if (*result != 0) {
    return err(DriverError::io(
        operation, kiv_support::IoError::other(fmt::format("request returned {}", *result))));
  }
  return {};
}

DriverResult<void> Device::ioctl_value(unsigned long request, uint64_t value,
                                       const char* operation) const {
  return issue(request, static_cast<uintptr_t>(value), operation);
}

DriverResult<void> Device::ioctl_pointer(unsigned long request, const void* address,
                                         const char* operation) const {
  return issue(request, reinterpret_cast<uintptr_t>(address), operation);
}

DriverResult<void> Device::check_offset(uint32_t offset) {
  // For example, 0x3030 passes, 0x3031 fails alignment, and 0x80000 lies past the window.
  if (offset % 4 != 0 || offset > kLastOffset) {
    return err(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

DriverResult<uint32_t> Device::read_config(uint32_t offset) const {
  KIV_TRY_VOID(check_offset(offset));
  // The offset is in bytes; only aligned offsets within the window reach the platform.
  return platform_->load32(config_, offset);
}

DriverResult<void> Device::write_config(uint32_t offset, uint32_t value) const {
  KIV_TRY_VOID(check_offset(offset));
  platform_->store32(config_, offset, value);
  return {};
}

DriverResult<MailboxMessage> Device::mailbox(const MailboxMessage& request) const {
  // The driver writes the reply into response through the address in argument. Both structures
  // live on this frame for the whole ioctl.
  MailboxMessage response;
  MailboxArgument argument;
  argument.sent = reinterpret_cast<uintptr_t>(&request);
  argument.received = reinterpret_cast<uintptr_t>(&response);
  KIV_TRY_VOID(ioctl_pointer(kIoctlMailbox, &argument, "MCU mailbox transaction"));
  return response;
}

DriverResult<void> Device::write_sync_mark(uint32_t register_offset, uint32_t mark) const {
  // Marks are 16-bit, the width wait_mark compares.
  if (mark > 0xFFFF) return err(DriverError::invalid("HSP mark out of range"));
  if (register_offset != reg::kHostMark && register_offset != reg::kAcknowledge) {
    return err(DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", register_offset)));
  }
  KIV_TRY_VOID(write_config(register_offset, mark));
  // The read-back flushes the posted write; its value is discarded.
  KIV_TRY_VOID(read_config(register_offset));
  return {};
}

DriverResult<void> Device::set_mark(uint32_t mark) const {
  return write_sync_mark(reg::kHostMark, mark);
}

DriverResult<void> Device::wait_mark(uint32_t register_offset, uint32_t expected,
                                     std::chrono::milliseconds timeout) const {
  KIV_LOG_EVENT(log::Level::Trace, kLogTarget, "waiting for HSP mark",
                log::shown("register", kiv_support::hex(register_offset)),
                log::u("expected", expected), log::u("timeout_ms", timeout.count()));
  // The deadline is fixed once, so time spent in reads and sleeps counts against the timeout.
  const auto deadline = platform_->now() + timeout;
  uint32_t observed;
  while (true) {
    // The register is read before the deadline is checked, so a zero timeout still reads once, and
    // a match found at the deadline succeeds.
    KIV_TRY(uint32_t value, read_config(register_offset));
    // Only the low 16 bits are compared, so an expected value above 0xFFFF never matches and ends
    // in a timeout.
    observed = value & 0xFFFF;
    if (observed == expected) break;
    if (platform_->now() >= deadline) {
      return err(DriverError::timeout(fmt::format("HSP register 0x{:x}: expected {}, observed {}",
                                                  register_offset, expected, observed)));
    }
    platform_->sleep_for(kPollInterval);
  }
  KIV_LOG_EVENT(log::Level::Trace, kLogTarget, "observed HSP mark",
                log::shown("register", kiv_support::hex(register_offset)),
                log::u("observed", observed));
  return {};
}

DriverResult<void> Device::attach_buffer(uint32_t index, const void* address, uint64_t size) const {
  // The driver takes a 32-bit size, so larger sizes are refused before the zero check and before
  // any request.
  if (size > UINT32_MAX) return err(DriverError::invalid("host buffer too large"));
  if (size == 0) return err(DriverError::invalid("empty host buffer"));
  AttachBufferData data;
  data.index = index;
  data.size = static_cast<uint32_t>(size);
  data.address = reinterpret_cast<uintptr_t>(address);
  return ioctl_pointer(kIoctlAttachHostBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(uint32_t index) const {
  // Not through issue(): the result is ignored, and a destructor's path builds no error.
  (void)platform_->ioctl(node_.get(), kIoctlDetachHostBuffer, index);
}

DriverResult<void> Device::detach_all_buffers() const {
  return ioctl_value(kIoctlDetachAllBuffers, 0, "detach all host buffers");
}

DriverResult<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t offset) {
  const std::optional<uint32_t> word = kiv_support::load_le32(bytes, offset);
  // Covers an offset too close to the end of the bytes to leave four of them.
  if (!word) return err(DriverError::invalid("truncated data"));
  return *word;
}

}  // namespace kiv_driver
