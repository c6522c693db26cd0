#include "support/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kiv_support {

IoError IoError::last_os_error() {
  return from_errno(errno);
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

std::string IoError::message() const {
  if (!code_) return text_;
  return fmt::format("{} (os error {})", os_error_text(*code_), *code_);
}

}  // namespace kiv_support
