// One handler per subcommand. Each prints its result and returns, or returns its error; none
// ends the process.
#pragma once

#include "cli/arguments.h"
#include "cli/exit_status.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_veded {

using CommandResult = kiv_support::Result<void, kiv_support::AnyError>;

CommandResult run(const KernelCompile& command);
CommandResult run(const ObjectInspect& command);
CommandResult run(const ObjectLink& command);
CommandResult run(const PackageInspect& command);
CommandResult run(const ProfileInspect& command);
CommandResult run(const ProfileRender& command);
CommandResult run(const ProfileExport& command);
CommandResult run(const ProfileQuery& command);
CommandResult run(const DeviceProbe& command);
CommandResult run(const Load& command);
CommandResult run(const HostRun& command);

// A command that chooses its exit status when it ran: profile-diff, whose gate ends with
// kExitRegressed when a group regressed.
using StatusResult = kiv_support::Result<int, kiv_support::AnyError>;
StatusResult run(const ProfileDiff& command);

// The exit status of a command that ran: 0, unless it chose one.
inline StatusResult exit_status(CommandResult result) {
  if (!result) return kiv_support::err(std::move(result).error());
  return 0;
}
inline StatusResult exit_status(StatusResult result) {
  return result;
}

}  // namespace kiv_veded
