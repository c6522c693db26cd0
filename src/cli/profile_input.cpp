#include "cli/profile_input.h"

#include "support/text.h"

#include <fcntl.h>

namespace kiv_veded {

kiv_support::Result<kiv_package::ProfileReport, kiv_support::AnyError> read_profile_file(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kiv_support::err(kiv_support::IoError::last_os_error());
  auto report = kiv_package::ProfileReport::read(fd);
  if (!report) return kiv_support::err(std::move(report).error());
  return std::move(report).value();
}

std::string display_path(std::string_view path) {
  return kiv_support::lossy_utf8(path);
}

}  // namespace kiv_veded
