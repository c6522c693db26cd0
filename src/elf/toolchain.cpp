// Compiling a kernel with the SDK tools into its cache entry.
//
// The compiler writes the container itself; the object tool prints the object and the metadata
// to its standard output, which we point at the entry's files. The program's own standard output
// carries results and log lines, so only the compiler inherits it.
#include "elf/toolchain.h"

#include "support/text.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "elf/kernel_cache.h"
#include "support/log.h"
#include "support/output_file.h"
#include "support/owned_fd.h"
#include "support/syscall.h"

extern char** environ;

namespace kiv_elf {

using kiv_support::err;
using kiv_support::IoError;
using kiv_support::OwnedFd;
using kiv_support::Result;
namespace log = kiv_support::log;

namespace {

constexpr std::string_view kTarget = "kiv_elf";

// Posix spawn attributes and file actions, destroyed together.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t* attributes() { return &attributes_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// A cache entry directory, opened without following a link and checked to be ours: the fallback
// root below the system temporary directory is shared between users, and an entry another user
// made could hold anything. Files are written under temporary names beside their final ones and
// renamed into place, so another process sees an entry's files whole or not at all. Temporaries
// that a killed compile left behind are removed when the entry is next opened, once their writer
// is gone and they have sat untouched for a while; a concurrent compile's are never touched.
class EntryDirectory {
 public:
  static Result<EntryDirectory, ElfError> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(IoError::last_os_error());
    EntryDirectory entry(path, OwnedFd(fd));
    struct stat status {};
    if (::fstat(fd, &status) != 0) return err(IoError::last_os_error());
    if (status.st_uid != ::geteuid()) {
      return err(IoError::other(
          fmt::format("kernel cache entry {} is owned by another user", display_path(path))));
    }
    kiv_support::remove_stale_temporaries(fd, kStaleTemporaryAge);
    return entry;
  }

  // A new empty file named after `name`, created exclusively (never through a link).
  Result<kiv_support::TemporaryFile, ElfError> create_temporary(std::string_view name) {
    KIV_TRY(kiv_support::TemporaryFile file,
            kiv_support::TemporaryFile::create(fd_.get(), fmt::format(".{}", name)));
    return file;
  }

  std::filesystem::path path_of(const kiv_support::TemporaryFile& file) const {
    return path_ / file.name();
  }

 private:
  // Long enough that a compile in another process id namespace sharing the cache, whose process
  // id means nothing here, has finished with its temporaries.
  static constexpr std::chrono::seconds kStaleTemporaryAge{3600};

  EntryDirectory(std::filesystem::path path, OwnedFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  OwnedFd fd_;
};

// mkdir -p: every missing parent, an existing directory is fine, anything else in the way is
// the OS's error.
Result<void, ElfError> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == ENOENT && path.has_relative_path() && path.parent_path() != path) {
    KIV_TRY_VOID(make_directories(path.parent_path()));
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    error = errno;
  }
  struct stat status {};
  if (error == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return err(IoError::from_errno(error));
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  return kiv_support::lossy_utf8(path.native());
}

bool has_optimisation_flag(std::span<const std::string> flags) {
  for (const std::string& flag : flags)
    if (flag.starts_with("-O")) return true;
  return false;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", signal);
    if (const char* abbreviation = sigabbrev_np(signal))
      text += fmt::format(" (SIG{})", abbreviation);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", status, status);
}

Result<void, ElfError> run(const ToolCommand& command, std::string_view name) {
  SpawnSetup setup;
  // The front end ignores SIGPIPE and SIGXFSZ and may block signals; a tool starts with the
  // defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
  posix_spawnattr_setsigmask(setup.attributes(), &unblocked);
  posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (command.standard_output)
    posix_spawn_file_actions_adddup2(setup.actions(), *command.standard_output, STDOUT_FILENO);

  std::vector<std::string> words{command.program.native()};
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, command.program.c_str(), setup.actions(),
                                  setup.attributes(), argv.data(), environ);
  if (spawned != 0) return err(IoError::from_errno(spawned));

