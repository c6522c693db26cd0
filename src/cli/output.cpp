#include "cli/output.h"

#include <unistd.h>

#include "support/file.h"

namespace kiv_veded {

kiv_support::Result<void, kiv_support::AnyError> print_result(std::string_view text) {
  auto written = kiv_support::write_all(STDOUT_FILENO, text);
  if (!written) {
    return kiv_support::err(
        kiv_support::with_context("write result to standard output", std::move(written).error()));
  }
  return {};
}

}  // namespace kiv_veded
