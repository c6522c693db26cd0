// kiv-cli: set up logging, parse the command line, run one subcommand, report the outcome.
#include <unistd.h>

#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/document_on_stdout.h"
#include "cli/output.h"
#include "cli/tracing.h"
#include "support/file.h"
#include "support/log.h"
#include "support/report.h"
#include "support/signal_policy.h"

namespace {

constexpr std::string_view kTarget = "kiv_veded";

int run_main(int argc, char** argv) {
  kiv_veded::init_tracing();
  kiv_veded::Arguments arguments = kiv_veded::parse_arguments(argc, argv);
  // Before the first log line: a document on standard output stands alone there.
  if (kiv_veded::document_on_standard_output(arguments.command))
    kiv_veded::send_reports_to_standard_error();

  auto outcome = std::visit(
      [](const auto& command) { return kiv_veded::exit_status(kiv_veded::run(command)); },
      arguments.command);
  if (outcome) {
    KIV_LOG_EVENT(kiv_support::log::Level::Info, kTarget, "command completed");
    return *outcome;
  }
  if (const auto* interrupted = kiv_support::find_interruption(outcome.error().get())) {
    // Stopped where a failure would have stopped it; the signal's own status, as if it had
    // ended the process.
    (void)kiv_support::write_all(STDERR_FILENO, "Error: " + interrupted->message() + "\n");
    return 128 + interrupted->signal();
  }
  std::string report = "Error: " + kiv_support::error_report(outcome.error().get()) +
                       kiv_support::backtrace_section() + "\n";
  (void)kiv_support::write_all(STDERR_FILENO, report);
  return kiv_veded::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: nothing may land on a closed standard descriptor.
  if (!kiv_support::reserve_standard_descriptors()) return kiv_veded::kExitFailure;
  kiv_support::install_signal_policy();
  return kiv_veded::run_reporting_exhaustion([&] { return run_main(argc, argv); });
}
