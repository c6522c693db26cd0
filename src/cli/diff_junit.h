// profile-diff's JUnit XML report, for the CI systems that show test reports per test case
// (GitLab, Jenkins, Buildkite, GitHub's test-report actions): one test suite for the comparison,
// one test case for the whole run and one per listed group. A regressed whole run or group fails,
// with its figures in the failure's message; an added or removed group is skipped; every other
// case passes.
#pragma once

#include <string>
#include <string_view>

#include "profile/run_comparison.h"

namespace kiv_veded {

// The report of `comparison`, grouped by `group_by`; it ends with a line feed.
std::string diff_junit(const kiv_profile::Comparison& comparison, kiv_profile::GroupBy group_by);

// `text` escaped for XML 1.0 character data and attribute values alike: & < > " ' as entities,
// tab, line feed and carriage return as character references (so that attribute normalisation
// keeps them); the control characters XML 1.0 forbids as their Unicode control pictures,
// U+FFFE and U+FFFF as U+FFFD, ill-formed UTF-8 as U+FFFD.
void append_xml_escaped(std::string& out, std::string_view text);

}  // namespace kiv_veded
