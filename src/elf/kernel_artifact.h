// A compiled kernel as the toolchain and the kernel cache both see it: the three files of one
// cache entry, and what this process found in the object.
#pragma once

#include <filesystem>
#include <optional>

#include "elf/elf_error.h"
#include "elf/inspect.h"
#include "support/result.h"
#include "support/sha256.h"

namespace kiv_elf {

// The three files of one compiled kernel, all in one cache entry directory. The artifact names
// them; it does not hold their contents.
struct KernelArtifact {
  std::filesystem::path tb;        // the compiler's kernel container, "kernel.tb"
  std::filesystem::path object;    // the kernel's ELF object, "kernel.o"
  std::filesystem::path metadata;  // the object tool's metadata output, "kernel.json"

  // What this process found in the object it compiled or took from the cache. Another process
  // may rename a different object over the file afterwards; the artifact keeps describing its
  // own.
  struct Examined {
    ObjectSummary summary;
    kiv_support::Digest digest;
  };
  std::optional<Examined> examined = std::nullopt;

  // inspect_object() of the object file's bytes (of the examined object, once there is one).
  kiv_support::Result<ObjectSummary, ElfError> inspect() const;
  // SHA-256 of the object file's bytes (of the examined object, once there is one).
  kiv_support::Result<kiv_support::Digest, ElfError> digest() const;
  // Reads `file` once, inspects it and keeps its summary and digest as `examined`.
  kiv_support::Result<void, ElfError> examine(const std::filesystem::path& file);
};

}  // namespace kiv_elf
