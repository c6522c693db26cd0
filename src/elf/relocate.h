// The Brennock relocation encoder: patches one resolved relocation into a linked tile image.
//
// The device's relocation types are numbered 0 to 17 and have no symbolic names. Each type is one
// row of a table (field, shift, limit, whether it measures from the image base); one generic
// routine checks the value against the row and encodes it. The image offset, the type and the
// image base have types of their own so that they cannot be passed in each other's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "elf/elf_error.h"
#include "support/result.h"

namespace kiv_elf {

// A byte position in the linked image.
enum class ImageOffset : size_t {};
// An ELF relocation type number (ELF32_R_TYPE).
enum class RelocationType : uint32_t {};
// The address that base-relative types measure from (the image's load base).
enum class ImageBase : uint32_t {};

// Encodes `value` into the field that `type` describes at `offset`. A value the field cannot
// represent, a field past the end of the image or an unknown type fails with a Link error and
// leaves the image unchanged.
kiv_support::Result<void, ElfError> apply_relocation(std::span<uint8_t> image, ImageOffset offset,
                                                     RelocationType type, uint64_t value,
                                                     ImageBase base);

// apply_relocation() without an error value, for callers that patch many fields: how the
// encoding ended, and for an unrepresentable value the value the error names. The image is
// unchanged unless the status is Done.
struct RelocationOutcome {
  enum class Status : uint8_t { Done, Unknown, Unrepresentable, Outside };
  Status status = Status::Done;
  uint64_t shown = 0;
};
RelocationOutcome encode_relocation(std::span<uint8_t> image, ImageOffset offset,
                                    RelocationType type, uint64_t value, ImageBase base);
// The Link error of an outcome other than Done.
ElfError relocation_error(RelocationType type, RelocationOutcome outcome);

}  // namespace kiv_elf
