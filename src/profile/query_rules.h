// The rules of a query, one function each: which samples a query keeps, the group a sample
// belongs to with its name and dimensions, how groups are ordered, and how a listed sample is
// reported. The engine (query.cpp) applies them to whole profiles; each is also usable on one
// sample.
#pragma once

#include <compare>
#include <cstdint>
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

// The first metadata value of `sample` under `key`, or "(missing)".
std::string_view metadata_value(const CycleSample& sample, std::string_view key);

bool matches_query(const Query& query, uint32_t tile, const CycleSample& sample, uint64_t offset,
                   uint32_t sample_duration);
std::pair<std::string, Dimensions> group_key(const Query& query, uint32_t tile,
                                             const CycleSample& sample);
double cycles_to_ms(uint64_t cycles, uint64_t clock_hz);
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right);
SampleRecord sample_record(const Candidate& candidate);

}  // namespace kiv_profile
