// Profile queries: which samples match a filter, how they group, how much time each group takes
// and which individual samples are the longest. A query cannot fail: `query` is a pure function
// of a ProfileReport and a Query.
//
// Cycle numbers are readings of a 32-bit counter. Every position inside a tile is taken relative
// to the tile's first sample (list order) and every difference of two readings modulo 2^32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile.h"
#include "support/enum_names.h"

namespace kiv_profile {

using kiv_profile::CycleSample;
using kiv_profile::ProfileReport;

// The kind of a step as queries see it; its names are kStepKindNames.
using StepKind = ProfileStepKind;

enum class GroupBy : uint8_t {
  Kind = 0,
  Kernel = 1,
  Operation = 2,
  Phase = 3,
  Tile = 4,
  Metadata = 5
};

inline constexpr kiv_support::EnumName<GroupBy> kGroupByNames[] = {
    {GroupBy::Kind, "kind"},   {GroupBy::Kernel, "kernel"}, {GroupBy::Operation, "operation"},
    {GroupBy::Phase, "phase"}, {GroupBy::Tile, "tile"},     {GroupBy::Metadata, "metadata"},
};
static_assert(kiv_support::names_every_value(kGroupByNames, GroupBy::Metadata));

// Every order is followed by first_offset ascending, then name ascending.
enum class SortBy : uint8_t {
  PhaseCycles = 0,
  WorkCycles = 1,
  MaximumCycles = 2,
  Samples = 3,
  Name = 4
};

inline constexpr kiv_support::EnumName<SortBy> kSortByNames[] = {
    {SortBy::PhaseCycles, "phase-cycles"},
    {SortBy::WorkCycles, "work-cycles"},
    {SortBy::MaximumCycles, "maximum-cycles"},
    {SortBy::Samples, "samples"},
    {SortBy::Name, "name"},
};
static_assert(kiv_support::names_every_value(kSortByNames, SortBy::Name));

// A sample satisfies it when one of its metadata entries has this name and, if a value is
// given, this value.
struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const MetadataFilter&) const = default;
};

// The filters that look at a sample's step only, so that a query decides them once per step
// shape. A step passes when it satisfies every filter given.
struct StepFilter {
  std::optional<StepKind> kind;
  std::optional<std::string> kernel;              // exact match
  std::optional<std::string> operation_contains;  // byte-wise substring
  std::set<uint32_t> phases;                      // empty: every phase
  std::vector<MetadataFilter> metadata;           // all must hold

  bool operator==(const StepFilter&) const = default;
};

// The filters that look at where a sample ran: its tile, and its interval on the tile's
// timeline.
struct SampleFilter {
  std::set<uint32_t> tiles;           // empty: every tile
  std::optional<uint64_t> at_offset;  // samples running at this offset

  bool operator==(const SampleFilter&) const = default;
};

// The defaults of a query that front ends show as theirs.
inline constexpr GroupBy kDefaultGroupBy = GroupBy::Kernel;
inline constexpr SortBy kDefaultSortBy = SortBy::PhaseCycles;

// A sample matches a query when its step passes `steps` and the sample passes `samples`.
struct Query {
  GroupBy group_by = kDefaultGroupBy;
  SortBy sort_by = kDefaultSortBy;
  StepFilter steps;
  SampleFilter samples;
  std::optional<std::string> metadata_key;  // for GroupBy::Metadata; absent is ""
  std::optional<size_t> limit;              // groups kept after sorting
  size_t sample_limit = 0;                  // longest samples listed; 0 lists none
  bool tile_work = false;                   // also each group's work per tile

  bool operator==(const Query&) const = default;
};

using Dimensions = std::map<std::string, std::string>;

struct TileWork {
  uint32_t tile = 0;
  uint64_t work_cycles = 0;

  bool operator==(const TileWork&) const = default;
};

struct GroupSummary {
  std::string name;
  Dimensions dimensions;
  size_t sample_count = 0;
  size_t tile_count = 0;
  size_t phase_count = 0;
  uint64_t phase_cycles = 0;  // per (phase, epoch): cycles in which some sample of the group ran
  double phase_ms = 0;
  uint64_t work_cycles = 0;  // sum of durations
  double average_active_tiles = 0;
  double mean_cycles = 0;
  uint32_t p50_cycles = 0;
  uint32_t p95_cycles = 0;
  uint32_t maximum_cycles = 0;
  uint64_t first_offset = 0;
  uint64_t last_offset = 0;
  // Each tile of the group with the work of its samples, by tile; only when the query asks.
  std::vector<TileWork> tile_work;

  bool operator==(const GroupSummary&) const = default;
};

struct MetadataEntry {
  std::string name;
  std::string value;

  bool operator==(const MetadataEntry&) const = default;
};

struct SampleRecord {
  uint32_t physical_tile = 0;
  uint64_t offset = 0;
  uint32_t duration = 0;
  uint32_t phase = 0;
  uint32_t epoch = 0;
  std::string kind;
  std::string operation;
  std::string kernel;  // empty when the step runs no kernel
  std::vector<MetadataEntry> metadata;

  bool operator==(const SampleRecord&) const = default;
};

namespace detail {

// A matching sample kept for the listing, by its place in the report: `tile` indexes the
// report's tiles, `sample` points into that tile's samples.
struct ListedSample {
  uint32_t duration = 0;
  uint32_t physical_tile = 0;
  uint32_t offset = 0;
  uint32_t tile = 0;
  const StoredSample* sample = nullptr;
};

// The listing order: duration descending, physical tile ascending, offset ascending, then the
// order of the walk (tile index, then place in the tile).
bool listed_before(const ListedSample& a, const ListedSample& b);

}  // namespace detail

// The longest matching samples: each share's selection in listing order, merged while the
// records are made one at a time, so that a long listing is never held as records or text whole.
// It refers to the ProfileReport it was made from, which must outlive it.
class SampleListing {
 public:
  SampleListing() = default;
  SampleListing(const ProfileReport& report,
                std::array<std::vector<detail::ListedSample>, 2> shares, size_t count);

  size_t size() const { return count_; }
  // Calls `visit` with each listed sample's record, in listing order.
  void for_each(const std::function<void(const SampleRecord&)>& visit) const;

 private:
  const ProfileReport* report_ = nullptr;
  std::array<std::vector<detail::ListedSample>, 2> shares_;
  size_t count_ = 0;
};

struct QueryReport {
  uint64_t clock_hz = 0;
  size_t tile_count = 0;
  size_t sample_count = 0;  // before filtering
  size_t matched_sample_count = 0;
  uint64_t profile_span_cycles = 0;  // the longest tile's span
  double profile_span_ms = 0;
  std::optional<uint64_t> at_offset;
  std::vector<GroupSummary> groups;
  // The listed samples: as records (Listing::Records), or in `listing` (Listing::Streamed).
  // Writers write `samples`, then `listing`.
  std::vector<SampleRecord> samples;
  SampleListing listing;
  // How many listing candidates the walk kept at most at once (at most the limit per share).
  size_t listing_kept = 0;
};

// How query() hands over the listed samples.
enum class Listing : uint8_t { Records, Streamed };

QueryReport query(const ProfileReport& report, const Query& query,
                  Listing listing = Listing::Records);

}  // namespace kiv_profile
