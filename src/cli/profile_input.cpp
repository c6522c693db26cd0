/*
 * Opens a profile read-only and close-on-exec, and hands the descriptor to ProfileReport::read,
 * which takes ownership; display_path makes any path printable.
 */
#include "cli/profile_input.h"

#include <fcntl.h>

#include "support/owned_fd.h"
#include "support/text.h"

namespace kiv_veded {

kiv_support::Result<kiv_profile::ProfileReport, kiv_support::AnyError> read_profile_file(
    const std::string& path) {
  kiv_support::OwnedFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The OS error is taken right after the failed open, before anything else can overwrite it.
  if (!input) return kiv_support::err(kiv_support::IoError::last_os_error());
  auto report = kiv_profile::ProfileReport::read(std::move(input));
  if (!report) return kiv_support::err(std::move(report).error());
  return std::move(report).value();
}

std::string display_path(std::string_view path) {
  return kiv_support::lossy_utf8(path);
}

}  // namespace kiv_veded
