// The exit statuses of kiv-cli, beside 0 for a subcommand that completed and 128 + N for one
// stopped by signal N. The program returns these names and the manual page lists them, so the
// two cannot disagree.
#pragma once

namespace kiv_veded {

// The subcommand failed; its error report is on standard error.
inline constexpr int kExitFailure = 1;
// The command line was not understood.
inline constexpr int kExitUsage = 2;
// profile-diff --fail-on-regression found a group that regressed.
inline constexpr int kExitRegressed = 3;

}  // namespace kiv_veded
