// The secondary bootloader's handshake. Each nonzero host mark (0x302C) hands the device the
// transport, the buffer attached under slot 0; the device consumes it after the mark delay and
// clears the mark. Once installed into N tiles, the bootloader takes N/64 batches (a descriptor
// table of 64 (offset, frame count) entries at 0x0, zero up to 0x1000, then each tile's 1024-byte
// frames packed back to back), then the execute sentinel (a transport of 0xFF bytes, handed over
// with mark 1), then the final mark, which starts the application; the application clears it at
// its first synchronisation point. The exchange blocks must be repurposed for the transport
// (blocks 0-7 primary, 8-15 parked on request 63, CCSR bits 0x402 clear) while it is read.
//
// Frame: u32 frame number, u32 physical tile, u32 flags (0x08000000 on the last frame), u32 0,
// 992 bytes for tile memory from 0x4C010 on, 16 bytes 0xFF.
#include <fmt/format.h>

#include <algorithm>

#include "sim/byte_scan.h"
#include "sim/sim_device.h"
#include "support/little_endian.h"
#include "support/text.h"

namespace kiv_sim {

using kiv_support::hex;

namespace {

constexpr size_t kTilesPerBatch = dev::kTilesPerBatch;
constexpr size_t kDescriptorBytes = 8 * kTilesPerBatch;
constexpr size_t kFirstFrame = dev::kFirstFrame;
constexpr size_t kFrameBytes = dev::kFrameBytes;
constexpr size_t kPayloadBytes = dev::kFramePayload;
constexpr size_t kHeaderBytes = dev::kFrameHeader;
constexpr uint32_t kLastFrame = dev::kLastFrameFlag;
constexpr uint32_t kMinFrames = (dev::kMinImageBytes + kPayloadBytes - 1) / kPayloadBytes;
constexpr uint32_t kMaxFrames = dev::kMaxFrames;
constexpr uint32_t kParkedBlock = dev::kBlockParked;
constexpr uint32_t kPrimaryBlock = dev::kBlockPrimary;
constexpr uint32_t kCcsrExchangeBits = dev::kCcsrExchangeBits;

// The word at `offset`, which the caller has checked lies inside `bytes`.
uint32_t word_at(std::span<const uint8_t> bytes, size_t offset) {
  return *kiv_support::load_le32(bytes, offset);
}

struct FramedTile {
  uint32_t tile = 0;
  size_t offset = 0;
  uint32_t frames = 0;
};

// Reads one batch's descriptor table and frames. With `per_byte` off only what is needed to
// find the tiles is read. Returns the first fault found.
std::optional<std::string> read_batch(std::span<const uint8_t> transport, bool per_byte,
                                      std::vector<FramedTile>& tiles) {
  if (transport.size() < kFirstFrame) {
    return fmt::format("transport of {} bytes has no room for the descriptor area",
                       transport.size());
  }
  size_t expected_offset = kFirstFrame;
  for (size_t i = 0; i < kTilesPerBatch; ++i) {
    FramedTile entry;
    entry.offset = word_at(transport, 8 * i);
    entry.frames = word_at(transport, 8 * i + 4);
    if (entry.offset != expected_offset) {
      return fmt::format("descriptor {}: frames at {}, expected {}", i, hex(entry.offset),
                         hex(expected_offset));
    }
    if (entry.frames < kMinFrames || entry.frames > kMaxFrames) {
      return fmt::format("descriptor {}: {} frames, expected {} to {}", i, entry.frames, kMinFrames,
                         kMaxFrames);
    }
    const size_t end = entry.offset + entry.frames * kFrameBytes;
    if (end > transport.size()) {
      return fmt::format("descriptor {}: frames end at {}, beyond the transport", i, hex(end));
    }
    entry.tile = word_at(transport, entry.offset + 4);
    tiles.push_back(entry);
    expected_offset = end;
  }
  if (!per_byte) return std::nullopt;

  if (auto at =
          first_other(transport.subspan(kDescriptorBytes, kFirstFrame - kDescriptorBytes), 0)) {
    return fmt::format("descriptor area byte {} is not zero", hex(kDescriptorBytes + *at));
  }
  for (const FramedTile& entry : tiles) {
    for (uint32_t f = 0; f < entry.frames; ++f) {
      const size_t frame = entry.offset + f * kFrameBytes;
      const uint32_t number = word_at(transport, frame);
      const uint32_t tile = word_at(transport, frame + 4);
      const uint32_t flags = word_at(transport, frame + 8);
      const uint32_t zero = word_at(transport, frame + 12);
      const uint32_t expected_flags = f + 1 == entry.frames ? kLastFrame : 0;
      std::string fault;
      if (number != f) {
        fault = fmt::format("frame number {}", number);
      } else if (tile != entry.tile) {
        fault = fmt::format("tile number {} in a frame of tile {}", tile, entry.tile);
      } else if (flags != expected_flags) {
        fault = fmt::format("flags {}, expected {}", hex(flags), hex(expected_flags));
      } else if (zero != 0) {
        fault = fmt::format("word 3 is {}, not zero", hex(zero));
      } else if (auto at = first_other(
                     transport.subspan(frame + kHeaderBytes + kPayloadBytes, kHeaderBytes), 0xFF)) {
        fault = fmt::format("tail byte {} is not 0xff", kHeaderBytes + kPayloadBytes + *at);
      }
      if (!fault.empty()) {
        return fmt::format("tile {} frame {} at {}: {}", entry.tile, f, hex(frame), fault);
      }
    }
  }
  if (auto at = first_other(transport.subspan(expected_offset), 0)) {
    return fmt::format("transport byte {} after the last frame is not zero",
                       hex(expected_offset + *at));
  }
  return std::nullopt;
}

}  // namespace

void SimDevice::host_mark(uint32_t value) {
  uint32_t& mark = registers_[dev::kHostMark / 4];
  if (mark_due_) {
    violation(fmt::format("host mark {} written while the device was consuming mark {}", value,
                          pending_mark_));
    return;
  }
  mark = value;
  if (value == 0) {
    // Only the device clears the mark while the bootloader waits for one.
    if (record_.stage == Stage::Batches || record_.stage == Stage::SentinelSeen) {
      violation("host mark written with 0 while the bootloader waits for a mark");
    }
    return;
  }
  switch (record_.stage) {
    case Stage::Reset:
      violation(fmt::format("host mark {} before the bootloader was installed", value));
      return;
    case Stage::Batches:
      if (value != 1) {
        violation(fmt::format("bootloader handed mark {}, expected 1", value));
        return;
      }
      if (ccsr_unflushed_) {
        violation("transport handed over before the CCSR write was flushed by a read");
        return;
      }
      break;
    case Stage::SentinelSeen:
      break;
    case Stage::Running:
      // The application's startup handshake: it answers on the acknowledge register.
      session_mark(value);
      return;
  }
  pending_mark_ = value;
  if (record_.stage == Stage::SentinelSeen) {
    mark_due_ = elapsed_ + response_time(Stall::Step::Final);
  } else if (record_.batches < expected_batches()) {
    signal_at(Stall::Step::Batch, record_.batches);
    mark_due_ = elapsed_ + response_time(Stall::Step::Batch, record_.batches);
  } else {
    mark_due_ = elapsed_ + response_time(Stall::Step::Sentinel);
  }
}

void SimDevice::acknowledge(uint32_t value) {
  if (acknowledge_due_) {
    violation(fmt::format("acknowledge {} written while the device was consuming one", value));
    return;
  }
  registers_[dev::kAcknowledge / 4] = value;
  if (value == 0) return;
  if (value != dev::kAcknowledgeValue) {
    violation(fmt::format("acknowledge {} written, expected {}", value, dev::kAcknowledgeValue));
    return;
  }
  if (record_.stage != Stage::Running) {
    violation(fmt::format("acknowledge {} before the application was started", value));
    return;
  }
  session_acknowledge();
}

void SimDevice::consume_mark() {
  mark_due_.reset();
  if (record_.stage == Stage::SentinelSeen) {
    if (options_.stall && options_.stall->step == Stall::Step::Final) return;
    record_.final_mark = pending_mark_;
    record_.stage = Stage::Running;
    reset_session();
    registers_[dev::kHostMark / 4] = cleared_mark();
    // The application posts its status in the upper half of the acknowledge register too.
    uint32_t& acknowledge = registers_[dev::kAcknowledge / 4];
    acknowledge =
        (acknowledge & dev::kMarkMask) | (registers_[dev::kHostMark / 4] & ~dev::kMarkMask);
    return;
  }
  if (record_.stage == Stage::Batches) consume_transport();
}

std::span<const uint8_t> SimDevice::transport() const {
  auto slot = record_.slots.find(0);
  if (slot == record_.slots.end()) return {};
  return {reinterpret_cast<const uint8_t*>(slot->second.address), slot->second.size};
}

// Whether slot 0 and the exchange blocks are set up for the device to read the transport.
bool SimDevice::transport_ready() {
  auto slot = record_.slots.find(dev::kTransportSlot);
  if (slot == record_.slots.end()) {
    violation("transport slot 0 is not attached");
    return false;
  }
  if (!transport_ccsr_ || slot->second.size != dev::kTransportBytes) {
    violation("transport slot 0 was not attached as the transport after the bootloader install");
    return false;
  }
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t expected = i < 8 ? kPrimaryBlock : kParkedBlock;
    const uint32_t value = registers_[exchange_block_offset(i) / 4];
    if (value != expected) {
      violation(fmt::format("exchange block {} holds {} during the transport, expected {}", i,
                            hex(value), hex(expected)));
      return false;
    }
  }
  const uint32_t ccsr = registers_[dev::kCcsr / 4];
  if ((ccsr & kCcsrExchangeBits) != 0) {
    violation(fmt::format("CCSR {} has bits 0x402 set during the transport", hex(ccsr)));
    return false;
  }
  return true;
}

