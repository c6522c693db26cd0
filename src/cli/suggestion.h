// "Did you mean": the words of the argument table nearest to a mistyped one, by edit distance,
// for the tip under a usage error (an unknown subcommand, option or closed value).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_veded {

struct Subcommand;

// The number of single-character insertions, deletions, substitutions and swaps of neighbours
// that turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b);

// The candidates nearest to `typed`, in their own order: those at the smallest distance, if that
// distance is small for the word's length without leading dashes (a third of it, at least 1, and
// less than the whole). None for an exact match.
std::vector<std::string_view> similar_words(std::string_view typed,
                                            std::span<const std::string_view> candidates);

// "\n\n  tip: did you mean 'x'?" (or 'x' or 'y'), to follow a usage error's first line; empty
// when nothing is near.
std::string suggestion_tip(std::string_view typed, std::span<const std::string_view> candidates);

// The tip for an unknown subcommand, from the table's subcommand names.
std::string subcommand_tip(std::string_view typed);

// The tip for an unknown option of `sub` (the top level's when null), from its option names; a
// value given with "=" is left out of the comparison. Empty for a word that is no option.
std::string option_tip(std::string_view typed, const Subcommand* sub);

}  // namespace kiv_veded
