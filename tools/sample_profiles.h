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

// Texts that a samples table must carry byte-exact: quotes, commas, CR and LF, U+2028 and the
// leading characters spreadsheets take for formulas.
inline constexpr std::string_view kTableHostileTexts[] = {
    "say \"hi\"", "a, b", "cr\rlf\nboth\r\n", "line\u2028separator", "=1+2", "+x", "-y", "@z"};

// (file name, bytes) of the profiles the samples-table test exports: sample.prof (the sample),
// hostile.prof (one tile whose steps use the texts above as operation, kernel and metadata) and
// wide.prof (64 tiles of 200 samples).
std::vector<std::pair<std::string, std::vector<uint8_t>>> table_profiles();

// An operation whose name holds a line and a paragraph separator.
inline constexpr std::string_view kSeparatorOperation = "line\u2028para\u2029end";

// (file name, bytes) of the two runs the comparison page test diffs: base.prof and new.prof, four
// tiles (0 to 3) each running "attn" then "mlp_up"; in new.prof attn is 10000 cycles faster on
// every tile and mlp_up 10000 cycles slower on tile 2, tile 3 also runs "extra", and tile 1 no
// longer runs "gone"; tile 0 runs steps named kHostileOperation and kSeparatorOperation in both.
std::vector<std::pair<std::string, std::vector<uint8_t>>> diff_profiles();

// The two runs of the CI reports test, by operation: "mlp_up" regressed (on tile 2), "attn"
// improved, "norm" unchanged, "extra" added, "dropped" removed, and one unchanged operation per
// name in kReportHostileNames.
std::vector<std::pair<std::string, std::vector<uint8_t>>> report_profiles();
inline const std::vector<std::string> kReportHostileNames = {
    "a|b\\|c",
    "`code` and ``double`` `",
    "<script>alert(1)</script> &amp; & <b>",
    "line\nbreak\r\nand\rcr",
    "ctl\x01\x0b\x1f\x7f end",
    "*em* _u_ [link](http://x.test) ![i](y) ~~s~~ # h www.x.test",
    "- item",
    "1. item",
    "non-characters \xEF\xBF\xBE\xEF\xBF\xBF",
    "quotes \"double\" 'single'",
};

// (file name, bytes) of base.prof and new.prof with `groups` operations, one sample each on one
// tile, every one 1 % slower in new.prof but every seventh, which is 10 % faster.
std::vector<std::pair<std::string, std::vector<uint8_t>>> many_group_profiles(uint32_t groups);

// (file name, bytes) of the two runs of the README's profile-diff example: base.prof and
// new.prof, four tiles (0 to 3) each running "embed" (20000 cycles), "attn" (10000), "mlp"
// (40000) and "norm" (10000) back to back; in new.prof attn takes 13000 cycles on tile 2.
std::vector<std::pair<std::string, std::vector<uint8_t>>> example_diff_profiles();

// Profiles that between them reach every path of the reader.
std::vector<std::pair<std::string, std::vector<uint8_t>>> profile_fuzz_seeds();

}  // namespace kiv_fixtures
