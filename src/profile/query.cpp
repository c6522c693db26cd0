// The query engine. A first walk over every sample takes the tiles' spans and counts the
// samples of each step shape; each shape met is then decided once (whether it passes the
// step filter and, for groupings by the shape, its group and run list; grouping by tile, each
// tile's group and lists come from a count of its own samples), and every run list gets its room
// ahead, in one arena (run_arena.h). The second walk feeds each sample of a matching shape that
// passes the sample filter (query_rules.h) into its group. Groups are found by a compact key that
// stands for the group name one to one (the step's kernel or operation text, the kind, the tile,
// the phase and epoch, the metadata value), so the walks format no names and allocate nothing per
// sample; a group's name and dimensions are made once, when the group is created. Each group is
// then summarised (group_summary.h).
//
// On large profiles both walks and the summaries use the two processors: each walk in two
// shares of tiles that write their runs to separate room in each list, the summaries group by
// group.
//
// The sample listing keeps, per share, a heap of the best candidates met so far in listing order,
// bounded by the limit and reserved before the walk; the two are sorted and merged only as the
// records are written.
#include "profile/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "profile/group_summary.h"
#include "profile/query_rules.h"
#include "profile/run_arena.h"
#include "support/helper_thread.h"

namespace kiv_profile {

namespace {

using detail::Accumulator;
using detail::phase_key;

using TextAddress = std::pair<const char*, size_t>;
struct TextAddressHash {
  size_t operator()(const TextAddress& a) const {
    return std::hash<const void*>()(a.first) * 31 + a.second;
  }
};

using detail::listed_before;
using detail::ListedSample;

// What a query decides once per step shape (operation, kind, kernel, metadata, phase): whether
// the shape passes the filters and, for groupings by the shape, the group and the list of runs
// its samples go to. Kept per shape index, so the walk looks at no text and no shape.
struct Route {
  bool matches = false;
  uint32_t group = 0;  // index into the groups
  uint32_t list = 0;   // index into the groups' run lists
};

// The walks are split in two shares of tiles, one per processor: the first share is walked on
// the calling thread, the second on another when there are enough samples to pay for it.
constexpr size_t kShares = 2;
// run_shares runs share 0 here and share 1 beside it, and the joins of walk_shares and the
// counts of decide_shapes add up the two.
static_assert(kShares == 2);
constexpr size_t kSamplesForThread = size_t{1} << 16;

// The routes of the shapes of one shapes array (a report read from a file has one for all
// tiles), and how many samples of each share's selected tiles refer to each shape.
struct ShapeRoutes {
  std::array<std::vector<uint32_t>, kShares> counts;
  std::vector<Route> routes;
};

// Runs share(0) on this thread and share(1) beside it on another when `beside`, else both in
// turn here (also when no thread can be started).
template <class Share>
void run_shares(bool beside, const Share& share) {
  auto first = [&] { share(0); };
  auto second = [&] { share(1); };
  kiv_support::run_beside(beside, first, second);
}

// What one share of the second walk makes: its groups' totals, its runs (written where its
// cursors point, in room set apart for it in each run list) and its listing candidates.
struct ShareWalk {
  std::vector<detail::GroupTotals> groups;
  std::vector<Run*> cursors;         // per run list
  std::vector<ListedSample> listed;  // a heap, the last listed first
  size_t matched_sample_count = 0;
};

// The run lists of a second walk, each with room for the samples of each share that may join
// it, the first share's before the second's. The room is counted from the shapes (and tiles) of
// the samples that may match, so it bounds what the shares' cursors write: a sample that is
// dropped by a filter on offsets only leaves room unused. walk_shares checks the bound when the
// shares are joined.
struct RunLists {
  std::vector<RunList*> lists;
  std::unordered_map<RunList*, uint32_t> index;
  std::array<std::vector<size_t>, kShares> room;

  // The index of `runs`, which gets room for `counts` more samples of each share.
  uint32_t add(RunList& runs, const std::array<size_t, kShares>& counts) {
    const auto [known, added] = index.try_emplace(&runs, static_cast<uint32_t>(lists.size()));
    if (added) {
      lists.push_back(&runs);
      for (std::vector<size_t>& share_room : room) share_room.push_back(0);
    }
    for (size_t share = 0; share < kShares; ++share) room[share][known->second] += counts[share];
    return known->second;
  }
};

// One run of a query: the steps of query() in order, over the state they share.
class Engine {
 public:
  Engine(const ProfileReport& report, const Query& query);
  QueryReport run();

