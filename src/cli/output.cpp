#include "cli/output.h"

#include <unistd.h>

#include <new>
#include <stdexcept>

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

int run_reporting_exhaustion(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: the same exhaustion, found earlier.
  }
  (void)kiv_support::write_all(STDERR_FILENO, "Error: out of memory\n");
  return 1;
}

}  // namespace kiv_veded
