// profile-diff is parsed but not carried out yet: running it reports so and fails.
#include "cli/commands.h"

namespace kiv_veded {

CommandResult run(const ProfileDiff&) {
  return kiv_support::err(
      kiv_support::AnyError(kiv_support::MessageError("profile-diff is not implemented yet")));
}

}  // namespace kiv_veded
