// Configuration image replay: the register writes of a captured device bring-up, performed
// through the configuration window. Writes the capture made to the two HSP registers belong to
// the captured run's protocol and are dropped.
//
// Image: "KIVCFG1\0", u32 N, then N records of (u32 register, u32 value), little-endian, nothing
// after the last record.
#include <cstring>

#include "driver/device.h"
#include "support/log.h"

namespace kiv_driver {

namespace log = kiv_support::log;
using kiv_support::err;

namespace {

constexpr char kMagic[8] = {'K', 'I', 'V', 'C', 'F', 'G', '1', '\0'};
constexpr size_t kHeaderSize = 12;
constexpr size_t kRecordSize = 8;

}  // namespace

DriverResult<void> Device::replay_configuration(std::span<const uint8_t> image) const {
  if (image.size() < kHeaderSize || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) {
    return err(DriverError::invalid("bad configuration image"));
  }
  KIV_TRY(uint32_t count, read_u32(image, 8));
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "replaying device configuration",
                log::u("register_writes", count));
  if (image.size() != kHeaderSize + kRecordSize * static_cast<uint64_t>(count)) {
    return err(DriverError::invalid("bad configuration image size"));
  }
  uint64_t skipped = 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t at = kHeaderSize + kRecordSize * k;
    KIV_TRY(uint32_t register_offset, read_u32(image, at));
    KIV_TRY(uint32_t value, read_u32(image, at + 4));
    if (register_offset == reg::kHostMark || register_offset == reg::kAcknowledge) {
      ++skipped;
      continue;
    }
    KIV_TRY_VOID(write_config(register_offset, value));
  }
  KIV_TRY_VOID(clear_host_sync_marks());
  KIV_LOG_EVENT(log::Level::Debug, kLogTarget, "discarded captured HSP protocol writes",
                log::u("skipped_host_sync_writes", skipped));
  return {};
}

}  // namespace kiv_driver
