// The relocation encoder, one table row per case: the bytes written for representable values and
// the exact error (with the value it names) for the others, on an image prefilled with a pattern
// so that bits outside a field show whether they were kept.
#include "elf/relocate.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/elf/relocate_testing.h"

namespace {

using kiv_elf::apply_relocation;
using kiv_elf::ImageBase;
using kiv_elf::ImageOffset;
using kiv_elf::RelocationType;

// Splits a 32-bit word into four bytes, least significant first, so a row can state a field's
// expected word as one hex number; for example 0xABC12345 becomes 0x45, 0x23, 0xC1, 0xAB.
std::vector<uint8_t> le32(uint32_t word) {
  // Each static_cast to uint8_t keeps only the low eight bits of the shifted word, which is what
  // picks out one byte per position.
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
          static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

// One table row: the relocation type number, the value passed to apply_relocation, the base used
// by base-relative types, and the image and offset it acts on.
struct Case {
  const char* what;
  uint32_t type;
  uint64_t value;
  // Defaults to zero so rows for types that ignore the base need not mention it.
  uint32_t base = 0;
  // Eight bytes of 0xAA by default, so any byte the encoder changes outside its field shows up as
  // a difference from the pattern.
  std::vector<uint8_t> before = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // Byte position in the image where the field starts; some rows put it at or near the end to
  // reach the bounds errors.
  size_t offset = 0;
  // The whole image afterwards, or the error text.
  std::optional<std::vector<uint8_t>> after = std::nullopt;
  // Compared with the error's text only when after is empty; the hex value it names is lowercase
  // and, for some types, is the scaled or base-relative result rather than the raw input, as in
  // type 7 where 0x100000 is reported as 0x40000.
  std::string error = "";
};

// Builds an image from a shorter prefix padded with the 0xAA pattern up to size bytes; with({0xAA,
// 0xFF, 0xFF}) gives those three bytes followed by five 0xAA.
std::vector<uint8_t> with(std::vector<uint8_t> prefix, size_t size = 8) {
  // resize appends only when the prefix is shorter; a prefix longer than size would be cut, so
  // size must cover the whole field.
  prefix.resize(size, 0xAA);
  return prefix;
}

// Value-parameterized fixture: every Case in the instantiation below runs EncodesOrRejects once.
class RelocationTable : public ::testing::TestWithParam<Case> {};

// One body serves both outcomes, chosen by whether the row sets after.
TEST_P(RelocationTable, EncodesOrRejects) {
  const Case& c = GetParam();
  // Works on a copy so c.before stays intact for the unchanged-image check on failure.
  std::vector<uint8_t> image = c.before;
  // The row's raw numbers are wrapped in the typed arguments apply_relocation takes; the image is
  // changed in place, which is what the comparisons below inspect.
  const auto result = apply_relocation(image, ImageOffset{c.offset}, RelocationType{c.type},
                                       c.value, ImageBase{c.base});
  // A row with after set expects success, and its error field is then ignored.
  if (c.after) {
    // ASSERT ends the row at once if the call failed, so the image comparison does not run; the
    // streamed message shows the error.
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(image, *c.after);
  } else {
    // A row without after expects a rejection.
    ASSERT_FALSE(result.ok());
    // Every rejection in the table, including unknown type numbers and out-of-bounds offsets, must
    // be of the Link kind.
    EXPECT_EQ(result.error().kind(), kiv_elf::ElfError::Kind::Link);
    EXPECT_EQ(result.error().text(), c.error);
    // A rejection must leave every byte as it was, so range and bounds checks have to happen
    // before any byte is written.
    EXPECT_EQ(image, c.before) << "a failed relocation must leave the image unchanged";
  }
}

// The default image left untouched, used as the expected result for rows that must write nothing.
const std::vector<uint8_t> kPattern(8, 0xAA);

// Instantiates the suite under the prefix Types; the final lambda names each generated test after
// its row.
INSTANTIATE_TEST_SUITE_P(
    Types, RelocationTable,
    ::testing::Values(
        // Type 0 writes nothing, wherever it points.
        Case{.what = "none", .type = 0, .value = 0x1234, .offset = 100, .after = kPattern},
        // Type 1: one byte; an offset outside the image reads as unrepresentable.
        Case{.what = "byte",
             .type = 1,
             .value = 0xFF,
             .offset = 7,
             .after = std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xFF}},
        Case{.what = "byte too big",
             .type = 1,
             .value = 0x100,
             .error = "unrepresentable relocation type 1 value 0x100"},
        Case{.what = "byte outside",
             .type = 1,
             .value = 0x12,
             .offset = 8,
             .error = "unrepresentable relocation type 1 value 0x12"},
        // Type 2: 16 bits.
        Case{.what = "half max",
             .type = 2,
             .value = 0xFFFF,
             .offset = 1,
             .after = with({0xAA, 0xFF, 0xFF})},
        Case{.what = "half too big",
             .type = 2,
             .value = 0x10000,
             .error = "unrepresentable relocation type 2 value 0x10000"},
        Case{.what = "half straddles end",
             .type = 2,
             .value = 1,
             .offset = 7,
             .error = "relocation outside section"},
        // Type 3: low 20 bits of the word, the rest kept, old field bits dropped.
        Case{.what = "low 20",
             .type = 3,
             .value = 0x00042,
             .before = with(le32(0xABC12345)),
             .after = with(le32(0xABC00042))},
        Case{.what = "low 20 too big",
             .type = 3,
             .value = 0x100000,
             .error = "unrepresentable relocation type 3 value 0x100000"},
        // Type 4: 32 bits.
        Case{.what = "word",
             .type = 4,
             .value = 0xDEADBEEF,
             .offset = 4,
             .after = std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0xEF, 0xBE, 0xAD, 0xDE}},
        Case{.what = "word too big",
             .type = 4,
             .value = 0x100000000,
             .error = "unrepresentable relocation type 4 value 0x100000000"},
        // Type 5: 64 bits, any value; must fit in the image.
        Case{.what = "double",
             .type = 5,
             .value = 0x0102030405060708,
             .after = std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}},
        Case{.what = "double 4 bytes before the end",
             .type = 5,
             .value = 0,
             .offset = 4,
             .error = "relocation outside section"},
        // Type 6: (value - base) / 4 in 16 bits; each error names the value it tested.
        Case{.what = "base-relative",
             .type = 6,
             .value = 0x4C010,
             .base = 0x4C000,
             .after = with({0x04, 0x00})},
        Case{.what = "below base",
             .type = 6,
             .value = 0x4BFFC,
             .base = 0x4C000,
             .error = "unrepresentable relocation type 6 value 0x4bffc"},
        Case{.what = "base-relative misaligned",
             .type = 6,
             .value = 0x4C002,
             .base = 0x4C000,
             .error = "unrepresentable relocation type 6 value 0x2"},
        Case{.what = "base-relative too far",
             .type = 6,
             .value = 0x4C000 + 0x40000,
             .base = 0x4C000,
             .error = "unrepresentable relocation type 6 value 0x10000"},
        // Types 7 and 8: value / 4 in the low 18 or 19 bits.
        Case{.what = "low 18 scaled",
             .type = 7,
             .value = 0x4,
             .before = with(le32(0xFFFFFFFF)),
             .after = with(le32(0xFFFC0001))},
        Case{.what = "low 18 misaligned",
             .type = 7,
             .value = 0x1002,
             .error = "unrepresentable relocation type 7 value 0x1002"},
        Case{.what = "low 18 too big",
             .type = 7,
             .value = 0x100000,
             .error = "unrepresentable relocation type 7 value 0x40000"},
        Case{.what = "low 19 scaled",
             .type = 8,
             .value = 0x100000,
             .before = with(le32(0xFFFFFFFF)),
             .after = with(le32(0xFFFC0000))},
        Case{.what = "low 19 too big",
             .type = 8,
             .value = 0x200000,
             .error = "unrepresentable relocation type 8 value 0x80000"},
        // Type 9: split immediate, word bits 0xFFF0F000 kept.
        Case{.what = "split",
             .type = 9,
             .value = 0x1FFFC,
             .before = with(le32(0xFFFFFFFF)),
             .after = with(le32(0xFFF0F000 | 0x70FFF))},
        Case{.what = "split from base",
             .type = 9,
             .value = 0x4C000 + 0x4 * 0xA123,
             .base = 0x4C000,
             .before = with(le32(0)),
             .after = with(le32(0xA0123))},
        Case{.what = "split misaligned shows the value",
             .type = 9,
             .value = 0x4C002,
             .base = 0x4C000,
             .error = "unrepresentable relocation type 9 value 0x4c002"},
        Case{.what = "split below base",
             .type = 9,
             .value = 0x4BFFC,
             .base = 0x4C000,
             .error = "unrepresentable relocation type 9 value 0x4bffc"},
        Case{.what = "split too far",
             .type = 9,
             .value = 0x40000,
             .error = "unrepresentable relocation type 9 value 0x10000"},
        Case{.what = "split outside",
             .type = 9,
             .value = 0,
             .offset = 6,
             .error = "relocation outside section"},
        // Types 14 to 16: value / 8, 16, 32 in 16 bits.
        Case{.what = "scaled by 8", .type = 14, .value = 0x7FFF8, .after = with({0xFF, 0xFF})},
        Case{.what = "scaled by 8 misaligned",
             .type = 14,
             .value = 0x7FFFC,
             .error = "unrepresentable relocation type 14 value 0x7fffc"},
        Case{.what = "scaled by 16", .type = 15, .value = 0x120, .after = with({0x12, 0x00})},
        Case{.what = "scaled by 16 too big",
             .type = 15,
             .value = 0x100000,
             .error = "unrepresentable relocation type 15 value 0x10000"},
        Case{.what = "scaled by 32", .type = 16, .value = 0x20, .after = with({0x01, 0x00})},
        Case{.what = "scaled by 32 misaligned",
             .type = 16,
             .value = 0x30,
             .error = "unrepresentable relocation type 16 value 0x30"},
        // Type 17: low 21 bits.
        Case{.what = "low 21",
             .type = 17,
             .value = 0x1FFFFF,
             .before = with(le32(0)),
             .after = with(le32(0x1FFFFF))},
        Case{.what = "low 21 too big",
             .type = 17,
             .value = 0x200000,
             .error = "unrepresentable relocation type 17 value 0x200000"},
        // Reserved and unknown numbers fail whatever the value.
        Case{.what = "reserved 10",
             .type = 10,
             .value = 0,
             .error = "unknown Brennock relocation 10"},
        Case{.what = "reserved 12",
             .type = 12,
             .value = 0,
             .error = "unknown Brennock relocation 12"},
        Case{.what = "reserved 13",
             .type = 13,
             .value = 0,
             .error = "unknown Brennock relocation 13"},
        Case{.what = "past the table",
             .type = 18,
             .value = 0,
             .error = "unknown Brennock relocation 18"},
        Case{.what = "far past the table",
             .type = 255,
             .value = 0,
             .error = "unknown Brennock relocation 255"}),
    [](const auto& info) {
      // Generated test names may hold only letters, digits and underscores, so the row's what is
      // copied and then rewritten.
      std::string name = info.param.what;
      // Every other character, such as a space, becomes an underscore: "byte too big" becomes
      // byte_too_big; the what strings must stay distinct after this rewrite.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      // Returned by value as the name of this instance of EncodesOrRejects.
      return name;
    });

