// The Tamber SDK as this program uses it: the compiler `tamc` makes a kernel container from a
// source file, and the object tool `tam-objdump` extracts the kernel's ELF object and its
// metadata from the container. Results live in the kernel cache (kernel_cache.h); a source
// compiled before with the same tools, target and flags runs no tool.
//
// Tools run as child processes with an argument vector, never through a shell, one after the
// other, each waited for before the next starts.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf/elf_error.h"
#include "elf/kernel_artifact.h"
#include "support/result.h"

namespace kiv_elf {

struct Toolchain {
  std::filesystem::path tamc;         // SDK / bin / tamc
  std::filesystem::path tam_objdump;  // SDK / bin / tam-objdump
  std::string target;                 // always "kiv21"

  // Checks nothing: a missing tool shows when it is first identified or run.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // The cached artifact when its three files exist and its object passes inspection; otherwise
  // compiles into the cache entry. `name` only labels log events; `flags` go to the compiler in
  // order. Nothing is written into `output_directory`; it is only created.
  kiv_support::Result<KernelArtifact, ElfError> compile(
      const std::filesystem::path& source, const std::filesystem::path& output_directory,
      std::string_view name, std::span<const std::string> flags) const;

  // The cache entry for this source, flags and pair of tools (kernel_cache_entry). Reads the
  // source and identifies both tools; does not look at the entry.
  kiv_support::Result<KernelArtifact, ElfError> cached_artifact(
      const std::filesystem::path& source, std::span<const std::string> flags) const;
};

// A tool invocation: the program, its arguments after argv[0], and optionally a file descriptor
// that becomes its standard output (otherwise ours is inherited, as are input and error).
struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<int> standard_output;
};

// Runs the tool and waits for it. Failing to start it is Io; anything but exit status 0 is Tool
// "{name} exited with {status}".
kiv_support::Result<void, ElfError> run(const ToolCommand& command, std::string_view name);

// A wait status as "exit status: 1", "signal: 9 (SIGKILL)" or "signal: 6 (SIGABRT) (core
// dumped)".
std::string describe_wait_status(int status);

// Whether the compiler gets "-O2" by default: only when no flag chooses an optimisation level.
bool has_optimisation_flag(std::span<const std::string> flags);

// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kiv_elf
