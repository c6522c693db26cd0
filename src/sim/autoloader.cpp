// The hardware autoloader. The host resets it (control 0), streams the bootloader one word at a
// time through the data port, then issues two commands, each announced by bit 8 of the control
// word, which reads back set while the command runs:
//
//   load     control = W | 0x100100, descriptor = L | 0x2000000: the streamed L bytes become the
//            descriptor area (L a whole number of KiB, at most 4 KiB, W = (L/4 - 1) & 0x3F);
//   install  control = (N - 1) << 9 | 0x100 | W, descriptor = L/1024 | 0x209C000: the descriptor
//            area is copied into N tiles, which then run the secondary bootloader.
//
// The data port is a posted path that holds 32 words; the host must read the window (the
// driver reads the control register) after every 32 words or words are lost.
#include <fmt/format.h>

#include "sim/sim_device.h"
#include "support/text.h"

namespace kiv_sim {

using kiv_support::hex;

namespace {

constexpr uint32_t kStart = dev::kAutoloaderStart;
constexpr uint32_t kLoadCommand = dev::kAutoloaderLoad;
constexpr uint32_t kLoadDescriptor = dev::kLoadDescriptor;
constexpr uint32_t kInstallDescriptor = dev::kInstallDescriptor;
constexpr uint32_t kMaxBytes = dev::kBootloaderMaxBytes;
constexpr uint32_t kPostedWords = dev::kPostedDataWords;
constexpr uint32_t kTilesPerBatch = dev::kTilesPerBatch;

uint32_t word_mask(size_t words) {
  return static_cast<uint32_t>(words - 1) & 0x3F;
}

}  // namespace

bool SimDevice::autoloader_busy() const {
  return autoloader_stuck_ || autoloader_done_.has_value();
}

void SimDevice::autoloader_data(uint32_t value) {
  registers_[dev::kAutoloaderData / 4] = value;
  if (autoloader_busy()) {
    violation("autoloader data written while busy");
    return;
  }
  if (++posted_words_ > kPostedWords) {
    if (!overflow_reported_) {
      violation(fmt::format("autoloader data word {} posted without a read after the previous {}",
                            record_.streamed_words.size(), kPostedWords));
      overflow_reported_ = true;
    }
    return;
  }
  record_.streamed_words.push_back(value);
}

void SimDevice::autoloader_control(uint32_t value) {
  record_.control_writes.push_back(value);
  if (autoloader_busy()) {
    violation(fmt::format("autoloader control {} written while busy", hex(value)));
    return;
  }
  registers_[dev::kAutoloaderControl / 4] = value;
  if (value == 0) {
    record_.streamed_words.clear();
    posted_words_ = 0;
    overflow_reported_ = false;
    return;
  }
  if ((value & kStart) == 0) return;

  // The command runs (busy) whether or not it is well-formed; a malformed one has no effect.
  ++autoloader_commands_;
  if (autoloader_commands_ == options_.stuck_autoloader_command) {
    autoloader_stuck_ = true;
  } else {
    autoloader_done_ = elapsed_ + options_.autoloader_delay;
  }
  const uint32_t descriptor = registers_[dev::kAutoloaderDescriptor / 4];
  pending_command_ = AutoloaderCommand{};
  if ((value & kLoadCommand) != 0) {
    const std::vector<uint32_t>& words = record_.streamed_words;
    const size_t bytes = words.size() * 4;
    if (words.empty() || bytes % 1024 != 0 || bytes > kMaxBytes) {
      violation(
          fmt::format("autoloader load of {} streamed words: not 1 to 4 whole KiB", words.size()));
      return;
    }
    const uint32_t expected_descriptor = static_cast<uint32_t>(bytes) | kLoadDescriptor;
    const uint32_t expected_control = word_mask(words.size()) | kLoadCommand | kStart;
    if (descriptor != expected_descriptor || value != expected_control) {
      violation(fmt::format("autoloader load with descriptor {} and control {}, expected {} and {}",
                            hex(descriptor), hex(value), hex(expected_descriptor),
                            hex(expected_control)));
      return;
    }
    pending_command_.valid = true;
    return;
  }

  pending_command_.install = true;
  if (descriptor_area_.empty()) {
    violation("autoloader install without a loaded descriptor area");
    return;
  }
  const uint32_t tiles = ((value >> 9) & 0x7FF) + 1;
  const uint32_t expected_descriptor =
      static_cast<uint32_t>(descriptor_area_.size() * 4 / 1024) | kInstallDescriptor;
  const uint32_t expected_control = (tiles - 1) << 9 | kStart | word_mask(descriptor_area_.size());
  if (descriptor != expected_descriptor || value != expected_control) {
    violation(
        fmt::format("autoloader install with descriptor {} and control {}, expected {} and {}",
                    hex(descriptor), hex(value), hex(expected_descriptor), hex(expected_control)));
    return;
  }
  if (tiles % kTilesPerBatch != 0) {
    violation(fmt::format("autoloader install into {} tiles: not whole batches of {}", tiles,
                          kTilesPerBatch));
    return;
  }
  pending_command_.valid = true;
  pending_command_.tiles = tiles;
}

void SimDevice::finish_autoloader() {
  autoloader_done_.reset();
  if (!pending_command_.valid) return;
  if (!pending_command_.install) {
    descriptor_area_ = record_.streamed_words;
    return;
  }
  record_.installed_bootloader = descriptor_area_;
  record_.installed_tiles = pending_command_.tiles;
  record_.stage = Stage::Batches;
  record_.batches = 0;
  record_.final_mark.reset();
  loaded_tiles_.clear();
  mark_due_.reset();
  // The exchange enable that the transport needs comes after the install.
  exchange_enabled_ = false;
  transport_released_ = false;
  install_ccsr_ = registers_[dev::kCcsr / 4];
}

}  // namespace kiv_sim
