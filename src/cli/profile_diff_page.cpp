// The page's data: the comparison's JSON document, every physical tile of either side, and per
// listed group its tiles' work on each side, written as [tile, base, new]. The data sits in a
// script element, so "<", ">" and "&" (which appear only inside JSON strings) are escaped and no
// name from a profile can end the element.
#include "cli/profile_diff_page.h"

#include <fmt/format.h>

#include "profile/comparison_json.h"
#include "support/text.h"

namespace kiv_veded {

namespace {

std::string page_data(const kiv_profile::Comparison& comparison, kiv_profile::GroupBy group_by) {
  std::string data = "{\"comparison\": ";
  data += kiv_profile::to_json(comparison, group_by);
  fmt::format_to(std::back_inserter(data), ",\n\"tiles\": [{}],\n\"groupTiles\": [",
                 fmt::join(comparison.tiles, ","));
  for (size_t g = 0; g < comparison.groups.size(); ++g) {
    data += g == 0 ? "\n[" : ",\n[";
    const std::vector<kiv_profile::TileChange>& tiles = comparison.groups[g].tiles;
    for (size_t t = 0; t < tiles.size(); ++t) {
      fmt::format_to(std::back_inserter(data), "{}[{},{},{}]", t == 0 ? "" : ",", tiles[t].tile,
                     tiles[t].base_work, tiles[t].new_work);
    }
    data += ']';
  }
  data += "]}";
  std::string escaped;
  kiv_support::append_script_safe_json(escaped, data);
  return escaped;
}

}  // namespace

std::string render_diff_html(const kiv_profile::Comparison& comparison,
                             kiv_profile::GroupBy group_by) {
  const size_t at = kDiffPageTemplate.find(kDiffJsonPlaceholder);
  std::string page(kDiffPageTemplate.substr(0, at));
  page += page_data(comparison, group_by);
  page += kDiffPageTemplate.substr(at + kDiffJsonPlaceholder.size());
  return page;
}

}  // namespace kiv_veded
