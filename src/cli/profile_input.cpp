#include "cli/profile_input.h"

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
  const auto* s = reinterpret_cast<const unsigned char*>(path.data());
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Consume the longest prefix of a well-formed sequence; a whole one is kept, a cut one
    // (or a byte that cannot start one) becomes one replacement character.
    size_t good = 1;
    if (len > 0 && i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < n && (s[i + good] & 0xC0) == 0x80) ++good;
    }
    if (len > 0 && good == len) {
      out.append(path.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += good;
  }
  return out;
}

}  // namespace kiv_veded