void SimDevice::consume_transport() {
  if (!transport_ready()) return;
  const std::span<const uint8_t> bytes = transport();
  const uint32_t batch = record_.batches;
  const bool sentinel = bytes.size() >= 4 && word_at(bytes, 0) == 0xFFFFFFFF;
  const auto stalled = [&](Stall::Step step) {
    return options_.stall && options_.stall->step == step &&
           (step != Stall::Step::Batch || options_.stall->batch == batch);
  };

  if (sentinel) {
    if (batch < expected_batches()) {
      violation(fmt::format("execute sentinel after {} of {} batches", batch, expected_batches()));
      return;
    }
    if (options_.checks) {
      if (auto at = first_other(bytes, 0xFF)) {
        violation(fmt::format("execute sentinel byte {} is not 0xff", hex(*at)));
        return;
      }
    }
    if (stalled(Stall::Step::Sentinel)) return;
    record_.stage = Stage::SentinelSeen;
    registers_[dev::kHostMark / 4] = cleared_mark();
    return;
  }

  if (batch >= expected_batches()) {
    violation(fmt::format("batch {} beyond the {} batches of {} tiles", batch, expected_batches(),
                          record_.installed_tiles));
    return;
  }
  if (stalled(Stall::Step::Batch)) return;
  std::vector<FramedTile> tiles;
  if (auto fault = read_batch(bytes, options_.checks, tiles)) {
    violation(fmt::format("batch {}: {}", batch, *fault));
    return;
  }
  for (size_t i = 0; i < tiles.size(); ++i) {
    const bool repeated = std::any_of(tiles.begin(), tiles.begin() + i,
                                      [&](const FramedTile& t) { return t.tile == tiles[i].tile; });
    if (repeated || loaded_tiles_.count(tiles[i].tile) != 0) {
      violation(fmt::format("batch {}: tile {} loaded twice", batch, tiles[i].tile));
      return;
    }
  }
  if (options_.tile_order) {
    // Batch b carries the package's tiles 64b to 64b + 63, in the package's order.
    const std::vector<uint32_t>& order = *options_.tile_order;
    for (size_t i = 0; i < tiles.size(); ++i) {
      const size_t position = batch * kTilesPerBatch + i;
      if (position >= order.size()) {
        violation(fmt::format("batch {}: descriptor {} beyond the package's {} tiles", batch, i,
                              order.size()));
        return;
      }
      if (tiles[i].tile != order[position]) {
        violation(fmt::format("batch {}: descriptor {} holds tile {}, the package's tile {} is {}",
                              batch, i, tiles[i].tile, position, order[position]));
        return;
      }
    }
  }
  for (const FramedTile& entry : tiles) {
    loaded_tiles_.insert(entry.tile);
    record_.tile_frames[entry.tile] = entry.frames;
    std::vector<uint8_t>& memory = record_.tile_bytes[entry.tile];
    memory.clear();
    if (!options_.checks) continue;
    memory.reserve(entry.frames * kPayloadBytes);
    for (uint32_t f = 0; f < entry.frames; ++f) {
      const uint8_t* payload = bytes.data() + entry.offset + f * kFrameBytes + kHeaderBytes;
      memory.insert(memory.end(), payload, payload + kPayloadBytes);
    }
  }
  ++record_.batches;
  registers_[dev::kHostMark / 4] = cleared_mark();
  if (record_.batches == expected_batches() && stalled(Stall::Step::BeforeSentinel)) {
    raise_after_clear_seen_ = true;
  }
}

}  // namespace kiv_sim
