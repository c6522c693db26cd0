// One handler per subcommand. Each prints its result and returns, or returns its error; none
// ends the process.
#pragma once

#include "cli/arguments.h"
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
CommandResult run(const ProfileDiff& command);
CommandResult run(const DeviceProbe& command);
CommandResult run(const Load& command);
CommandResult run(const HostRun& command);

}  // namespace kiv_veded
