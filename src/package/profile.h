// The in-memory cycle profile: per tile, the steps it executed with the cycle-counter readings
// at their start and end. Produced by ProfileReport::read; read by the query engine and the
// profile commands.
//
// A large profile holds millions of samples, so the model is compact: texts and metadata lists
// are views into the report's pool, which keeps one copy of each distinct value (equal texts of
// one report share an address), and each tile's samples are a view into one array of samples.
// The ProfileReport shares ownership of that storage, so the views stay valid as long as the
// report (or a copy of it) lives; the parts themselves (TileProfile, CycleSample, ...) must not
// outlive every report they came from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "package/package_error.h"
#include "support/result.h"

namespace kiv_package {

// Profile schema versions this reader understands; all are read the same way.
inline constexpr uint32_t kMinProfileSchemaVersion = 1;
inline constexpr uint32_t kMaxProfileSchemaVersion = 3;

enum class ProfileStepKind : uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

struct ProfileMetadata {
  std::string_view name;
  std::string_view value;
};

struct ProfileStep {
  uint32_t local_index = 0;
  uint32_t phase = 0;
  uint32_t epoch = 0;
  std::string_view operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string_view kernel;  // empty when the step runs no kernel
  std::span<const ProfileMetadata> metadata;
};

struct CycleSample {
  ProfileStep step;
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;
};

struct TileProfile {
  uint32_t physical_tile = 0;
  std::span<const CycleSample> samples;  // in recorded order
};

struct ProfileReport {
  uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;
  // Keeps every view of the report alive; shared by copies.
  std::shared_ptr<const void> storage;

  // Reads one profile message from `fd` (taken over and closed) and nothing after it.
  static kiv_support::Result<ProfileReport, PackageError> read(int fd);

  size_t sample_count() const;
};

}  // namespace kiv_package
