// profile-diff's page: one self-contained HTML file, the page template with the comparison
// embedded as one JSON document.
#pragma once

#include <string>
#include <string_view>

#include "profile/run_comparison.h"

namespace kiv_veded {

// The page template, embedded at build time; it holds the placeholder exactly once.
extern const std::string_view kDiffPageTemplate;
inline constexpr std::string_view kDiffJsonPlaceholder = "__DIFF_JSON__";

std::string render_diff_html(const kiv_profile::Comparison& comparison,
                             kiv_profile::GroupBy group_by);

}  // namespace kiv_veded
