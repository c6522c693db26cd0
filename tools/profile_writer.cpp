/*
 * Turns a ProfileDraft into either a serialized Cap'n Proto profile or an in-memory ProfileReport.
 * write_profile walks tiles and their samples and writes each step unless the sample asks for a
 * null step. make_report copies the draft into a shared MadeStorage and builds one StepShape and
 * one StoredSample per sample. Each tile's SampleList points into that storage, and the report
 * holds the storage so the views stay valid.
 */
#include "tools/profile_writer.h"

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstring>
#include <memory>

#include "profile/schema/profile.capnp.h"

namespace kiv_fixtures {

namespace wire = kiv_profile::profile_wire;

namespace {

capnp::Text::Reader text(const std::string& s) {
  return capnp::Text::Reader(s.data(), s.size());
}

void write_step(wire::ProfileStep::Builder step, const SampleDraft& s) {
  step.setLocalIndex(s.local_index);
  step.setPhase(s.phase);
  step.setEpoch(s.epoch);
  step.setOperation(text(s.operation));
  step.setKind(static_cast<wire::StepKind>(s.kind));
  step.setKernel(text(s.kernel));
  auto metadata = step.initMetadata(static_cast<unsigned>(s.metadata.size()));
  for (size_t i = 0; i < s.metadata.size(); ++i) {
    metadata[i].setName(text(s.metadata[i].name));
    metadata[i].setValue(text(s.metadata[i].value));
  }
}

}  // namespace

std::vector<uint8_t> write_profile(const ProfileDraft& draft) {
  std::unique_ptr<capnp::MallocMessageBuilder> message =
      draft.segment_words != 0 ? std::make_unique<capnp::MallocMessageBuilder>(
                                     draft.segment_words, capnp::AllocationStrategy::FIXED_SIZE)
                               : std::make_unique<capnp::MallocMessageBuilder>();
  auto root = message->initRoot<wire::Profile>();
  root.setSchemaVersion(draft.schema_version);
  root.setClockHz(draft.clock_hz);
  auto tiles = root.initTiles(static_cast<unsigned>(draft.tiles.size()));
  for (size_t t = 0; t < draft.tiles.size(); ++t) {
    const TileDraft& tile = draft.tiles[t];
    tiles[t].setPhysicalTile(tile.physical_tile);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(tile.samples.size()));
    for (size_t i = 0; i < tile.samples.size(); ++i) {
      const SampleDraft& s = tile.samples[i];
      samples[i].setStartCycle(s.start_cycle);
      samples[i].setEndCycle(s.end_cycle);
      // A null step leaves the pointer unset, so readers see every step field at its default.
      if (!s.null_step) write_step(samples[i].initStep(), s);
    }
  }
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(*message);
  const auto bytes = words.asBytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

namespace {

// Owns everything the views of a made report point into.
struct MadeStorage {
  // The loops below iterate this copy rather than the caller's draft, so anything a shape takes
  // from a sample's strings comes from storage the report owns.
  ProfileDraft draft;
  std::vector<kiv_profile::StepShape> shapes;  // one per sample
  std::vector<kiv_profile::StoredSample> samples;
  std::vector<kiv_profile::ProfileMetadata> metadata;
};

}  // namespace

kiv_profile::ProfileReport make_report(const ProfileDraft& draft) {
  auto storage = std::make_shared<MadeStorage>();
  storage->draft = draft;
  size_t sample_count = 0, metadata_count = 0;
  for (const TileDraft& tile : storage->draft.tiles) {
    sample_count += tile.samples.size();
    for (const SampleDraft& s : tile.samples) metadata_count += s.metadata.size();
  }
  // Reserving the exact total means push_back never reallocates, so spans taken by earlier shapes
  // stay valid. Shapes are not reserved, but their data() is read only after the last
  // emplace_back.
  storage->metadata.reserve(metadata_count);  // shapes view it
  storage->samples.reserve(sample_count);
  for (const TileDraft& tile : storage->draft.tiles) {
    for (const SampleDraft& s : tile.samples) {
      kiv_profile::StepShape& shape = storage->shapes.emplace_back();
      kiv_profile::StoredSample stored;
      stored.start_cycle = s.start_cycle;
      stored.end_cycle = s.end_cycle;
      // One shape per sample, so the shape index equals the sample's position across all tiles.
      stored.shape = static_cast<uint32_t>(storage->shapes.size() - 1);
      // A null step keeps a default shape and local_index 0.
      if (!s.null_step) {
        const size_t first_entry = storage->metadata.size();
        for (const MetadataDraft& m : s.metadata) storage->metadata.push_back({m.name, m.value});
        shape = {s.phase,     s.epoch,
                 s.operation, static_cast<kiv_profile::ProfileStepKind>(s.kind),
                 s.kernel,    {storage->metadata.data() + first_entry, s.metadata.size()}};
        stored.local_index = s.local_index;
      }
      storage->samples.push_back(stored);
    }
  }

  kiv_profile::ProfileReport report;
  report.clock_hz = draft.clock_hz;
  size_t first = 0;
  for (const TileDraft& tile : storage->draft.tiles) {
    // Each tile gets the span of its own consecutive samples plus the base of all shapes; `first`
    // advances by the tile's sample count.
    report.tiles.push_back(
        {tile.physical_tile,
         kiv_profile::SampleList({storage->samples.data() + first, tile.samples.size()},
                                 storage->shapes.data())});
    first += tile.samples.size();
  }
  // Moving the storage into the report ties the lifetime of every view to the report.
  report.storage = std::move(storage);
  return report;
}

}  // namespace kiv_fixtures
