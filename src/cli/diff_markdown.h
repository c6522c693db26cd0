// profile-diff's Markdown summary, for the places CI shows GitHub-flavoured Markdown: a job
// summary ($GITHUB_STEP_SUMMARY), a pull-request comment, a merge-request note. A line for the
// whole run, the warnings, then a table with one row per listed group whose status carries a
// mark that reads without colour.
#pragma once

#include <string>
#include <string_view>

#include "profile/run_comparison.h"

namespace kiv_veded {

// The summary of `comparison`, grouped by `group_by`; it ends with a line feed.
std::string diff_markdown(const kiv_profile::Comparison& comparison, kiv_profile::GroupBy group_by);

// `text` as Markdown inline text that shows exactly it: every ASCII punctuation character is
// backslash-escaped, so that no emphasis, code, link, HTML, entity or table cell starts or ends
// in it; control characters (line breaks among them) show as their Unicode control pictures,
// so that it stays on its line; ill-formed UTF-8 shows as U+FFFD.
void append_markdown_text(std::string& out, std::string_view text);

}  // namespace kiv_veded
