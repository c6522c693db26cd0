// object-inspect: the kernel object commands of the front end.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "elf/inspect.h"
#include "support/file.h"

namespace kiv_veded {

using kiv_support::err;

// Reads the whole object, capped at kiv_support::kElf32Limit, and prints its JSON summary as one
// line. A read failure carries "read <path>" as context; an inspection failure is returned
// unchanged.
CommandResult run(const ObjectInspect& command) {
  auto bytes = kiv_support::read_file(command.object, kiv_support::kElf32Limit);
  if (!bytes) {
    return err(kiv_support::with_context("read " + command.object, std::move(bytes).error()));
  }
  auto summary = kiv_elf::inspect_object(*bytes);
  if (!summary) return err(std::move(summary).error());
  return print_result(kiv_elf::object_summary_json(*summary) + "\n");
}

}  // namespace kiv_veded
