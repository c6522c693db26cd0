#include "cli/output.h"

#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "cli/exit_status.h"
#include "support/file.h"

namespace kiv_veded {

namespace {

// Set once, before the command runs; the log sink may read it from any thread.
std::atomic<int> reports_to{STDOUT_FILENO};

}  // namespace

kiv_support::Result<void, kiv_support::AnyError> print_result(std::string_view text) {
  const int fd = report_descriptor();
  auto written = kiv_support::write_all(fd, text);
  if (!written) {
    return kiv_support::err(kiv_support::with_context(
        fd == STDOUT_FILENO ? "write result to standard output" : "write result to standard error",
        std::move(written).error()));
  }
  return {};
}

int report_descriptor() {
  return reports_to.load(std::memory_order_relaxed);
}

void send_reports_to_standard_error() {
  reports_to.store(STDERR_FILENO, std::memory_order_relaxed);
}

int run_reporting_exhaustion(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: the same exhaustion, found earlier.
  }
  (void)kiv_support::write_all(STDERR_FILENO, "Error: out of memory\n");
  return kExitFailure;
}

}  // namespace kiv_veded
