// The JSON form of a comparison of runs (run_comparison.h): what profile-diff --json prints and
// the comparison page embeds.
#pragma once

#include <string>

#include "profile/query.h"
#include "profile/run_comparison.h"

namespace kiv_profile {

// The comparison of the groups of `group_by` as one pretty-printed JSON document, without a
// trailing line feed.
std::string to_json(const Comparison& comparison, GroupBy group_by);

}  // namespace kiv_profile
