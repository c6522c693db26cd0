// Requests of the KIV kernel driver and their argument records. All use the Linux ioctl
// encoding with type byte 0xED.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kiv_driver {

inline constexpr unsigned long kIoctlAttachKiv = 0xC008ED0A;          // value 0
inline constexpr unsigned long kIoctlSetKivId = 0xC008ED0E;           // value 0
inline constexpr unsigned long kIoctlAttachHostBuffer = 0xC008ED0B;   // AttachBufferData*
inline constexpr unsigned long kIoctlDetachHostBuffer = 0xC008ED0C;   // value: slot index
inline constexpr unsigned long kIoctlDetachAllBuffers = 0x0000ED12;   // value 0
inline constexpr unsigned long kIoctlMailbox = 0xC008ED1F;            // MailboxArgument*
inline constexpr unsigned long kIoctlStopMonitoring = 0x0000ED22;     // value 0
inline constexpr unsigned long kIoctlStartMonitoring = 0x0000ED23;    // value 0
inline constexpr unsigned long kIoctlAccumulateErrors = 0x0000ED24;   // value 0
inline constexpr unsigned long kIoctlNotifyReset = 0x4004ED2D;        // value 0
inline constexpr unsigned long kIoctlSetSecondaryKivId = 0x4008ED2F;  // 8-byte buffer*

// A message to or from the on-chip MCU.
struct MailboxMessage {
  std::array<uint32_t, 5> words{};
};
static_assert(sizeof(MailboxMessage) == 20);

// Argument of the mailbox transaction: where the driver reads the request and writes the reply.
struct MailboxArgument {
  uint64_t sent = 0;
  uint64_t received = 0;
};
static_assert(sizeof(MailboxArgument) == 16);
static_assert(offsetof(MailboxArgument, sent) == 0);
static_assert(offsetof(MailboxArgument, received) == 8);

// Argument of "attach host buffer": register `size` bytes at `address` under slot `index`.
struct AttachBufferData {
  uint32_t index = 0;
  uint32_t size = 0;
  uint64_t address = 0;
};
static_assert(sizeof(AttachBufferData) == 16);
static_assert(offsetof(AttachBufferData, index) == 0);
static_assert(offsetof(AttachBufferData, size) == 4);
static_assert(offsetof(AttachBufferData, address) == 8);

// Argument of "set secondary KIV ID": the identifier in the first word, the rest zero.
struct SecondaryKivId {
  uint32_t id = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(SecondaryKivId) == 8);

}  // namespace kiv_driver
