// kiv-cli: set up logging, parse the command line, run one subcommand, report the outcome.
#include <unistd.h>

#include <csignal>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/tracing.h"
#include "support/file.h"
#include "support/log.h"
#include "support/report.h"

namespace {

constexpr std::string_view kTarget = "kiv_veded";

int run_main(int argc, char** argv) {
  kiv_veded::init_tracing();
  kiv_veded::Arguments arguments = kiv_veded::parse_arguments(argc, argv);

  auto outcome = std::visit(
      [](const auto& command) { return kiv_veded::exit_status(kiv_veded::run(command)); },
      arguments.command);
  if (outcome) {
    KIV_LOG_EVENT(kiv_support::log::Level::Info, kTarget, "command completed");
    return *outcome;
  }
  std::string report = "Error: " + kiv_support::error_report(outcome.error().get()) +
                       kiv_support::backtrace_section() + "\n";
  (void)kiv_support::write_all(STDERR_FILENO, report);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: nothing may land on a closed standard descriptor.
  if (!kiv_support::reserve_standard_descriptors()) return 1;
  // A closed pipe must surface as a write error, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file size limit: it fails with EFBIG and is reported, and the
  // output's temporary is removed, where the signal would end the process and leave it.
  std::signal(SIGXFSZ, SIG_IGN);
  return kiv_veded::run_reporting_exhaustion([&] { return run_main(argc, argv); });
}
