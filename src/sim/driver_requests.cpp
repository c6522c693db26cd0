// The kernel driver's side of the ioctls: node attach, host buffer slots, the MCU mailbox and the
// monitoring requests. Argument records are read from (and replies written to) host memory at
// the addresses the host passes, as the driver copies them from user space.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "sim/sim_device.h"
#include "support/text.h"

namespace kiv_sim {

using kiv_support::hex;
namespace driver = kiv_driver;

namespace {

constexpr uint32_t kMcuResetCommand = 0x4078020E;
constexpr uint32_t kCommandMask = 0xFFFF0000;

template <class T>
T read_user(uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

}  // namespace

int SimDevice::ioctl(int fd, unsigned long request, uintptr_t argument) {
  run_due();
  const int error = driver_request(fd, request, argument);
  record_.ioctls.push_back({request, argument, error});
  if (error != 0) {
    errno = error;
    return -1;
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
  if (request != driver::kIoctlAttachKiv && !record_.kiv_attached) {
    violation(fmt::format("{} before attach KIV", ioctl_operation(request)));
    return EINVAL;
  }
  switch (request) {
    case driver::kIoctlAttachKiv:
      record_.kiv_attached = true;
      return 0;
    case driver::kIoctlSetKivId:
      record_.kiv_id_set = true;
      return 0;
    case driver::kIoctlAttachHostBuffer:
      return attach_buffer(argument);
    case driver::kIoctlDetachHostBuffer:
      return record_.slots.erase(static_cast<uint32_t>(argument)) == 1 ? 0 : EINVAL;
    case driver::kIoctlDetachAllBuffers:
      record_.slots.clear();
      return 0;
    case driver::kIoctlMailbox:
      return mailbox(argument);
    case driver::kIoctlStopMonitoring:
      record_.monitoring = false;
      return 0;
    case driver::kIoctlStartMonitoring:
      record_.monitoring = true;
      return 0;
    case driver::kIoctlAccumulateErrors:
      record_.accumulating_errors = true;
      return 0;
    case driver::kIoctlNotifyReset:
      ++record_.resets_notified;
      return 0;
    case driver::kIoctlSetSecondaryKivId:
      if (argument == 0) return EFAULT;
      record_.secondary_id = read_user<driver::SecondaryKivId>(argument).id;
      return 0;
    default:
      return ENOTTY;
  }
}

int SimDevice::attach_buffer(uintptr_t argument) {
  if (argument == 0) return EFAULT;
  const auto data = read_user<driver::AttachBufferData>(argument);
  ++record_.attach_requests;
  if (record_.attach_requests == options_.refused_attach) return options_.refused_attach_errno;
  if (data.address == 0) return EFAULT;
  if (data.size == 0) return EINVAL;
  // A slot attached again takes the new registration, as after a detach.
  record_.slots[data.index] = Slot{data.address, data.size};
  return 0;
}

int SimDevice::mailbox(uintptr_t argument) {
  if (argument == 0) return EFAULT;
  const auto transaction = read_user<driver::MailboxArgument>(argument);
  if (transaction.sent == 0 || transaction.received == 0) return EFAULT;
  const auto request = read_user<driver::MailboxMessage>(transaction.sent);
  record_.mailbox_requests.push_back(request);
  driver::MailboxMessage reply;
  reply.words[0] = options_.mcu_reply.value_or(request.words[0] & kCommandMask);
  std::memcpy(reinterpret_cast<void*>(transaction.received), &reply, sizeof reply);
  if (request.words[0] == kMcuResetCommand) {
    // The reset takes the tiles back to their power-on state: the bootloader is gone.
    record_.stage = Stage::Reset;
    record_.installed_tiles = 0;
    mark_due_.reset();
    reset_session();
  }
  return 0;
}

}  // namespace kiv_sim
