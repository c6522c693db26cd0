// Files that others read appear whole or not at all: each is written under a temporary name in
// the directory of the file it becomes and renamed onto that file when complete. A temporary
// never outlives its writer by accident: it is removed when the write fails, when the writer
// returns without publishing it, and when a signal ends the process (the signal policy's
// handler calls remove_registered_temporaries, then the signal takes its default action). Only a
// writer killed outright (SIGKILL, power loss) leaves one behind; its name records its process id,
// so that the next writer in the same directory can tell a dead writer's leftovers from a live
// writer's work (remove_stale_temporaries).
//
// Temporary names are ".kiv-PID-RANDOM" and a short suffix, whatever the final name is: a valid
// name of 255 bytes stays writable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/owned_fd.h"
#include "support/result.h"

namespace kiv_support {

// A new, empty file under a temporary name in one directory, open for writing.
class TemporaryFile {
 public:
  // Creates it exclusively (never through a link) in `directory`, an open descriptor of the
  // directory (O_PATH will do), with `mode` less the umask. `suffix` ends the name (at most 32
  // bytes).
  static Result<TemporaryFile, IoError> create(int directory, std::string_view suffix = {},
                                               mode_t mode = 0666);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile();  // removes the file unless it was published

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  // Closes the descriptor, reporting what close reports (a failed close can mean lost bytes).
  Result<void, IoError> close();
  // Renames the file onto `name` in the same directory, replacing what is there (a link at
  // `name` is replaced, not followed). Afterwards the file is no longer removed.
  Result<void, IoError> publish(std::string_view name);

 private:
  TemporaryFile() = default;
  OwnedFd directory_;  // our own duplicate: the signal handler unlinks relative to it
  OwnedFd fd_;
  std::string name_;
  int slot_ = -1;  // the signal handler's registration
};

// Where an output goes. Standard output (see is_standard_output) and a path that names one of
// this process's descriptors (/dev/fd/N) are written to that descriptor where it stands. A path
// that is, or whose symbolic links lead to, something other than a regular file or a directory (a
// pipe, a terminal, /dev/null) is written straight through. Otherwise a temporary in the final
// file's directory — the target of the links, never the link itself — is renamed onto it by
// commit(); an existing file's mode (and owner, where the process may set it) carries over to its
// replacement, as in-place editors keep it.
class OutputFile {
 public:
  static Result<OutputFile, IoError> create(const std::string& path);

  int fd() const { return temporary_ ? temporary_->fd() : in_place_.get(); }
  // Puts the complete file in place. Without it, nothing changes at the path.
  Result<void, IoError> commit();

 private:
  OutputFile() = default;
  std::optional<TemporaryFile> temporary_;  // none when written in place
  OwnedFd in_place_;
  std::string final_name_;  // in the temporary's directory
};

// Whether `path` is this process's standard output: "-", a path whose links lead to descriptor
// 1 (/dev/stdout, /proc/self/fd/1), or the file descriptor 1 is open on (not a device).
bool is_standard_output(const std::string& path);

// Removes, in `directory` (a readable descriptor), the temporaries whose writer no longer runs
// on this machine and that nobody has modified for `age`: the writer's process id is in the
// name, and the age also covers a writer in another process id namespace sharing the
// directory. Anything else there is left alone. Errors are ignored: the leftovers are harmless.
void remove_stale_temporaries(int directory, std::chrono::seconds age);

// Unlinks every temporary of this process not yet published or removed. Async-signal-safe: it
// takes no lock and allocates nothing, for the termination handler of signal_policy.h.
void remove_registered_temporaries();

}  // namespace kiv_support