  int status = 0;
  KIV_TRY_VOID(KIV_SYSCALL(::waitpid(pid, &status, 0)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return err(ElfError::tool(fmt::format("{} exited with {}", name, describe_wait_status(status))));
}

Result<KernelArtifact, ElfError> Toolchain::cached_artifact(
    const std::filesystem::path& source, std::span<const std::string> flags) const {
  return kernel_cache_entry({.target = target,
                             .source = source,
                             .flags = flags,
                             .default_level = !has_optimisation_flag(flags),
                             .compiler = tamc,
                             .object_tool = tam_objdump});
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "tamc", sdk / "bin" / "tam-objdump", "kiv21"};
}

Result<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source,
                                                    const std::filesystem::path& output_directory,
                                                    std::string_view name,
                                                    std::span<const std::string> flags) const {
  KIV_TRY(KernelArtifact artifact, cached_artifact(source, flags));

  std::error_code ignored;
  if (std::filesystem::is_regular_file(artifact.object, ignored) &&
      std::filesystem::is_regular_file(artifact.metadata, ignored) &&
      std::filesystem::is_regular_file(artifact.tb, ignored)) {
    // An entry another user made is refused, not served.
    KIV_TRY(const EntryDirectory entry, EntryDirectory::open(artifact.tb.parent_path()));
    if (artifact.examine(artifact.object).ok()) {
      KIV_LOG_EVENT(log::Level::Debug, kTarget, "using cached kernel artifact",
                    log::shown("source", display_path(source)), log::text("name", name));
      return artifact;
    }
  }

  KIV_LOG_EVENT(log::Level::Info, kTarget, "compiling kernel",
                log::shown("source", display_path(source)), log::text("name", name),
                log::text("target", target));
  KIV_TRY_VOID(make_directories(output_directory));
  KIV_TRY_VOID(make_directories(artifact.tb.parent_path()));
  KIV_TRY(EntryDirectory entry, EntryDirectory::open(artifact.tb.parent_path()));

  // Every file goes to a name of its own first: a concurrent compile of the same source, or one
  // killed half-way, never leaves a cut-off file under a final name.
  KIV_TRY(kiv_support::TemporaryFile tb, entry.create_temporary("kernel.tb"));
  KIV_TRY_VOID(tb.close());
  const std::string tb_path = entry.path_of(tb).native();
  ToolCommand compiler{tamc, {"--target", target}, std::nullopt};
  if (!has_optimisation_flag(flags)) compiler.arguments.emplace_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.insert(compiler.arguments.end(), {source.native(), "-o", tb_path});
  KIV_TRY_VOID(run(compiler, "tamc"));

  KIV_TRY(kiv_support::TemporaryFile object, entry.create_temporary("kernel.o"));
  KIV_TRY_VOID(
      run({tam_objdump, {"extract", target, tb_path}, object.fd()}, "tam-objdump extract"));
  KIV_TRY_VOID(object.close());
  KIV_TRY(kiv_support::TemporaryFile metadata, entry.create_temporary("kernel.json"));
  KIV_TRY_VOID(
      run({tam_objdump, {"metadata", target, tb_path}, metadata.fd()}, "tam-objdump metadata"));
  KIV_TRY_VOID(metadata.close());

  // The object is checked before anything is published, and what this process reports (summary
  // and digest) is of the bytes it publishes, whatever a concurrent compile renames over it later.
  KIV_TRY_VOID(artifact.examine(entry.path_of(object)));
  KIV_TRY_VOID(metadata.publish("kernel.json"));
  KIV_TRY_VOID(tb.publish("kernel.tb"));
  KIV_TRY_VOID(object.publish("kernel.o"));  // last: its presence marks a whole entry
  KIV_LOG_EVENT(log::Level::Info, kTarget, "kernel artifact created",
                log::shown("object", display_path(artifact.object)),
                log::shown("metadata", display_path(artifact.metadata)));
  return artifact;
}

}  // namespace kiv_elf