 private:
  bool selected(const TileProfile& tile) const;
  Accumulator* group_of(uint32_t physical_tile, const CycleSample& sample);
  void split_shares();
  void count_shapes();
  void decide_shapes();
  void walk_by_shape();
  void walk_by_tile();
  template <class TileRoutes>
  void walk_shares(RunLists& lists, const TileRoutes& routes_of);
  void summarise_groups();
  void list_samples();

  const ProfileReport& report_;
  const Query& query_;
  const bool by_shape_;
  const bool by_text_;
  QueryReport result_;

  std::unordered_map<GroupId, Accumulator*, GroupIdHash> index_;
  // Texts of a report read from a file are pooled: a new shape's group is found by the address
  // of its name first, and by content only when that address is new.
  std::unordered_map<TextAddress, Accumulator*, TextAddressHash> by_address_;
  std::optional<RunArena> arena_;   // every group's run lists
  std::deque<Accumulator> groups_;  // stable addresses: the indexes above point into them
  std::map<const StepShape*, ShapeRoutes> routes_by_shapes_;
  std::array<std::vector<ListedSample>, kShares> listed_;  // each in listing order
  // The shares: tiles [first_[s], first_[s + 1]), about half the selected samples each, walked
  // side by side when `beside_`.
  std::array<size_t, kShares + 1> first_{};
  bool beside_ = false;
};

Engine::Engine(const ProfileReport& report, const Query& query)
    : report_(report),
      query_(query),
      by_shape_(query.group_by != GroupBy::Tile),
      by_text_(query.group_by == GroupBy::Kernel || query.group_by == GroupBy::Operation ||
               query.group_by == GroupBy::Metadata) {
  result_.clock_hz = report.clock_hz;
  result_.tile_count = report.tiles.size();
  result_.at_offset = query.samples.at_offset;
}

QueryReport Engine::run() {
  split_shares();
  count_shapes();
  decide_shapes();
  if (by_shape_) {
    walk_by_shape();
  } else {
    walk_by_tile();
  }
  summarise_groups();
  list_samples();
  return std::move(result_);
}

bool Engine::selected(const TileProfile& tile) const {
  return selects_tile(query_.samples, tile.physical_tile);
}

// The group of a matching sample, created from it when new.
Accumulator* Engine::group_of(uint32_t physical_tile, const CycleSample& sample) {
  const GroupId id = kiv_profile::group_of(query_, physical_tile, sample);
  if (by_text_) {
    const auto known = by_address_.find({id.text.data(), id.text.size()});
    if (known != by_address_.end()) return known->second;
  }
  auto [slot, created] = index_.try_emplace(id, nullptr);
  if (created) {
    GroupName name;
    kiv_profile::group_of(query_, physical_tile, sample, &name);
    Accumulator& group = groups_.emplace_back();
    group.index = groups_.size() - 1;
    group.name = std::move(name.name);
    group.dimensions = std::move(name.dimensions);
    slot->second = &group;
  }
  if (by_text_) by_address_[{id.text.data(), id.text.size()}] = slot->second;
  return slot->second;
}

void Engine::split_shares() {
  size_t selected_samples = 0;
  for (const TileProfile& tile : report_.tiles) {
    if (tile.samples.empty() || !selected(tile)) continue;
    selected_samples += tile.samples.size();
    routes_by_shapes_.try_emplace(tile.samples.shapes());
  }
  first_[1] = first_[2] = report_.tiles.size();
  for (size_t i = 0, before = 0; i < report_.tiles.size(); ++i) {
    if (before * 2 >= selected_samples) {
      first_[1] = i;
      break;
    }
    if (selected(report_.tiles[i])) before += report_.tiles[i].samples.size();
  }
  beside_ = selected_samples >= kSamplesForThread;
}

// First walk: the tiles' spans (over every sample), and how many samples of each share's
// selected tiles have each shape.
void Engine::count_shapes() {
  std::array<uint64_t, kShares> spans{};
  run_shares(beside_, [&](size_t share) {
    for (size_t t = first_[share]; t < first_[share + 1]; ++t) {
      const TileProfile& tile = report_.tiles[t];
      const std::span<const StoredSample> stored = tile.samples.stored();
      if (stored.empty()) continue;
      const uint32_t base = stored.front().start_cycle;
      uint64_t span = 0;
      for (const StoredSample& s : stored)
        span = std::max(span, uint64_t{sample_offset(s.start_cycle, base)} +
                                  sample_duration(s.start_cycle, s.end_cycle));
      spans[share] = std::max(spans[share], span);
      if (!selected(tile)) continue;
      std::vector<uint32_t>& counts = routes_by_shapes_.at(tile.samples.shapes()).counts[share];
      for (const StoredSample& s : stored) {
        if (s.shape >= counts.size()) counts.resize(size_t{s.shape} + 1);
        ++counts[s.shape];
      }
    }
  });
  for (const TileProfile& tile : report_.tiles) result_.sample_count += tile.samples.size();
  result_.profile_span_cycles = *std::max_element(spans.begin(), spans.end());
  result_.profile_span_ms = cycles_to_ms(result_.profile_span_cycles, report_.clock_hz);
}

// Each shape met is decided once, and the arena gets room for every sample that may match.
void Engine::decide_shapes() {
  size_t may_match = 0;
  for (auto& [shapes, shape_routes] : routes_by_shapes_) {
    std::array<std::vector<uint32_t>, kShares>& counts = shape_routes.counts;
    const size_t met = std::max(counts[0].size(), counts[1].size());
    for (std::vector<uint32_t>& share_counts : counts) share_counts.resize(met);
    shape_routes.routes.resize(met);
    for (uint32_t i = 0; i < met; ++i) {
      const size_t count = counts[0][i] + counts[1][i];
      if (count == 0) continue;
      const CycleSample sample = SampleList::expand({0, 0, 0, i}, shapes);
      shape_routes.routes[i].matches = matches(query_.steps, sample.step);
      if (shape_routes.routes[i].matches) may_match += count;
    }
  }
  arena_.emplace(may_match);
}

// Second walk, for groupings by the shape: each matching shape's group and run list are made
// first, then every tile's samples are routed by their shape.
void Engine::walk_by_shape() {
  RunLists lists;
  for (auto& [shapes, shape_routes] : routes_by_shapes_) {
    for (uint32_t i = 0; i < shape_routes.routes.size(); ++i) {
      Route& route = shape_routes.routes[i];
      if (!route.matches) continue;
      const CycleSample sample = SampleList::expand({0, 0, 0, i}, shapes);
      Accumulator& group = *group_of(0, sample);
      RunList& runs = group.runs(phase_key(sample.step.phase, sample.step.epoch));
      route.group = static_cast<uint32_t>(group.index);
      route.list = lists.add(runs, {shape_routes.counts[0][i], shape_routes.counts[1][i]});
    }
  }
  walk_shares(lists, [&](size_t tile, std::vector<Route>&) -> std::span<const Route> {
    return routes_by_shapes_.at(report_.tiles[tile].samples.shapes()).routes;
  });
}

// Second walk, grouping by tile: the shares count each tile's matching samples per shape, then
// each tile's group and run lists are made in tile order, and the tile's samples are routed by
// a table of the tile's own.
void Engine::walk_by_tile() {
  struct TileShape {
    uint32_t shape;
    uint32_t count;
    uint32_t list = 0;
  };
  std::vector<std::vector<TileShape>> tile_shapes(report_.tiles.size());
  run_shares(beside_, [&](size_t share) {
    std::vector<uint32_t> counts;
    for (size_t t = first_[share]; t < first_[share + 1]; ++t) {
      const TileProfile& tile = report_.tiles[t];
      if (tile.samples.empty() || !selected(tile)) continue;
      const std::vector<Route>& routes = routes_by_shapes_.at(tile.samples.shapes()).routes;
      counts.resize(routes.size());
      std::vector<TileShape>& shapes = tile_shapes[t];
      for (const StoredSample& s : tile.samples.stored())
        if (routes[s.shape].matches && counts[s.shape]++ == 0) shapes.push_back({s.shape, 0});
      for (TileShape& shape : shapes) shape.count = std::exchange(counts[shape.shape], 0);
    }
  });
  RunLists lists;
  std::vector<uint32_t> tile_group(report_.tiles.size());
  for (size_t t = 0; t < report_.tiles.size(); ++t) {
    if (tile_shapes[t].empty()) continue;
    const TileProfile& tile = report_.tiles[t];
    const StepShape* shapes = tile.samples.shapes();
    Accumulator& group = *group_of(
        tile.physical_tile, SampleList::expand({0, 0, 0, tile_shapes[t].front().shape}, shapes));
    tile_group[t] = static_cast<uint32_t>(group.index);
    const size_t share = t < first_[1] ? 0 : 1;
    for (TileShape& shape : tile_shapes[t]) {
      const StepShape& step = shapes[shape.shape];
      std::array<size_t, kShares> counts{};
      counts[share] = shape.count;
      shape.list = lists.add(group.runs(phase_key(step.phase, step.epoch)), counts);
    }
  }
  walk_shares(lists, [&](size_t t, std::vector<Route>& routes) -> std::span<const Route> {
    const std::vector<Route>& shape_routes =
        routes_by_shapes_.at(report_.tiles[t].samples.shapes()).routes;
    routes.resize(shape_routes.size());
    for (const TileShape& shape : tile_shapes[t])
      routes[shape.shape] = {true, tile_group[t], shape.list};
    return routes;
  });
}

// Both second walks: every matching sample of the selected tiles joins the group and run list
// its route gives, `routes(tile, scratch)` giving a tile's routes by shape (a shape the tile has
// no sample of may be routed anywhere).
template <class TileRoutes>
void Engine::walk_shares(RunLists& lists, const TileRoutes& routes_of) {
  const size_t count = lists.lists.size();
  std::vector<Run*> begins(count);
  for (size_t l = 0; l < count; ++l) {
    lists.lists[l]->reserve(*arena_, lists.room[0][l] + lists.room[1][l]);
    begins[l] = lists.lists[l]->room();
  }

  // A share keeps at most the limit, and no more than the samples that may match in it.
  const size_t limit = query_.sample_limit;
  std::array<size_t, kShares> listed_room{};
  for (size_t share = 0; share < kShares; ++share) {
    for (const size_t room : lists.room[share]) listed_room[share] += room;
    listed_room[share] = std::min(listed_room[share], limit);
  }

  std::array<ShareWalk, kShares> walks;
  run_shares(beside_, [&](size_t share) {
    // What the walk writes is this thread's own until the end: nothing it updates per sample
    // shares a cache line with the other share's.
    std::vector<Run*> cursors = begins;
    if (share == 1)
      for (size_t l = 0; l < count; ++l) cursors[l] += lists.room[0][l];
    std::vector<detail::GroupTotals> group_totals(groups_.size());
    std::vector<ListedSample> listed;
    listed.reserve(listed_room[share]);
    std::vector<Route> scratch;
    size_t matched = 0;
    for (size_t t = first_[share]; t < first_[share + 1]; ++t) {
      const TileProfile& tile = report_.tiles[t];
      const std::span<const StoredSample> stored = tile.samples.stored();
      if (stored.empty() || !selected(tile)) continue;
      const std::span<const Route> routes = routes_of(t, scratch);
      const uint32_t base = stored.front().start_cycle;
      const uint32_t physical_tile = tile.physical_tile;
      const uint32_t tile_index = static_cast<uint32_t>(t);
      for (const StoredSample& s : stored) {
        const Route route = routes[s.shape];
        if (!route.matches) continue;
        const uint32_t offset = sample_offset(s.start_cycle, base);
        const uint32_t length = sample_duration(s.start_cycle, s.end_cycle);
        if (!selects_interval(query_.samples, offset, length)) continue;
        ++matched;
        group_totals[route.group].add_sample(physical_tile, offset, length);
        *cursors[route.list]++ = {offset, length};
        if (limit == 0) continue;
        const ListedSample candidate{length, physical_tile, offset, tile_index, &s};
        if (listed.size() < limit) {
          listed.push_back(candidate);
          std::push_heap(listed.begin(), listed.end(), listed_before);
        } else if (listed_before(candidate, listed.front())) {
          std::pop_heap(listed.begin(), listed.end(), listed_before);
          listed.back() = candidate;
          std::push_heap(listed.begin(), listed.end(), listed_before);
        }
      }
    }
    walks[share] = {std::move(group_totals), std::move(cursors), std::move(listed), matched};
  });

  // The shares' runs joined in each list (a filter on offsets may leave a gap between them),
  // their totals added up, and their candidates sorted.
  for (size_t l = 0; l < count; ++l) {
    const size_t written0 = static_cast<size_t>(walks[0].cursors[l] - begins[l]);
    Run* const second = begins[l] + lists.room[0][l];
    const size_t written1 = static_cast<size_t>(walks[1].cursors[l] - second);
    assert(written0 <= lists.room[0][l] && written1 <= lists.room[1][l]);
    if (written0 < lists.room[0][l]) std::copy(second, second + written1, begins[l] + written0);
    lists.lists[l]->filled(written0 + written1);
  }
  for (size_t share = 0; share < kShares; ++share) {
    ShareWalk& walk = walks[share];
    result_.matched_sample_count += walk.matched_sample_count;
    for (size_t g = 0; g < groups_.size(); ++g) groups_[g].totals.add(walk.groups[g]);
    std::sort_heap(walk.listed.begin(), walk.listed.end(), listed_before);
    listed_[share] = std::move(walk.listed);
  }
}

// A filter on offsets may have left groups made for their shapes or tiles without samples. The
// others are summarised on both processors, the largest first, then sorted and cut.
void Engine::summarise_groups() {
  std::erase_if(groups_, [](const Accumulator& group) { return group.totals.sample_count == 0; });
  std::vector<size_t> order(groups_.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = g;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return groups_[a].totals.sample_count > groups_[b].totals.sample_count;
  });
  result_.groups.resize(groups_.size());
  std::atomic<size_t> next_group{0};
  run_shares(result_.matched_sample_count >= kSamplesForThread, [&](size_t) {
    detail::Scratch scratch;
    for (size_t i; (i = next_group.fetch_add(1, std::memory_order_relaxed)) < order.size();)
      result_.groups[order[i]] =
          detail::summarise(groups_[order[i]], report_.clock_hz, query_.tile_work, scratch);
  });
  std::stable_sort(result_.groups.begin(), result_.groups.end(),
                   [&](const GroupSummary& a, const GroupSummary& b) {
                     return compare_groups(query_.sort_by, a, b) < 0;
                   });
  if (query_.limit && *query_.limit < result_.groups.size()) result_.groups.resize(*query_.limit);
}

// The longest matching samples: the best of the two shares' selections.
void Engine::list_samples() {
  const size_t kept = listed_[0].size() + listed_[1].size();
  result_.listing_kept = kept;
  result_.listing = SampleListing(report_, std::move(listed_), std::min(query_.sample_limit, kept));
}

}  // namespace

