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

ElfError unrepresentable(uint32_t type, uint64_t value) {
  return ElfError::link(
      fmt::format("unrepresentable relocation type {} value 0x{:x}", type, value));
}

ElfError outside() {
  return ElfError::link("relocation outside section");
}

bool aligned(uint64_t value, uint8_t shift) {
  return (value & ((uint64_t{1} << shift) - 1)) == 0;
}

// The value the row's field receives, or the unrepresentable error naming the value that failed
// its test at that step.
Result<uint64_t, ElfError> encoded_field(const Row& row, uint32_t type, uint64_t value,
                                         uint32_t base) {
  switch (row.from_base) {
    case FromBase::No:
      if (!aligned(value, row.shift)) return err(unrepresentable(type, value));
      break;
    case FromBase::SubtractFirst:
      if (value < base) return err(unrepresentable(type, value));
      value -= base;
      if (!aligned(value, row.shift)) return err(unrepresentable(type, value));
      break;
    case FromBase::AlignFirst:
      if (!aligned(value, row.shift)) return err(unrepresentable(type, value));
      if (value < base) return err(unrepresentable(type, value));
      value -= base;
      break;
  }
  const uint64_t field = value >> row.shift;
  if (field > row.limit) return err(unrepresentable(type, field));
  return field;
}

std::array<uint8_t, 8> little_endian(uint64_t value) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

Result<void, ElfError> write_word(std::span<uint8_t> image, ImageOffset offset, uint32_t word) {
  const auto bytes = little_endian(word);
  return write(image, offset, std::span<const uint8_t>(bytes).first(4));
}

}  // namespace

Result<uint32_t, ElfError> read_u32(std::span<const uint8_t> image, ImageOffset offset) {
  const auto at = static_cast<size_t>(offset);
  if (at > image.size() || image.size() - at < 4) return err(outside());
  return static_cast<uint32_t>(image[at]) | (static_cast<uint32_t>(image[at + 1]) << 8) |
         (static_cast<uint32_t>(image[at + 2]) << 16) |
         (static_cast<uint32_t>(image[at + 3]) << 24);
}

Result<void, ElfError> write(std::span<uint8_t> image, ImageOffset offset,
                             std::span<const uint8_t> bytes) {
  const auto at = static_cast<size_t>(offset);
  if (at > image.size() || image.size() - at < bytes.size()) return err(outside());
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<ptrdiff_t>(at));
  return {};
}

Result<void, ElfError> apply_relocation(std::span<uint8_t> image, ImageOffset offset,
                                        RelocationType relocation, uint64_t value,
                                        ImageBase image_base) {
  const auto type = static_cast<uint32_t>(relocation);
  if (type >= kRows.size() || !kRows[type].known)
    return err(ElfError::link(fmt::format("unknown Brennock relocation {}", type)));
  const Row& row = kRows[type];
  if (row.store == Store::Nothing) return {};

  KIV_TRY(const uint64_t field, encoded_field(row, type, value, static_cast<uint32_t>(image_base)));
  switch (row.store) {
    case Store::Nothing:
      return {};
    case Store::Bytes:
      // A one-byte field outside the image reads as a value the image cannot hold.
      if (row.bytes == 1 && static_cast<size_t>(offset) >= image.size())
        return err(unrepresentable(type, value));
      return write(image, offset, std::span<const uint8_t>(little_endian(field)).first(row.bytes));
    case Store::LowBits: {
      KIV_TRY(const uint32_t word, read_u32(image, offset));
      const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << row.bits) - 1);
      return write_word(image, offset, (word & ~mask) | static_cast<uint32_t>(field));
    }
    case Store::SplitImm16: {
      KIV_TRY(const uint32_t word, read_u32(image, offset));
      const auto w = static_cast<uint32_t>(field);
      return write_word(image, offset, (word & 0xFFF0F000) | ((w & 0xF000) << 4) | (w & 0x0FFF));
    }
  }
  return {};
}

}  // namespace kiv_elf
