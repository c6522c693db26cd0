/*
 * Reads kernel objects within the ELF32 size limit and answers their summary and digest, from the
 * stored examination when one exists, otherwise from a fresh read of the object path.
 */
#include "elf/kernel_artifact.h"

#include <utility>
#include <vector>

#include "support/file.h"

namespace kiv_elf {

using kiv_support::Result;

namespace {

// The kernel object is an ELF32 file.
Result<std::vector<uint8_t>, ElfError> read_object(const std::filesystem::path& path) {
  KIV_TRY(auto bytes, kiv_support::read_file(path.native(), kiv_support::kElf32Limit));
  return bytes;
}

}  // namespace

Result<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  if (examined) return examined->summary;
  KIV_TRY(const auto bytes, read_object(object));
  return inspect_object(bytes);
}

Result<kiv_support::Digest, ElfError> KernelArtifact::digest() const {
  if (examined) return examined->digest;
  KIV_TRY(const auto bytes, read_object(object));
  return kiv_support::sha256(bytes);
}

// A single read feeds both the summary and the digest, so they describe the same bytes; examined
// changes only after inspection succeeds, so a failure keeps the earlier value.
Result<void, ElfError> KernelArtifact::examine(const std::filesystem::path& file) {
  KIV_TRY(const auto bytes, read_object(file));
  KIV_TRY(ObjectSummary summary, inspect_object(bytes));
  examined = Examined{std::move(summary), kiv_support::sha256(bytes)};
  return {};
}

}  // namespace kiv_elf
