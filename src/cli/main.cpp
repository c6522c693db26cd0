// kiv-cli: set up logging, parse the command line, run one subcommand, report the outcome.
#include <csignal>
#include <cstdio>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/tracing.h"
#include "support/log.h"
#include "support/report.h"

namespace {

constexpr std::string_view kTarget = "kiv_veded";

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  kiv_veded::init_tracing();
  kiv_veded::Arguments arguments = kiv_veded::parse_arguments(argc, argv);

  auto outcome =
      std::visit([](const auto& command) { return kiv_veded::run(command); }, arguments.command);
  if (outcome) {
    KIV_LOG_EVENT(kiv_support::log::Level::Info, kTarget, "command completed");
    return 0;
  }
  std::string report = "Error: " + kiv_support::error_report(outcome.error().get()) +
                       kiv_support::backtrace_section() + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}
