// The kernel cache: one directory per compiled kernel, named by a SHA-256 key over a version
// tag, the target, the source bytes, the effective flags and the identity (canonical path, size,
// modification time) of both SDK tools. Entry layout: {root}/{key}/kernel.tb, kernel.o and
// kernel.json. There is no index, no lock and no eviction; Toolchain::compile decides whether an
// entry is usable and fills it.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "elf/elf_error.h"
#include "elf/kernel_artifact.h"
#include "support/result.h"
#include "support/sha256.h"

namespace kiv_elf {

// Where the kernel cache may be, in order: below the value of `variable` (that value itself when
// `below` is empty). The first whose variable is set and not empty is the cache; the last also
// stands below kTemporaryDirectory when none is.
struct CacheRoot {
  const char* variable;
  std::string_view below;
};
inline constexpr std::array<CacheRoot, 4> kCacheRoots{{
    {"KIV_KERNEL_CACHE", ""},
    {"XDG_CACHE_HOME", "kiv-veded/kernels"},
    {"HOME", ".cache/kiv-veded/kernels"},
    {"TMPDIR", "kiv-stack-kernels"},
}};
inline constexpr std::string_view kTemporaryDirectory = "/tmp";

// The kernel cache's directory as kCacheRoots gives it. A variable set to the empty string counts
// as unset. Not created here.
std::filesystem::path kernel_cache_root();

// Feeds one tool's identity: its canonical path, then size and modification time (seconds as
// u64, nanoseconds as u32, little-endian; zero before 1970). The tool's contents are not read.
kiv_support::Result<void, ElfError> hash_tool_identity(kiv_support::Sha256& digest,
                                                       const std::filesystem::path& tool);

// Everything a compile's output depends on, as far as it can be seen from outside.
struct KernelCacheKey {
  std::string_view target;
  const std::filesystem::path& source;
  std::span<const std::string> flags;  // in the compiler's order
  bool default_level = false;          // the compiler also gets "-O2"
  const std::filesystem::path& compiler;
  const std::filesystem::path& object_tool;
};

// The entry for that compile: {root}/{SHA-256 of the key in hex}. Reads the source and identifies
// both tools; does not look at the entry.
kiv_support::Result<KernelArtifact, ElfError> kernel_cache_entry(const KernelCacheKey& inputs);

}  // namespace kiv_elf