bool detail::listed_before(const ListedSample& a, const ListedSample& b) {
  if (a.duration != b.duration) return a.duration > b.duration;
  if (a.physical_tile != b.physical_tile) return a.physical_tile < b.physical_tile;
  if (a.offset != b.offset) return a.offset < b.offset;
  if (a.tile != b.tile) return a.tile < b.tile;
  return std::less<const StoredSample*>()(a.sample, b.sample);
}

SampleListing::SampleListing(const ProfileReport& report,
                             std::array<std::vector<detail::ListedSample>, 2> shares, size_t count)
    : report_(&report), shares_(std::move(shares)), count_(count) {}

void SampleListing::for_each(const std::function<void(const SampleRecord&)>& visit) const {
  const std::vector<ListedSample>& first = shares_[0];
  const std::vector<ListedSample>& second = shares_[1];
  size_t i = 0, j = 0;
  for (size_t n = 0; n < count_; ++n) {
    const bool from_second =
        j < second.size() && (i == first.size() || listed_before(second[j], first[i]));
    const ListedSample& c = from_second ? second[j++] : first[i++];
    const StepShape* shapes = report_->tiles[c.tile].samples.shapes();
    visit(sample_record(
        {c.physical_tile, c.offset, c.duration, SampleList::expand(*c.sample, shapes)}));
  }
}

QueryReport query(const ProfileReport& report, const Query& query, Listing listing) {
  QueryReport result = Engine(report, query).run();
  if (listing == Listing::Records) {
    result.samples.reserve(result.listing.size());
    result.listing.for_each([&](const SampleRecord& record) { result.samples.push_back(record); });
    result.listing = {};
  }
  return result;
}

}  // namespace kiv_profile
