// The application loader: bootloader install through the autoloader, then framed tile batches
// through the transport with the host-mark handshake, the execute sentinel and the final mark.
#include "driver/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <optional>

#include "driver/exchange_buffer_guard.h"
#include "driver/host_buffer.h"
#include "elf/elf_format.h"
#include "elf/elf_reader.h"
#include "support/little_endian.h"
#include "support/log.h"
#include "support/signal_policy.h"

namespace kiv_driver {

namespace log = kiv_support::log;
using kiv_support::err;

namespace {

// Each autoloader wait gets this long, and install_bootloader waits twice.
constexpr auto kAutoloaderTimeout = std::chrono::seconds(2);
constexpr uint32_t kAutoloaderStart = 0x100100;
constexpr uint32_t kAutoloaderDescriptorArea = 0x2000000;
constexpr uint32_t kAutoloaderTileTarget = 0x209C000;

// A little-endian word at an offset the caller has sized the bytes for: frame headers inside
// their frame, descriptor entries inside the transport's table.
void put_u32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  // store_le32 reports a word that does not fit; the assert checks this only when NDEBUG is not
  // defined, and otherwise the result is dropped.
  [[maybe_unused]] const bool stored = kiv_support::store_le32(bytes, offset, value);
  assert(stored);
}

// Prefixes a failed wait's display text, as in "bootloader batch 1: device timeout: ...".
DriverResult<void> wait_host_mark_cleared(const Device& device, const std::string& prefix) {
  auto waited = device.wait_mark(reg::kHostMark, 0, kMarkTimeout);
  // Any failed wait is reported as a timeout that carries the wait's own message after the prefix.
  if (!waited) return err(DriverError::timeout(prefix + waited.error().message()));
  return {};
}

}  // namespace

