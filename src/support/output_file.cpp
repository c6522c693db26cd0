#include "support/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "support/signal_policy.h"

namespace kiv_support {

namespace {

// The registry the termination cleanup reads. A slot is claimed (Writing), filled, then
// published (Registered) with a release store; the handler only touches Registered slots and
// reads nothing but the slot's own bytes, so it takes no lock and allocates nothing.
enum SlotState : int { kFree = 0, kWriting = 1, kRegistered = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  int directory = -1;
  char name[80] = {};
};
// A process has a handful of outputs in progress at a time; more than this is refused.
std::array<Slot, 32> slots;

constexpr std::string_view kPrefix = ".kiv-";
constexpr size_t kMostSuffix = 32;

int register_temporary(int directory, const std::string& name) {
  install_termination_cleanup();
  for (size_t i = 0; i < slots.size(); ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire))
      continue;
    slots[i].directory = directory;
    std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
    slots[i].state.store(kRegistered, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot >= 0) slots[static_cast<size_t>(slot)].state.store(kFree, std::memory_order_release);
}

uint64_t random_word(int attempt) {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<uint64_t>(::time(nullptr)) * 1000003u + static_cast<uint64_t>(attempt);
  return random;
}

// The process id written in a temporary's name, when the name is one of ours.
std::optional<pid_t> writer_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-')
    return std::nullopt;
  return pid;
}

// The descriptor N of this process that a path such as /proc/self/fd/N or /dev/fd/N names.
std::optional<int> own_descriptor(std::string_view path) {
  const std::string own = fmt::format("/proc/{}/fd/", ::getpid());
  for (const std::string_view prefix :
       {std::string_view("/proc/self/fd/"), std::string_view("/proc/thread-self/fd/"),
        std::string_view("/dev/fd/"), std::string_view(own)}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (error == std::errc() && end == digits.data() + digits.size() && fd >= 0) return fd;
  }
  return std::nullopt;
}

// Where a path's symbolic links lead: a name, which need not exist (a link to a file not yet
// written), or one of this process's open descriptors (/dev/stdout).
struct Resolved {
  std::string path;
  std::optional<int> descriptor;
};

// Follows the symbolic links from `path`; relative links are taken from their link's directory.
Result<Resolved, IoError> resolve_links(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    if (const std::optional<int> fd = own_descriptor(path)) return Resolved{path, fd};
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
      return Resolved{path, std::nullopt};
    std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return err(IoError::last_os_error());
    if (static_cast<size_t>(length) >= target.size()) return err(IoError::from_errno(ENAMETOOLONG));
    target.resize(static_cast<size_t>(length));
    if (target.empty() || target.front() == '/') {
      path = std::move(target);
    } else {
      const size_t slash = path.rfind('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  return err(IoError::from_errno(ELOOP));
}

}  // namespace

void remove_registered_temporaries() {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == kRegistered)
      ::unlinkat(slot.directory, slot.name, 0);
  }
}

Result<TemporaryFile, IoError> TemporaryFile::create(int directory, std::string_view suffix,
                                                     mode_t mode) {
  if (suffix.size() > kMostSuffix) return err(IoError::from_errno(ENAMETOOLONG));
  TemporaryFile file;
  file.directory_ = OwnedFd(::fcntl(directory, F_DUPFD_CLOEXEC, 3));
  if (!file.directory_) return err(IoError::last_os_error());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name =
        fmt::format("{}{}-{:016x}{}", kPrefix, ::getpid(), random_word(attempt), suffix);
    // Registered before it exists, so that no moment passes in which a signal would leave it.
    const int slot = register_temporary(file.directory_.get(), name);
    if (slot < 0) return err(IoError::other("too many temporary files at once"));
    const int fd = ::openat(file.directory_.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      file.fd_ = OwnedFd(fd);
      file.name_ = std::move(name);
      file.slot_ = slot;
      return file;
    }
    const int error = errno;
    unregister_temporary(slot);
    if (error != EEXIST) return err(IoError::from_errno(error));
  }
  return err(IoError::from_errno(EEXIST));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      slot_(std::exchange(other.slot_, -1)) {}