// Checks the bounds helpers directly on a five-byte image, including offsets near SIZE_MAX where
// adding the access size would wrap.
TEST(RelocationBounds, ReadAndWriteStayInsideTheImage) {
  std::vector<uint8_t> image{1, 2, 3, 4, 5};
  // A little-endian read at offset 1 takes bytes 2, 3, 4 and 5, giving 0x05040302.
  EXPECT_EQ(*kiv_elf_testing::read_u32(image, ImageOffset{1}), 0x05040302u);
  // Offset 2 would need bytes at indexes 2 to 5, but the last index is 4, so the read is rejected
  // with the same text the encoder reports.
  EXPECT_EQ(kiv_elf_testing::read_u32(image, ImageOffset{2}).error().text(),
            "relocation outside section");
  // An offset so large that offset + 4 wraps must not pass the check.
  EXPECT_FALSE(kiv_elf_testing::read_u32(image, ImageOffset{SIZE_MAX - 1}).ok());
  // Two bytes used for the write checks that follow.
  const std::vector<uint8_t> two{9, 9};
  // SIZE_MAX plus two wraps to a small number, so a check built on that sum alone would wrongly
  // pass.
  EXPECT_FALSE(kiv_elf_testing::write(image, ImageOffset{SIZE_MAX}, two).ok());
  // At offset 4 the second byte would fall at index 5, one past the end.
  EXPECT_FALSE(kiv_elf_testing::write(image, ImageOffset{4}, two).ok());
  // Neither failed write may change any byte of the image.
  EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // Offset 3 covers the last two bytes exactly, so the write succeeds.
  EXPECT_TRUE(kiv_elf_testing::write(image, ImageOffset{3}, two).ok());
  // Only the two written positions change, from 4 and 5 to 9 and 9.
  EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3, 9, 9}));
}

}  // namespace