DriverResult<Loader> Loader::create(const Device& device, std::span<const uint8_t> elf_bytes) {
  KIV_TRY(kiv_elf::ElfFile elf, kiv_elf::ElfFile::parse(elf_bytes));
  std::optional<std::span<const uint8_t>> found;
  for (const kiv_elf::ProgramHeader& header : elf.program_headers()) {
    // A PT_LOAD header at the bootloader address with zero memsz is skipped, so it neither counts
    // as a duplicate nor as the segment.
    if (header.type != kiv_elf::kPtLoad || header.vaddr != kBootloaderAddress ||
        header.memsz == 0) {
      continue;
    }
    if (found) return err(DriverError::invalid("multiple bootloader load segments"));
    KIV_TRY(std::span<const uint8_t> bytes, elf.segment_data(header.index));
    found = bytes;
  }
  if (!found) return err(DriverError::invalid("missing bootloader segment"));
  if (found->size() > kMaxBootloaderBytes) {
    return err(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // The autoloader needs at least one word; a segment with no file bytes has none to stream.
  if (found->empty()) return err(DriverError::invalid("bootloader segment has no file bytes"));
  std::vector<uint8_t> bootloader(found->begin(), found->end());
  // Padded with zeros to whole 1024-byte blocks, e.g. 1500 file bytes become 2048. After this the
  // length is a multiple of 4 and at least 1024, which install_bootloader relies on.
  bootloader.resize((bootloader.size() + 1023) / 1024 * 1024, 0);
  return Loader(device, std::move(bootloader));
}

DriverResult<void> Loader::install_bootloader(uint32_t tile_count) const {
  const uint32_t length = static_cast<uint32_t>(bootloader_.size());
  // Only the low 6 bits of the word count minus one are kept: 2048 bytes give 512 words, and 511 &
  // 0x3F is 63.
  const uint32_t words = (length / 4 - 1) & 0x3F;
  KIV_LOG_EVENT(log::Level::Debug, kLogTarget, "installing secondary bootloader",
                log::u("tile_count", tile_count), log::u("bootloader_bytes", length));
  const Device& device = *device_;
  KIV_TRY_VOID(device.write_config(reg::kAutoloaderControl, 0));
  // After every 32nd word (k = 31, 63, ...) the control register is read and the value discarded.
  for (uint32_t k = 0; k < length / 4; ++k) {
    // load_le32 is dereferenced unchecked; 4 * k + 4 never passes the padded length.
    const uint32_t word = *kiv_support::load_le32(bootloader_, 4 * k);
    KIV_TRY_VOID(device.write_config(reg::kAutoloaderData, word));
    if ((k & 0x1F) == 0x1F) KIV_TRY_VOID(device.read_config(reg::kAutoloaderControl));
  }
  // Because of the padding, (length / 1024) * 1024 equals length.
  KIV_TRY_VOID(device.write_config(reg::kAutoloaderDescriptor,
                                   (length / 1024) * 1024 | kAutoloaderDescriptorArea));
  KIV_TRY_VOID(device.write_config(reg::kAutoloaderControl, words | kAutoloaderStart));
  KIV_TRY_VOID(device.wait_autoloader(kAutoloaderTimeout));
  // The second descriptor carries the count of 1024-byte blocks, e.g. 2 for 2048 bytes.
  KIV_TRY_VOID(
      device.write_config(reg::kAutoloaderDescriptor, (length / 1024) | kAutoloaderTileTarget));
  // The tile count minus one goes in from bit 9; load only calls this with at least one tile, so
  // it cannot wrap. For 8 tiles and 2048 bytes: 0xE00 | 0x100 | 63.
  KIV_TRY_VOID(
      device.write_config(reg::kAutoloaderControl, ((tile_count - 1) << 9) | 0x100 | words));
  KIV_TRY_VOID(device.wait_autoloader(kAutoloaderTimeout));
  return {};
}

namespace {

// Frame numbers, tile, last-frame flag, the zero word and the 0xFF tail of every frame in
// `framed`; the payloads are left as they are.
void write_frame_headers(uint32_t physical_tile, std::span<uint8_t> framed) {
  // A trailing partial frame is not counted. The header takes the first 16 bytes of each frame,
  // and only the final frame gets kLastFrameFlag.
  const size_t frames = framed.size() / kFrameSize;
  for (size_t f = 0; f < frames; ++f) {
    std::span<uint8_t> frame = framed.subspan(f * kFrameSize, kFrameSize);
    put_u32(frame, 0, static_cast<uint32_t>(f));
    put_u32(frame, 4, physical_tile);
    put_u32(frame, 8, f + 1 == frames ? kLastFrameFlag : 0);
    put_u32(frame, 12, 0);
    std::memset(frame.data() + 16 + kFramePayload, 0xFF, kFrameSize - 16 - kFramePayload);
  }
}

// Copies image bytes at `offset` into the payloads of the frames in `framed`.
void scatter_into_frames(size_t offset, std::span<const uint8_t> bytes, std::span<uint8_t> framed) {
  while (!bytes.empty()) {
    // Offset kFramePayload + 10, for example, lands in frame 1 at byte 10 of its payload, just
    // past that frame's 16-byte header. Each copy stops at the end of a payload.
    const size_t frame = offset / kFramePayload;
    const size_t within = offset % kFramePayload;
    const size_t n = std::min(kFramePayload - within, bytes.size());
    assert((frame + 1) * kFrameSize <= framed.size());
    std::memcpy(framed.data() + frame * kFrameSize + 16 + within, bytes.data(), n);
    bytes = bytes.subspan(n);
    offset += n;
  }
}

}  // namespace

DriverResult<std::vector<uint8_t>> frame_tile(uint32_t physical_tile,
                                              std::span<const uint8_t> image) {
  if (image.empty()) return err(DriverError::invalid("cannot frame empty tile image"));
  const size_t frames = frame_count(image.size());
  // Zero-filled, so payload bytes past the image's end stay zero.
  std::vector<uint8_t> framed(frames * kFrameSize, 0);
  write_frame_headers(physical_tile, framed);
  scatter_into_frames(0, image, framed);
  return framed;
}

DriverResult<void> Loader::load(const kiv_package::Application& application, uint32_t final_mark,
                                kiv_support::Progress& progress) const {
  const Device& device = *device_;
  // Validation and the tile-count check come before the first register write, so a refused
  // application leaves the device untouched.
  KIV_TRY_VOID(application.validate());
  const size_t tile_count = application.tiles.size();
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "loading application",
                log::u("tile_count", tile_count), log::u("final_mark", final_mark));
  // This check also keeps the cast to uint32_t and the tile_count - 1 in install_bootloader in
  // range.
  if (tile_count == 0 || tile_count % kTilesPerBatch != 0 || tile_count > kMaxTiles) {
    return err(DriverError::invalid("tile count is not complete loader batches"));
  }
  KIV_TRY_VOID(install_bootloader(static_cast<uint32_t>(tile_count)));
  KIV_TRY_VOID(device.write_config(reg::kHostExchangeEnable, kHostExchangeEnableValue));

  // Locals are destroyed in reverse order on every return: the guard first, then the attachment
  // detaches slot 0, then the transport is unmapped, as HostBuffer requires.
  KIV_TRY(HostBuffer transport, HostBuffer::create(kTransportSize));
  KIV_TRY(BufferAttachment attachment,
          BufferAttachment::create(device, 0, transport.data(), transport.size()));
  KIV_TRY(ExchangeBufferGuard guard, ExchangeBufferGuard::create(device));
  KIV_TRY_VOID(guard.restore_primary());

  std::span<uint8_t> bytes = transport.bytes_mut();
  kiv_package::Application::ImageLayout layout;  // reused for every tile
  const size_t batches = tile_count / kTilesPerBatch;
  for (size_t b = 0; b < batches; ++b) {
    // Between batches the bootloader waits for the next mark: a place to stop on request.
    if (const auto signal = kiv_support::take_pending_interruption())
      return err(DriverError::interrupted(*signal));
    // Zeroed every batch, so nothing of the previous batch's frames or table survives.
    std::memset(bytes.data(), 0, bytes.size());
    // The table at the front has one 8-byte entry per tile: the frame offset, then the frame
    // count.
    size_t position = kFirstFrameOffset;
    for (size_t i = 0; i < kTilesPerBatch; ++i) {
      const kiv_package::TileImage& tile = application.tiles[b * kTilesPerBatch + i];
      std::optional<uint32_t> lowest;
      // A tile with no segments leaves lowest empty, which never equals the address, and is
      // reported as None.
      for (const auto& segment : tile.segments) {
        if (!lowest || segment.address < *lowest) lowest = segment.address;
      }
      if (lowest != kSecondaryLoaderAddress) {
        return err(DriverError::invalid(fmt::format(
            "tile {} begins at {}, not secondary-loader address 0x{:x}", tile.physical_tile,
            lowest ? fmt::format("Some({})", *lowest) : std::string("None"),
            kSecondaryLoaderAddress)));
      }
      // The image is framed straight from its segments: the transport was zeroed for this
      // batch, so the bytes no segment supplies (and the padding to 0x4134) are zero already.
      KIV_TRY_VOID(application.tile_image_layout(tile.physical_tile, layout));
      // A shorter image is framed at kMinImageBytes; the extra bytes are already zero.
      const size_t image_bytes = std::max<size_t>(layout.length, kMinImageBytes);
      const size_t frames = frame_count(image_bytes);
      if (frames > kMaxFrames) {
        return err(DriverError::invalid(fmt::format(
            "tile {} application image needs {} frames, but the secondary loader accepts at most "
            "{}; image ends beyond 0x{:x}",
            tile.physical_tile, frames, kMaxFrames,
            kSecondaryLoaderAddress + kMaxFrames * kFramePayload)));
      }
      const size_t framed_length = frames * kFrameSize;
      if (position + framed_length > bytes.size()) {
        return err(DriverError::invalid("tile batch exceeds transport"));
      }
      put_u32(bytes, 8 * i, static_cast<uint32_t>(position));
      put_u32(bytes, 8 * i + 4, static_cast<uint32_t>(frames));
      std::span<uint8_t> framed = bytes.subspan(position, framed_length);
      write_frame_headers(tile.physical_tile, framed);
      for (const auto& piece : layout.pieces)
        scatter_into_frames(piece.offset, piece.bytes, framed);
      position += framed_length;
    }
    // Every transport write is ordered before the mark that hands the batch to the device.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    KIV_LOG_EVENT(log::Level::Debug, kLogTarget, "submitting application tile batch",
                  log::u("batch", b), log::u("first_tile", b * kTilesPerBatch),
                  log::u("transport_bytes", position));
    KIV_TRY_VOID(device.set_mark(1));
    // The device clearing the mark means it has taken the batch.
    KIV_TRY_VOID(wait_host_mark_cleared(device, fmt::format("bootloader batch {}: ", b)));
    progress.units(b + 1, batches);
  }

  // The whole transport is filled with 0xFF as the execute sentinel. The device must first clear
  // any earlier mark; then mark 1 is set and waited on again.
  std::memset(bytes.data(), 0xFF, bytes.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  KIV_TRY_VOID(wait_host_mark_cleared(device, "before execute sentinel: "));
  KIV_TRY_VOID(device.set_mark(1));
  KIV_TRY_VOID(wait_host_mark_cleared(device, "execute sentinel: "));
  // A final mark of 0 is replaced by the batch count, e.g. 3 for three batches.
  KIV_TRY_VOID(device.set_mark(final_mark != 0 ? final_mark : static_cast<uint32_t>(batches)));
  KIV_TRY_VOID(wait_host_mark_cleared(device, "application initial sync: "));
  KIV_TRY_VOID(guard.restore_all());
  KIV_LOG_EVENT(log::Level::Info, kLogTarget,
                "application loaded and initial synchronization completed",
                log::u("tile_count", tile_count));
  return {};
}

}  // namespace kiv_driver