TemporaryFile::~TemporaryFile() {
  fd_.reset();
  if (slot_ < 0) return;
  ::unlinkat(directory_.get(), name_.c_str(), 0);
  unregister_temporary(slot_);
}

Result<void, IoError> TemporaryFile::close() {
  if (fd_ && ::close(fd_.release()) != 0) return err(IoError::last_os_error());
  return {};
}

Result<void, IoError> TemporaryFile::publish(std::string_view name) {
  KIV_TRY_VOID(close());
  if (::renameat(directory_.get(), name_.c_str(), directory_.get(), std::string(name).c_str()) != 0)
    return err(IoError::last_os_error());
  unregister_temporary(std::exchange(slot_, -1));
  return {};
}

bool is_standard_output(const std::string& path) {
  if (path == "-") return true;
  const auto resolved = resolve_links(path);
  if (resolved && resolved->descriptor) return *resolved->descriptor == STDOUT_FILENO;
  // The very file standard output is open on (`-o f > f`). A device is left out: /dev/null as
  // both says nothing about where the document should go.
  struct stat named {};
  struct stat standard {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &standard) == 0 &&
         !S_ISCHR(named.st_mode) && named.st_dev == standard.st_dev &&
         named.st_ino == standard.st_ino;
}

Result<OutputFile, IoError> OutputFile::create(const std::string& path) {
  OutputFile file;
  if (is_standard_output(path)) {
    // Written where standard output stands, as a shell's redirection to it would be, never
    // replaced or truncated.
    file.in_place_ = OwnedFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!file.in_place_) return err(IoError::last_os_error());
    return file;
  }
  KIV_TRY(const Resolved resolved, resolve_links(path));
  if (resolved.descriptor) {
    // One of the streams this process was given (/dev/stdout): written where it stands, as a
    // shell's redirection to it would, never replaced or truncated.
    file.in_place_ = OwnedFd(::fcntl(*resolved.descriptor, F_DUPFD_CLOEXEC, 3));
    if (!file.in_place_) return err(IoError::last_os_error());
    return file;
  }
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return err(IoError::from_errno(EISDIR));
  if (exists && !S_ISREG(existing.st_mode)) {
    // Renaming over a pipe or a device would replace the node itself.
    file.in_place_ = OwnedFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.in_place_) return err(IoError::last_os_error());
    return file;
  }
  const std::string& target = resolved.path;
  if (exists) {
    // Only a name that is provably the file may be renamed onto; a link that leads elsewhere
    // than its name says (a file replaced while we looked) is written through.
    struct stat named {};
    if (::stat(target.c_str(), &named) != 0 || named.st_dev != existing.st_dev ||
        named.st_ino != existing.st_ino) {
      file.in_place_ = OwnedFd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (!file.in_place_) return err(IoError::last_os_error());
      return file;
    }
  }
  const size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  file.final_name_ = slash == std::string::npos ? target : target.substr(slash + 1);
  if (file.final_name_.empty() || file.final_name_ == "." || file.final_name_ == "..")
    return err(IoError::from_errno(EISDIR));
  const OwnedFd directory_fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory_fd) return err(IoError::last_os_error());
  KIV_TRY(TemporaryFile temporary, TemporaryFile::create(directory_fd.get()));
  file.temporary_.emplace(std::move(temporary));
  if (exists) {
    // The owner first: changing it clears the set-user-id and set-group-id bits.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())
      (void)::fchown(file.temporary_->fd(), existing.st_uid, existing.st_gid);
    if (::fchmod(file.temporary_->fd(), existing.st_mode & 07777) != 0)
      return err(IoError::last_os_error());
  }
  return file;
}

Result<void, IoError> OutputFile::commit() {
  if (temporary_) return temporary_->publish(final_name_);
  if (::close(in_place_.release()) != 0) return err(IoError::last_os_error());
  return {};
}

void remove_stale_temporaries(int directory, std::chrono::seconds age) {
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(entries)) {
    const std::optional<pid_t> writer = writer_of(entry->d_name);
    if (!writer || *writer == ::getpid()) continue;
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;  // running, or not ours to ask
    struct stat status {};
    if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || now - status.st_mtim.tv_sec < age.count())
      continue;
    ::unlinkat(directory, entry->d_name, 0);
  }
  ::closedir(entries);
}

}  // namespace kiv_support
