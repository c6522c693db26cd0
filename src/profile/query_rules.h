// The rules of a query, one function each: which steps and which samples a query keeps, the
// group a sample belongs to with its name and dimensions, how groups are ordered, and how a
// listed sample is reported. The engine (query.cpp) applies them to whole profiles, the step
// filter once per step shape and the sample filter per tile and per sample; each is also usable
// on one sample.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "profile/profile.h"
#include "profile/query.h"

namespace kiv_profile {

inline constexpr std::string_view kNoKernel = "(no kernel)";
inline constexpr std::string_view kMissing = "(missing)";

// A matching sample kept for the sample listing; `sample`'s texts are views into the profile.
struct Candidate {
  uint32_t tile = 0;
  uint64_t offset = 0;
  uint32_t duration = 0;
  CycleSample sample;
};

StepKind kind_of(const CycleSample& sample);
std::string_view kind_name(const CycleSample& sample);
uint32_t duration(const CycleSample& sample);

// Whether the sample at `offset` lasting `sample_duration` covers cycle offset `at`. Both are
// below 2^32, so the end cannot overflow; a sample of duration 0 covers nothing.
inline bool covers(uint64_t at, uint64_t offset, uint32_t sample_duration) {
  return offset <= at && at < offset + sample_duration;
}

// The first metadata value of `sample` under `key`, or nothing when it has no such entry.
std::optional<std::string_view> metadata_value(const CycleSample& sample, std::string_view key);

// Whether `step` passes every filter of `filter`.
bool matches(const StepFilter& filter, const ProfileStep& step);

// Whether the samples of physical tile `tile` may pass `filter`.
inline bool selects_tile(const SampleFilter& filter, uint32_t tile) {
  return filter.tiles.empty() || filter.tiles.contains(tile);
}

// Whether a sample of a selected tile, at `offset` lasting `sample_duration`, passes `filter`.
inline bool selects_interval(const SampleFilter& filter, uint64_t offset,
                             uint32_t sample_duration) {
  return !filter.at_offset || covers(*filter.at_offset, offset, sample_duration);
}

// Stands for one group name one to one: a text (kernel, operation, metadata value) or a number
// (kind, tile, phase and epoch), by the grouping. The engine finds groups by it without
// formatting names. A step without the metadata entry has the number 1 and the text
// "(missing)", apart from a value that is literally "(missing)".
struct GroupId {
  uint64_t number = 0;
  std::string_view text;
  bool operator==(const GroupId&) const = default;
};

struct GroupIdHash {
  size_t operator()(const GroupId& id) const {
    if (id.text.empty()) return std::hash<uint64_t>()(id.number);
    return std::hash<std::string_view>()(id.text) ^ id.number;
  }
};

// A group's name and dimensions, as reports show them.
struct GroupName {
  std::string name;
  Dimensions dimensions;
};

// The group of a sample of physical tile `tile` under the query's grouping: its id and, when
// `name` is given, its name and dimensions. One switch makes both, so they cannot disagree.
GroupId group_of(const Query& query, uint32_t tile, const CycleSample& sample,
                 GroupName* name = nullptr);

double cycles_to_ms(uint64_t cycles, uint64_t clock_hz);
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right);
SampleRecord sample_record(const Candidate& candidate);

}  // namespace kiv_profile
