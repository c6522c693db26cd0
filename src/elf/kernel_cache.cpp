// Where the kernel cache lives and how an entry's key is formed. The key covers everything that
// changes the compiler's output as far as we can see it from outside: the tools are identified by
// path, size and modification time rather than by content, so touching or re-pointing a tool
// invalidates its entries.
#include "elf/kernel_cache.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "support/file.h"

namespace kiv_elf {

using kiv_support::err;
using kiv_support::IoError;
using kiv_support::Result;

namespace {

constexpr std::string_view kVersionTag = "kiv-stack-kernel-cache-v1";
constexpr uint8_t kZero = 0;

template <class T>
void feed_little_endian(kiv_support::Sha256& digest, T value) {
  std::array<uint8_t, sizeof(T)> bytes{};
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  digest.update(bytes);
}

void feed_terminated(kiv_support::Sha256& digest, std::string_view text) {
  digest.update(text);
  digest.update(std::span<const uint8_t>(&kZero, 1));
}

// A variable set to the empty string counts as unset, as the XDG base directory convention has
// it: an empty root would put the cache under whatever the current directory is.
const char* set_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::filesystem::path kernel_cache_root() {
  for (const CacheRoot& root : kCacheRoots) {
    const char* value = set_variable(root.variable);
    if (value == nullptr) continue;
    if (root.below.empty()) return value;
    return std::filesystem::path(value) / root.below;
  }
  return std::filesystem::path(kTemporaryDirectory) / kCacheRoots.back().below;
}

Result<void, ElfError> hash_tool_identity(kiv_support::Sha256& digest,
                                          const std::filesystem::path& tool) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(tool.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return err(IoError::last_os_error());
  struct stat status {};
  if (::stat(resolved.get(), &status) != 0) return err(IoError::last_os_error());

  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  if (status.st_mtim.tv_sec >= 0) {
    seconds = static_cast<uint64_t>(status.st_mtim.tv_sec);
    nanoseconds = static_cast<uint32_t>(status.st_mtim.tv_nsec);
  }
  digest.update(std::string_view(resolved.get()));
  feed_little_endian(digest, static_cast<uint64_t>(status.st_size));
  feed_little_endian(digest, seconds);
  feed_little_endian(digest, nanoseconds);
  return {};
}

Result<KernelArtifact, ElfError> kernel_cache_entry(const KernelCacheKey& inputs) {
  kiv_support::Sha256 key;
  key.update(kVersionTag);
  feed_terminated(key, inputs.target);
  // The source is hashed as it is read: a regular file of any size costs no memory, and a stream
  // (a pipe, /dev/zero) ends at the stream cap.
  KIV_TRY_VOID(kiv_support::read_file_chunks(
      inputs.source.native(), kiv_support::ReadLimit{.stream = kiv_support::kStreamCap},
      [&](std::span<const uint8_t> piece) { key.update(piece); }));
  key.update(std::span<const uint8_t>(&kZero, 1));
  // The default level is hashed without a terminator, so no flags and the single flag "-O2"
  // (which is terminated) give different keys, as their command lines differ in form.
  if (inputs.default_level) key.update(std::string_view("-O2"));
  for (const std::string& flag : inputs.flags) feed_terminated(key, flag);
  KIV_TRY_VOID(hash_tool_identity(key, inputs.compiler));
  KIV_TRY_VOID(hash_tool_identity(key, inputs.object_tool));

  const std::filesystem::path entry = kernel_cache_root() / kiv_support::hex_digest(key.finish());
  return KernelArtifact{entry / "kernel.tb", entry / "kernel.o", entry / "kernel.json"};
}

}  // namespace kiv_elf
