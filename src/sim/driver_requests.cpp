// The kernel driver's side of the ioctls: node attach, host buffer slots, the MCU mailbox and the
// monitoring requests. Argument records are read from (and replies written to) host memory at
// the addresses the host passes, as the driver copies them from user space. Each request is
// checked as the driver would check it: its number, its value argument or record, and where it
// falls in the order the protocol gives; a request that breaks a rule is refused.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/byte_scan.h"
#include "sim/sim_device.h"
#include "support/anonymous_memory.h"
#include "support/text.h"

namespace kiv_sim {

using kiv_support::hex;

namespace {

template <class T>
T read_user(uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

bool takes_zero_value(unsigned long request) {
  switch (request) {
    case dev::kAttachKiv:
    case dev::kSetKivId:
    case dev::kDetachAll:
    case dev::kStopMonitoring:
    case dev::kStartMonitoring:
    case dev::kAccumulateErrors:
    case dev::kNotifyReset:
      return true;
    default:
      return false;
  }
}

// Whether [address, address + size) is still mapped in this process, as the driver's pinned
// pages would show when the owner unmapped them too early.
bool still_mapped(uint64_t address, uint64_t size) {
  const uint64_t page = kiv_support::page_size();
  const uint64_t start = address / page * page;
  return ::msync(reinterpret_cast<void*>(start), address + size - start, MS_ASYNC) == 0 ||
         errno != ENOMEM;
}

}  // namespace

kiv_driver::PlatformResult<int> SimDevice::ioctl(int fd, unsigned long request,
                                                 uintptr_t argument) {
  enter();
  end_poll();
  const int error = driver_request(fd, request, argument);
  record_.ioctls.push_back({request, argument, error});
  if (error != 0) {
    if (std::find(dev::kInitialisation.begin(), dev::kInitialisation.end(), request) !=
        dev::kInitialisation.end()) {
      init_refused_ = true;
    }
    return refused(error);
  }
  return 0;
}

int SimDevice::driver_request(int fd, unsigned long request, uintptr_t argument) {
  if (!record_.node_open || fd != fd_) return EBADF;
  for (const IoctlFault& fault : options_.failing_ioctls) {
    if (fault.request == request) return fault.error;
  }
  if (ioctl_operation(request).empty()) {
    violation(fmt::format("unknown ioctl request {}", hex(request)));
    return ENOTTY;
  }
  if (request != dev::kAttachKiv && !record_.kiv_attached) {
    violation(fmt::format("{} before attach KIV", ioctl_operation(request)));
    return EINVAL;
  }
  if (request != dev::kAttachKiv && request != dev::kSetKivId && !record_.kiv_id_set) {
    violation(fmt::format("{} before set KIV ID", ioctl_operation(request)));
    return EINVAL;
  }
  if (takes_zero_value(request) && argument != 0) {
    violation(fmt::format("{} with value {}, expected 0", ioctl_operation(request), argument));
    return EINVAL;
  }
  if (auto refused = initialisation_order(request)) return *refused;
  switch (request) {
    case dev::kAttachKiv:
      record_.kiv_attached = true;
      return 0;
    case dev::kSetKivId:
      record_.kiv_id_set = true;
      return 0;
    case dev::kAttachBuffer:
      return attach_buffer(argument);
    case dev::kDetachBuffer:
      return detach_buffer(argument);
    case dev::kDetachAll:
      if (record_.stage == Stage::Running) {
        check_abandoned("detach-all");
        check_call_finished("detach-all");
      }
      record_.slots.clear();
      attach_stack_.clear();
      if (record_.stage == Stage::Running && startup_requested_) session_detached_all_ = true;
      return 0;
    case dev::kMailbox:
      return mailbox(argument);
    case dev::kStopMonitoring:
      record_.monitoring = false;
      return 0;
    case dev::kStartMonitoring:
      record_.monitoring = true;
      return 0;
    case dev::kAccumulateErrors:
      record_.accumulating_errors = true;
      return 0;
    case dev::kNotifyReset:
      ++record_.resets_notified;
      return 0;
    case dev::kSetSecondaryKivId: {
      if (argument == 0) return EFAULT;
      const auto bytes = read_user<std::array<uint32_t, 2>>(argument);
      if (bytes[0] != 0 || bytes[1] != 0) {
        violation(fmt::format("set-secondary-id record {} {}, expected {} zero bytes",
                              hex(bytes[0]), hex(bytes[1]), dev::kSecondaryIdBytes));
        return EINVAL;
      }
      record_.secondary_id = bytes[0];
      return 0;
    }
    default:
      return ENOTTY;
  }
}

std::optional<int> SimDevice::initialisation_order(unsigned long request) {
  const auto& order = dev::kInitialisation;
  const auto at = std::find(order.begin(), order.end(), request);
  if (at == order.end()) return std::nullopt;
  const size_t step = static_cast<size_t>(at - order.begin());
  if (step == 0) {
    // Stopping the monitoring (re)starts the sequence.
    init_next_ = 0;
    init_refused_ = false;
  }
  if (step != init_next_) {
    violation(
        init_next_ < order.size()
            ? fmt::format("{} out of order in the initialisation, expected {}",
                          ioctl_operation(request), ioctl_operation(order[init_next_]))
            : fmt::format("{} after the initialisation was complete", ioctl_operation(request)));
    return EINVAL;
  }
  ++init_next_;
  return std::nullopt;
}

int SimDevice::attach_buffer(uintptr_t argument) {
  if (argument == 0) return EFAULT;
  const auto data = read_user<dev::AttachRecord>(argument);
  ++record_.attach_requests;
  if (record_.attach_requests == options_.refused_attach) return options_.refused_attach_errno;
  if (data.address == 0) return EFAULT;
  if (data.size == 0) return EINVAL;
  if (!attach_allowed(data.index, data.size)) return EINVAL;
  if (!still_mapped(data.address, data.size)) return EFAULT;
  // The device may read the memory as soon as it is registered: it holds nothing yet.
  const std::span<const uint8_t> memory(reinterpret_cast<const uint8_t*>(data.address), data.size);
  if (auto at = first_other(memory, 0)) {
    violation(fmt::format("slot {} attached with byte {} holding {}, not zero-filled", data.index,
                          hex(*at), hex(memory[*at])));
    return EINVAL;
  }
  // A slot attached again takes the new registration, as after a detach.
  record_.slots[data.index] = Slot{data.address, data.size};
  attach_stack_.push_back(data.index);
  if (record_.stage == Stage::Batches && data.index == dev::kTransportSlot) {
    transport_ccsr_ = install_ccsr_;
  }
  return 0;
}

bool SimDevice::attach_allowed(uint32_t index, uint32_t size) {
  if (record_.stage == Stage::Batches && index == dev::kTransportSlot) {
    if (!take_exchange_enable()) {
      violation(
          fmt::format("transport attached without the exchange enable ({} to {}) after "
                      "the bootloader install",
                      hex(dev::kExchangeEnableValue), hex(dev::kExchangeEnable)));
      return false;
    }
    if (size != dev::kTransportBytes) {
      violation(fmt::format("transport attached with {} bytes, expected {}", hex(size),
                            hex(dev::kTransportBytes)));
      return false;
    }
  }
  if (record_.stage == Stage::Running) {
    if (!startup_requested_) {
      violation(
          fmt::format("host page {} attached before a host-exchange session was requested", index));
      return false;
    }
    if (!session_detached_all_) {
      violation(fmt::format("host page {} attached without detaching all buffers first", index));
      return false;
    }
    if (!take_exchange_enable()) {
      violation(
          fmt::format("host page {} attached without the exchange enable ({} to {}) before it",
                      index, hex(dev::kExchangeEnableValue), hex(dev::kExchangeEnable)));
      return false;
    }
  }
  return true;
}

int SimDevice::detach_buffer(uintptr_t argument) {
  if (argument > UINT32_MAX) {
    violation(fmt::format("detach-buffer with value {}, which is no slot", hex(argument)));
    return EINVAL;
  }
  const auto index = static_cast<uint32_t>(argument);
  if (record_.slots.count(index) != 0) {
    const std::string release = fmt::format("slot {} detached", index);
    check_abandoned(release);
    if (record_.stage == Stage::Running) check_call_finished(release);
  }
  const auto last = std::find(attach_stack_.rbegin(), attach_stack_.rend(), index);
  if (last == attach_stack_.rend()) {
    violation(fmt::format("detach of slot {}, which is not attached", index));
    return EINVAL;
  }
  // Slots are released in the reverse order of their attachment.
  if (last != attach_stack_.rbegin()) {
    violation(fmt::format("slot {} detached before slot {}, which was attached after it", index,
                          attach_stack_.back()));
  }
  attach_stack_.erase(std::next(last).base());
  auto slot = record_.slots.find(index);
  if (slot == record_.slots.end()) return EINVAL;  // attached twice, released by the first detach
  if (!still_mapped(slot->second.address, slot->second.size)) {
    violation(fmt::format("slot {} detached after its memory was unmapped", index));
  }
  if (index == dev::kTransportSlot && transport_ccsr_) {
    check_transport_release();
    transport_released_ = true;
  }
  record_.slots.erase(slot);
  return 0;
}

// The loader releases in reverse order of creation: the exchange blocks and the CCSR are back
// in operation (and the CCSR write flushed) before the transport is detached.
void SimDevice::check_transport_release() {
  const uint32_t saved_ccsr = *transport_ccsr_;
  transport_ccsr_.reset();
  for (uint32_t i = 0; i < dev::kExchangeBlocks; ++i) {
    const uint32_t expected = i < 8 ? dev::kBlockPrimary : dev::kBlockSecondary;
    const uint32_t value = registers_[exchange_block_offset(i) / 4];
    if (value != expected) {
      violation(fmt::format("transport detached while exchange block {} holds {}, expected {}", i,
                            hex(value), hex(expected)));
      return;
    }
  }
  const uint32_t ccsr = registers_[dev::kCcsr / 4];
  if (ccsr != saved_ccsr) {
    violation(
        fmt::format("transport detached while the CCSR holds {}, expected {} as before the "
                    "load",
                    hex(ccsr), hex(saved_ccsr)));
  } else if (ccsr_unflushed_) {
    violation("transport detached before the CCSR restore was flushed by a read");
  }
}

int SimDevice::mailbox(uintptr_t argument) {
  if (argument == 0) return EFAULT;
  const auto transaction = read_user<dev::MailboxRecord>(argument);
  if (transaction.sent == 0 || transaction.received == 0) return EFAULT;
  const auto request = read_user<dev::McuMessage>(transaction.sent);
  record_.mailbox_requests.push_back(request);
  dev::McuMessage reply;
  const bool reset = request.words == dev::McuMessage{{dev::kMcuReset, 0, 0, 0, 0}}.words;
  if (!reset) {
    // The MCU knows no other message: it answers with a zero word, which echoes no command.
    violation(fmt::format("MCU message {} {} {} {} {}, expected the reset {} 0 0 0 0",
                          hex(request.words[0]), hex(request.words[1]), hex(request.words[2]),
                          hex(request.words[3]), hex(request.words[4]), hex(dev::kMcuReset)));
    init_refused_ = true;
  } else {
    reply.words[0] = options_.mcu_reply.value_or(request.words[0] & dev::kMcuCommandMask);
    if ((reply.words[0] & dev::kMcuCommandMask) != (dev::kMcuReset & dev::kMcuCommandMask)) {
      init_refused_ = true;
    }
  }
  std::memcpy(reinterpret_cast<void*>(transaction.received), &reply, sizeof reply);
  if (reset) {
    // The reset takes the tiles back to their power-on state: the bootloader is gone.
    record_.stage = Stage::Reset;
    record_.installed_tiles = 0;
    mark_due_.reset();
    reset_session();
  }
  return 0;
}

}  // namespace kiv_sim
