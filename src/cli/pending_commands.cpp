// Subcommands whose machinery is not built yet fail with a one-line report.
#include <fmt/format.h>

#include "cli/commands.h"

namespace kiv_veded {

namespace {

// Builds the failure that every run overload below returns: a MessageError reading "<name> is not
// available in this build", which the program's error path then reports on standard error.
CommandResult not_available(std::string_view name) {
  return kiv_support::err(
      kiv_support::MessageError(fmt::format("{} is not available in this build", name)));
}

}  // namespace

// Each overload ignores its command's fields. The name it passes is the subcommand's hyphenated
// name, used only in the message.
CommandResult run(const KernelCompile&) {
  return not_available("kernel-compile");
}
CommandResult run(const ObjectLink&) {
  return not_available("object-link");
}
CommandResult run(const PackageInspect&) {
  return not_available("package-inspect");
}
CommandResult run(const ProfileInspect&) {
  return not_available("profile-inspect");
}
CommandResult run(const ProfileRender&) {
  return not_available("profile-render");
}
CommandResult run(const ProfileQuery&) {
  return not_available("profile-query");
}
CommandResult run(const DeviceProbe&) {
  return not_available("device-probe");
}
CommandResult run(const Load&) {
  return not_available("load");
}
CommandResult run(const HostRun&) {
  return not_available("host-run");
}

}  // namespace kiv_veded
