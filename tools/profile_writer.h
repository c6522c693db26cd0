// Writes profile files through the generated Cap'n Proto builders, from an owning description
// that can also break the format on purpose (schema version, raw kind values, null steps, texts
// that are not UTF-8), and builds the same description straight into an in-memory
// ProfileReport for tests of the query engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profile/profile.h"

namespace kiv_fixtures {

struct MetadataDraft {
  std::string name;
  std::string value;
};

struct SampleDraft {
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;
  std::string operation;
  std::string kernel;
  uint16_t kind = 1;  // raw wire value: 0 exchange, 1 compute, 2 synchronization, 3 idle
  uint32_t phase = 0;
  uint32_t epoch = 0;
  uint32_t local_index = 0;
  std::vector<MetadataDraft> metadata;
  bool null_step = false;  // leave the step pointer null (every step field at its default)
};

struct TileDraft {
  uint32_t physical_tile = 0;
  std::vector<SampleDraft> samples;
};

struct ProfileDraft {
  uint32_t schema_version = 3;
  uint64_t clock_hz = 1'000'000'000;
  std::vector<TileDraft> tiles;
  // Non-zero: the builder allocates segments of this many words, giving a multi-segment message.
  uint32_t segment_words = 0;
};

std::vector<uint8_t> write_profile(const ProfileDraft& draft);

// The profile as ProfileReport::read would return it (kinds above 3 are not representable and
// must not be used here).
kiv_profile::ProfileReport make_report(const ProfileDraft& draft);

}  // namespace kiv_fixtures
