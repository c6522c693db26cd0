// Ready-made profiles: the sample of `kiv-fixture profile`, the pages of the browser test and the
// seed corpus of the profile fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/profile_writer.h"

namespace kiv_fixtures {

// Four tiles listed out of order (5, 2, 9, 7): tile 2's counter wraps during its second
// sample, tile 9 has no samples; three phases, three kernels and steps without one, every
// kind, metadata on some steps, an operation whose name holds a double quote and a tab.
ProfileDraft sample_profile_draft();
std::vector<uint8_t> sample_profile();

// The sample with a fifth tile (11) whose operation name is markup that would run script if
// it reached the page unescaped.
inline constexpr std::string_view kHostileOperation =
    "</script><img src=x onerror=\"window.__injected=1\"><script>window.__injected=2</script>";
ProfileDraft browser_profile_draft();

// (file name, bytes) of the profiles the browser test renders: page.prof (the browser profile),
// unclocked.prof (clock 0), empty.prof (no tiles).
std::vector<std::pair<std::string, std::vector<uint8_t>>> browser_profiles();

// Profiles that between them reach every path of the reader.
std::vector<std::pair<std::string, std::vector<uint8_t>>> profile_fuzz_seeds();

}  // namespace kiv_fixtures
