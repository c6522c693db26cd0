// The KIV device and its kernel driver as the simulated device knows them: request numbers,
// argument records, register offsets and the protocol's fixed values. They are written out here
// from the device's documentation and deliberately not taken from the driver client's headers,
// so that a wrong number on the client's side shows up as a refused request or a stalled
// handshake instead of being mirrored by the device.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kiv_sim::dev {

// Configuration window (the configuration BAR), mapped from offset 0 of the node.
inline constexpr size_t kWindowBytes = 0x80000;

// Driver requests (Linux ioctl encoding, type byte 0xED).
inline constexpr unsigned long kAttachKiv = 0xC008ED0A;          // value 0
inline constexpr unsigned long kSetKivId = 0xC008ED0E;           // value 0
inline constexpr unsigned long kAttachBuffer = 0xC008ED0B;       // AttachRecord*
inline constexpr unsigned long kDetachBuffer = 0xC008ED0C;       // value: the slot
inline constexpr unsigned long kDetachAll = 0x0000ED12;          // value 0
inline constexpr unsigned long kMailbox = 0xC008ED1F;            // MailboxRecord*
inline constexpr unsigned long kStopMonitoring = 0x0000ED22;     // value 0
inline constexpr unsigned long kStartMonitoring = 0x0000ED23;    // value 0
inline constexpr unsigned long kAccumulateErrors = 0x0000ED24;   // value 0
inline constexpr unsigned long kNotifyReset = 0x4004ED2D;        // value 0
inline constexpr unsigned long kSetSecondaryKivId = 0x4008ED2F;  // 8 zero bytes*

// "attach host buffer": `size` bytes at `address` under slot `index`; 16 bytes, little-endian.
struct AttachRecord {
  uint32_t index;
  uint32_t size;
  uint64_t address;
};
static_assert(sizeof(AttachRecord) == 16 && offsetof(AttachRecord, index) == 0 &&
              offsetof(AttachRecord, size) == 4 && offsetof(AttachRecord, address) == 8);

// A message to or from the MCU: five words.
struct McuMessage {
  std::array<uint32_t, 5> words{};
};
static_assert(sizeof(McuMessage) == 20);

// The mailbox transaction: where the driver reads the request and writes the reply.
struct MailboxRecord {
  uint64_t sent;
  uint64_t received;
};
static_assert(sizeof(MailboxRecord) == 16 && offsetof(MailboxRecord, sent) == 0 &&
              offsetof(MailboxRecord, received) == 8);

// Device initialisation: these requests, in this order, after the node is attached.
inline constexpr std::array<unsigned long, 6> kInitialisation{kStopMonitoring,  kMailbox,
                                                              kStartMonitoring, kAccumulateErrors,
                                                              kNotifyReset,     kSetSecondaryKivId};

// "set secondary KIV ID" reads 8 bytes; the identifier (0) is the first word.
inline constexpr size_t kSecondaryIdBytes = 8;

// The MCU reset message (words 1 to 4 zero); a reply echoes the upper half of word 0.
inline constexpr uint32_t kMcuReset = 0x4078020E;
inline constexpr uint32_t kMcuCommandMask = 0xFFFF0000;

// Registers.
inline constexpr uint32_t kCcsr = 0x2000;
inline constexpr uint32_t kCcsrExchangeBits = 0x402;  // cleared while the transport is read
inline constexpr uint32_t kAutoloaderControl = 0x2068;
inline constexpr uint32_t kAutoloaderBusy = 0x100;
inline constexpr uint32_t kAutoloaderDescriptor = 0x206C;
inline constexpr uint32_t kAutoloaderData = 0x2070;
inline constexpr uint32_t kHostMark = 0x302C;
inline constexpr uint32_t kAcknowledge = 0x3030;
inline constexpr uint32_t kExchangeEnable = 0x3044;
inline constexpr uint32_t kExchangeEnableValue = 0x800;
inline constexpr uint32_t kMarkMask = 0xFFFF;     // marks live in the low half
inline constexpr uint32_t kAcknowledgeValue = 1;  // the host lets the device proceed

// The host polls a mark that is not there yet every 100 microseconds.
inline constexpr std::chrono::microseconds kPollInterval{100};

// Host memory is zero-filled before it is registered; output slices are poisoned before a call.
inline constexpr uint8_t kOutputPoison = 0xA5;

// Exchange-block control instances 0..15 and their control words.
inline constexpr uint32_t kExchangeBlocks = 16;
constexpr uint32_t exchange_block(uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}
inline constexpr uint32_t kBlockPrimary = 0x2;         // request 0: blocks 0-7 in operation
inline constexpr uint32_t kBlockSecondary = 0x20820A;  // request 1: blocks 8-15 in operation
inline constexpr uint32_t kBlockParked = 0x7FFFFFA;    // request 63: parked during a load

// Autoloader commands.
inline constexpr uint32_t kAutoloaderStart = 0x100;
inline constexpr uint32_t kAutoloaderLoad = 0x100000;
inline constexpr uint32_t kLoadDescriptor = 0x2000000;
inline constexpr uint32_t kInstallDescriptor = 0x209C000;
inline constexpr uint32_t kBootloaderMaxBytes = 4096;
inline constexpr uint32_t kPostedDataWords = 32;

// The secondary bootloader's transport (slot 0) and frames.
inline constexpr uint32_t kTransportSlot = 0;
inline constexpr uint64_t kTransportBytes = 0x2842000;
inline constexpr size_t kTilesPerBatch = 64;
inline constexpr size_t kFirstFrame = 0x1000;
inline constexpr size_t kFrameBytes = 1024;
inline constexpr size_t kFramePayload = 992;
inline constexpr size_t kFrameHeader = 16;
inline constexpr uint32_t kLastFrameFlag = 0x08000000;
inline constexpr size_t kMinImageBytes = 0x4134;
inline constexpr uint32_t kMaxFrames = 643;
inline constexpr uint32_t kSecondaryLoaderAddress = 0x4C010;

}  // namespace kiv_sim::dev
