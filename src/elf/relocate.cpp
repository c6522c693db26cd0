// One row per Brennock relocation type and one check-and-encode routine over the rows.
//
// A row says how the value is prepared (measured from the image base or not, the low bits that
// must be zero and are shifted out), the largest encodable result, and how it is stored: a whole
// little-endian field of 1, 2, 4 or 8 bytes, the low bits of an instruction word, or the split
// 16-bit immediate of type 9. Instruction-word fields keep every bit outside the field; whatever
// the assembler left inside the field is replaced, not added to.
#include "elf/relocate.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

#include "support/little_endian.h"

namespace kiv_elf {

using kiv_support::err;
using kiv_support::Result;

namespace {

enum class Store : uint8_t {
  Nothing,    // type 0
  Bytes,      // overwrite a whole field of `bytes` bytes
  LowBits,    // read-modify-write the low `bits` bits of a 32-bit word
  SplitImm16  // bits 0-11 and 16-19 of a 32-bit word
};

enum class FromBase : uint8_t {
  No,
  // value - base, checked against the base before the alignment (the alignment error shows the
  // difference).
  SubtractFirst,
  // Alignment checked on the value as passed, then the base check, then the subtraction.
  AlignFirst,
};

struct Row {
  bool known = false;
  Store store = Store::Nothing;
  uint8_t bytes = 0;  // Store::Bytes
  uint8_t bits = 0;   // Store::LowBits
  uint8_t shift = 0;  // the low `shift` bits must be zero and are dropped
  FromBase from_base = FromBase::No;
  uint64_t limit = 0;  // largest encodable value after the base and the shift
};

constexpr Row bytes_row(uint8_t bytes, uint64_t limit, uint8_t shift = 0,
                        FromBase from_base = FromBase::No) {
  return {true, Store::Bytes, bytes, 0, shift, from_base, limit};
}
constexpr Row low_bits_row(uint8_t bits, uint8_t shift = 0) {
  return {true, Store::LowBits, 0, bits, shift, FromBase::No, (uint64_t{1} << bits) - 1};
}

constexpr uint64_t kU16 = 0xFFFF;

// Types 10 to 13 are reserved and stay unknown rows; so does everything from 18 up.
constexpr std::array<Row, 18> kRows = {
    Row{true, Store::Nothing},                                          // 0
    bytes_row(1, 0xFF),                                                 // 1
    bytes_row(2, kU16),                                                 // 2
    low_bits_row(20),                                                   // 3
    bytes_row(4, 0xFFFFFFFF),                                           // 4
    bytes_row(8, std::numeric_limits<uint64_t>::max()),                 // 5
    bytes_row(2, kU16, 2, FromBase::SubtractFirst),                     // 6
    low_bits_row(18, 2),                                                // 7
    low_bits_row(19, 2),                                                // 8
    Row{true, Store::SplitImm16, 0, 0, 2, FromBase::AlignFirst, kU16},  // 9
    Row{},                                                              // 10
    Row{},                                                              // 11
    Row{},                                                              // 12
    Row{},                                                              // 13
    bytes_row(2, kU16, 3),                                              // 14
    bytes_row(2, kU16, 4),                                              // 15
    bytes_row(2, kU16, 5),                                              // 16
    low_bits_row(21),                                                   // 17
};

// Errors are built out of line: kept apart, they leave the encoding path small.
[[gnu::cold, gnu::noinline]] ElfError unrepresentable(uint32_t type, uint64_t value) {
  return ElfError::link(
      fmt::format("unrepresentable relocation type {} value 0x{:x}", type, value));
}

[[gnu::cold, gnu::noinline]] ElfError unknown(uint32_t type) {
  return ElfError::link(fmt::format("unknown Brennock relocation {}", type));
}

[[gnu::cold, gnu::noinline]] ElfError outside() {
  return ElfError::link("relocation outside section");
}

// The low `size` (1, 2, 4 or 8) bytes of `value`, little-endian, at `at`; false, with nothing
// written, when they do not all lie inside the image.
bool store(std::span<uint8_t> image, size_t at, uint64_t value, size_t size) {
  switch (size) {
    case 1:
      return kiv_support::store_le<uint8_t>(image, at, static_cast<uint8_t>(value));
    case 2:
      return kiv_support::store_le16(image, at, static_cast<uint16_t>(value));
    case 4:
      return kiv_support::store_le32(image, at, static_cast<uint32_t>(value));
    default:
      return kiv_support::store_le64(image, at, value);
  }
}

}  // namespace

RelocationOutcome encode_relocation(std::span<uint8_t> image, ImageOffset offset,
                                    RelocationType relocation, uint64_t value,
                                    ImageBase image_base) {
  using Status = RelocationOutcome::Status;
  const auto type = static_cast<uint32_t>(relocation);
  if (type >= kRows.size() || !kRows[type].known) return {Status::Unknown, 0};
  const Row& row = kRows[type];
  if (row.store == Store::Nothing) return {Status::Done, 0};

  // Each test names the value it tested: the base-relative types check the base before the
  // alignment (type 6, showing the difference) or after it (type 9, showing the value).
  const uint64_t base = static_cast<uint32_t>(image_base);
  uint64_t v = value;
  if (row.from_base == FromBase::SubtractFirst) {
    if (v < base) return {Status::Unrepresentable, value};
    v -= base;
  }
  if ((v & ((uint64_t{1} << row.shift) - 1)) != 0) return {Status::Unrepresentable, v};
  if (row.from_base == FromBase::AlignFirst) {
    if (v < base) return {Status::Unrepresentable, v};
    v -= base;
  }
  const uint64_t field = v >> row.shift;
  if (field > row.limit) return {Status::Unrepresentable, field};
  const auto at = static_cast<size_t>(offset);
  switch (row.store) {
    case Store::Nothing:
      break;
    case Store::Bytes:
      // A one-byte field outside the image reads as a value the image cannot hold.
      if (row.bytes == 1 && at >= image.size()) return {Status::Unrepresentable, value};
      if (!store(image, at, field, row.bytes)) return {Status::Outside, 0};
      break;
    case Store::LowBits: {
      const std::optional<uint32_t> word = kiv_support::load_le32(image, at);
      if (!word) return {Status::Outside, 0};
      const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << row.bits) - 1);
      kiv_support::store_le32(image, at, (*word & ~mask) | static_cast<uint32_t>(field));
      break;
    }
    case Store::SplitImm16: {
      const std::optional<uint32_t> word = kiv_support::load_le32(image, at);
      if (!word) return {Status::Outside, 0};
      const auto w = static_cast<uint32_t>(field);
      kiv_support::store_le32(image, at, (*word & 0xFFF0F000) | ((w & 0xF000) << 4) | (w & 0x0FFF));
      break;
    }
  }
  return {Status::Done, 0};
}

ElfError relocation_error(RelocationType relocation, RelocationOutcome outcome) {
  const auto type = static_cast<uint32_t>(relocation);
  switch (outcome.status) {
    case RelocationOutcome::Status::Unknown:
      return unknown(type);
    case RelocationOutcome::Status::Unrepresentable:
      return unrepresentable(type, outcome.shown);
    case RelocationOutcome::Status::Outside:
    case RelocationOutcome::Status::Done:
      break;
  }
  return outside();
}

Result<void, ElfError> apply_relocation(std::span<uint8_t> image, ImageOffset offset,
                                        RelocationType type, uint64_t value, ImageBase base) {
  const RelocationOutcome outcome = encode_relocation(image, offset, type, value, base);
  if (outcome.status == RelocationOutcome::Status::Done) return {};
  return err(relocation_error(type, outcome));
}

}  // namespace kiv_elf
