// Edit distance is the optimal-string-alignment form of Damerau-Levenshtein: a swap of two
// neighbouring characters, the commonest typo, costs one edit rather than two. The bar is measured
// on the word without its leading dashes, so that an option's dashes do not make unrelated short
// names look near: "-x" is not near "-o", but "--jsno" is near "--json".
#include "cli/suggestion.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "cli/argument_table.h"

namespace kiv_veded {

size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the distance table: the one before the previous serves the swaps.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<std::string_view> similar_words(std::string_view typed,
                                            std::span<const std::string_view> candidates) {
  const size_t core = typed.size() - std::min(typed.find_first_not_of('-'), typed.size());
  // A word every character of which would change is near nothing.
  const size_t bar = std::min(std::max<size_t>(1, core / 3), core == 0 ? 0 : core - 1);
  if (bar == 0) return {};
  size_t best = bar;
  std::vector<std::string_view> nearest;
  for (std::string_view candidate : candidates) {
    const size_t distance = edit_distance(typed, candidate);
    if (distance == 0) return {};
    if (distance > best) continue;
    if (distance < best) nearest.clear();
    best = distance;
    if (std::find(nearest.begin(), nearest.end(), candidate) == nearest.end())
      nearest.push_back(candidate);
  }
  return nearest;
}

std::string suggestion_tip(std::string_view typed, std::span<const std::string_view> candidates) {
  const std::vector<std::string_view> nearest = similar_words(typed, candidates);
  if (nearest.empty()) return {};
  std::string words;
  for (size_t i = 0; i < nearest.size(); ++i)
    fmt::format_to(std::back_inserter(words), "{}'{}'", i == 0 ? "" : " or ", nearest[i]);
  return fmt::format("\n\n  tip: did you mean {}?", words);
}

std::string subcommand_tip(std::string_view typed) {
  std::vector<std::string_view> names;
  for (const Subcommand& sub : subcommands()) names.push_back(sub.name);
  return suggestion_tip(typed, names);
}

std::string option_tip(std::string_view typed, const Subcommand* sub) {
  if (!typed.starts_with("-")) return {};
  typed = typed.substr(0, typed.find('='));
  std::vector<std::string_view> names = {"-h", "--help"};
  if (sub == nullptr) names.insert(names.end(), {"-V", "--version"});
  for (const Argument& arg : sub != nullptr ? sub->arguments : std::span<const Argument>()) {
    using Form = Argument::Form;
    if (arg.form == Form::Positional || arg.form == Form::Positionals || arg.form == Form::Trailing)
      continue;
    for (std::string_view rest = arg.names; !rest.empty();) {
      const size_t comma = rest.find(',');
      names.push_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return suggestion_tip(typed, names);
}

}  // namespace kiv_veded
