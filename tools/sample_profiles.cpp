/*
 * Builds the profile fixtures from ProfileDraft values and turns each one into bytes with
 * write_profile. The sample helper fills one SampleDraft, and callers set local_index afterwards
 * where it is needed. Each comparison fixture runs the same lambda twice, once for the base run
 * and once for the new run, so the two files differ only where the `next` flag changes a length or
 * adds a step. Within a tile, samples are laid back to back: each new step starts at the cycle
 * where the previous one ended.
 */
#include "tools/sample_profiles.h"

#include <fmt/format.h>

namespace kiv_fixtures {

namespace {

// These are the four named kinds. bad_kind later uses 4, one past the highest named kind.
constexpr uint16_t kExchange = 0, kCompute = 1, kSync = 2, kIdle = 3;

SampleDraft sample(uint32_t start, uint32_t end, std::string operation, std::string kernel,
                   uint16_t kind, uint32_t phase, std::vector<MetadataDraft> metadata = {}) {
  SampleDraft s;
  s.start_cycle = start;
  s.end_cycle = end;
  s.operation = std::move(operation);
  s.kernel = std::move(kernel);
  s.kind = kind;
  s.phase = phase;
  s.metadata = std::move(metadata);
  return s;
}

}  // namespace

ProfileDraft sample_profile_draft() {
  ProfileDraft draft;
  draft.clock_hz = 1'330'000'000;
  TileDraft t5{5, {}};
  t5.samples = {
      sample(1000, 1400, "layer0/conv/fwd", "conv3x3", kCompute, 0, {{"dtype", "f16"}}),
      sample(1400, 1500, "layer0/conv/exchange", "", kExchange, 0),
      sample(1500, 1550, "barrier", "", kSync, 1),
      sample(1550, 2550, "layer1/matmul/fwd", "matmul", kCompute, 1,
             {{"dtype", "f32"}, {"note", "tiled 4x4"}}),
      sample(2550, 2600, "wait", "", kIdle, 2),
  };
  TileDraft t2{2, {}};
  // The second sample ends below where it starts, so its span wraps the 32-bit counter. Modulo
  // 2^32 that is 0xFFFFFFF0 to 0x100, or 272 cycles, after a first sample of 240 cycles.
  t2.samples = {
      sample(0xFFFFFF00, 0xFFFFFFF0, "layer0/conv/fwd", "conv3x3", kCompute, 0, {{"dtype", "f16"}}),
      sample(0xFFFFFFF0, 0x100, "layer0/conv/exchange", "", kExchange, 0),
      sample(0x100, 0x500, "layer1/matmul/fwd", "matmul", kCompute, 1, {{"dtype", "f32"}}),
  };
  TileDraft t9{9, {}};
  TileDraft t7{7, {}};
  t7.samples = {
      sample(50, 450, "layer1/matmul/fwd", "matmul", kCompute, 1),
      sample(450, 500, "say \"hi\"\tthen", "k\"q", kCompute, 2),
  };
  // Tile 9 is left out of this loop because it has no samples to number. Each remaining sample
  // gets its position within its own tile, starting at 0.
  for (TileDraft* tile : {&t5, &t2, &t7})
    for (size_t i = 0; i < tile->samples.size(); ++i)
      tile->samples[i].local_index = static_cast<uint32_t>(i);
  draft.tiles = {t5, t2, t9, t7};
  return draft;
}

std::vector<uint8_t> sample_profile() {
  return write_profile(sample_profile_draft());
}

ProfileDraft browser_profile_draft() {
  ProfileDraft draft = sample_profile_draft();
  TileDraft t11{11, {}};
  t11.samples = {sample(0, 300, std::string(kHostileOperation), "evil&kernel", kCompute, 0)};
  draft.tiles.push_back(t11);
  return draft;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> browser_profiles() {
  ProfileDraft unclocked;
  unclocked.clock_hz = 0;
  // One tile with one 20-cycle sample, so the profile has content but its clock is 0. The empty
  // draft below has a clock but no tiles.
  unclocked.tiles = {{3, {sample(10, 30, "only", "k", kCompute, 0)}}};
  ProfileDraft empty;
  empty.clock_hz = 1000;
  return {{"page.prof", write_profile(browser_profile_draft())},
          {"unclocked.prof", write_profile(unclocked)},
          {"empty.prof", write_profile(empty)}};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> table_profiles() {
  ProfileDraft hostile;
  hostile.clock_hz = 1000;
  TileDraft tile{4, {}};
  uint32_t at = 0;
  // Each text fills the operation, the kernel, a metadata key and that key's value of one 10-cycle
  // sample. The eight samples follow one another from cycle 0 to cycle 80.
  for (const std::string_view text : kTableHostileTexts) {
    tile.samples.push_back(sample(at, at + 10, std::string(text), std::string(text), kCompute, 0,
                                  {{std::string(text), std::string(text)}}));
    at += 10;
  }
  hostile.tiles = {tile};
  ProfileDraft wide;
  wide.clock_hz = 1'000'000;
  const char* const operations[] = {"load", "mm", "store", "sync"};
  // Tile t starts at cycle t * 1000. Each length lies between 10 and 99 and is followed by a gap
  // of i % 3 cycles. For example, on tile 1, sample 0 runs from 1000 to 1041 and sample 1 runs
  // from 1041 to 1099; sample 2 then starts at 1100. The operation cycles every four samples, only
  // "mm" gets a kernel, and i / 50 spreads the samples over phases 0 to 3.
  for (uint32_t t = 0; t < 64; ++t) {
    TileDraft w{t, {}};
    uint32_t cycle = t * 1000;
    for (uint32_t i = 0; i < 200; ++i) {
      const uint32_t length = 10 + (t * 31 + i * 17) % 90;
      w.samples.push_back(sample(cycle, cycle + length, operations[i % 4],
                                 i % 4 == 1 ? "matmul" : "", kCompute, i / 50));
      cycle += length + i % 3;
    }
    wide.tiles.push_back(std::move(w));
  }
  return {{"sample.prof", sample_profile()},
          {"hostile.prof", write_profile(hostile)},
          {"wide.prof", write_profile(wide)}};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> diff_profiles() {
  const auto run = [](bool next) {
    ProfileDraft draft;
    draft.clock_hz = 1'000'000'000;
    for (uint32_t tile = 0; tile < 4; ++tile) {
      TileDraft t{tile, {}};
      uint32_t at = 0;
      // Captures `at` and `t` by reference, so each call appends a sample and moves the cursor.
      // The order of the add calls therefore fixes every start cycle.
      const auto add = [&](std::string operation, uint32_t length) {
        t.samples.push_back(sample(at, at + length, std::move(operation), "k", kCompute, 0));
        at += length;
      };
      add("attn", next ? 40'000 : 50'000);
      add("mlp_up", next && tile == 2 ? 110'000 : 100'000);
      // The two special steps come after mlp_up on tile 0 in both runs. As a result, only the attn
      // change moves their start cycles.
      if (tile == 0) add(std::string(kHostileOperation), 5'000);
      if (tile == 0) add(std::string(kSeparatorOperation), 3'000);
      if (next && tile == 3) add("extra", 20'000);
      if (!next && tile == 1) add("gone", 15'000);
      draft.tiles.push_back(std::move(t));
    }
    return write_profile(draft);
  };
  return {{"base.prof", run(false)}, {"new.prof", run(true)}};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> report_profiles() {
  const auto run = [](bool next) {
    ProfileDraft draft;
    draft.clock_hz = 1'000'000'000;
    for (uint32_t tile = 0; tile < 4; ++tile) {
      TileDraft t{tile, {}};
      uint32_t at = 0;
      const auto add = [&](std::string operation, uint32_t length) {
        t.samples.push_back(sample(at, at + length, std::move(operation), "k", kCompute, 0));
        at += length;
      };
      // attn moves every later step alike, mlp_up only the last ones: the steps between stay
      // unchanged whether spans or per-tile work are compared.
      add("attn", next ? 40'000 : 50'000);
      add("norm", 30'000);
      for (const std::string& name : kReportHostileNames) add(name, 10'000);
      add("mlp_up", next && tile == 2 ? 110'000 : 100'000);
      // "dropped" appears on every tile in the base run. Because it comes after mlp_up, leaving it
      // out shifts no earlier step.
      if (!next) add("dropped", 20'000);
      if (next && tile == 3) add("extra", 20'000);
      draft.tiles.push_back(std::move(t));
    }
    return write_profile(draft);
  };
  return {{"base.prof", run(false)}, {"new.prof", run(true)}};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> many_group_profiles(uint32_t groups) {
  // `groups` is captured by reference. No clock is set, so both files keep the draft's default
  // clock_hz.
  const auto run = [&](bool next) {
    ProfileDraft draft;
    TileDraft t{0, {}};
    t.samples.reserve(groups);
    uint32_t at = 0;
    for (uint32_t g = 0; g < groups; ++g) {
      // The base run uses 1000 cycles for every group. The new run uses 900 when g % 7 == 0 and
      // 1010 otherwise, so g = 0, 7, 14 … are the faster groups.
      const uint32_t length = !next ? 1000 : g % 7 == 0 ? 900 : 1010;
      // The six-digit zero padding keeps the names sorting in g order for up to a million groups.
      t.samples.push_back(sample(at, at + length, fmt::format("op{:06}", g), "k", kCompute, 0));
      at += length;
    }
    draft.tiles.push_back(std::move(t));
    return write_profile(draft);
  };
  return {{"base.prof", run(false)}, {"new.prof", run(true)}};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> example_diff_profiles() {
  const auto run = [](bool next) {
    ProfileDraft draft;
    draft.clock_hz = 1'000'000'000;
    for (uint32_t tile = 0; tile < 4; ++tile) {
      TileDraft t{tile, {}};
      uint32_t at = 0;
      for (const auto& [operation, length] : {std::pair<const char*, uint32_t>{"embed", 20'000},
                                              {"attn", 10'000},
                                              {"mlp", 40'000},
                                              {"norm", 10'000}}) {
        // Only attn on tile 2 in the new run changes. That tile's total goes from 80000 to 83000
        // cycles, while every other tile stays at 80000.
        const uint32_t cycles =
            next && tile == 2 && std::string_view(operation) == "attn" ? 13'000 : length;
        t.samples.push_back(sample(at, at + cycles, operation, "k", kCompute, 0));
        at += cycles;
      }
      draft.tiles.push_back(std::move(t));
    }
    return write_profile(draft);
  };
  return {{"base.prof", run(false)}, {"new.prof", run(true)}};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> profile_fuzz_seeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  seeds.emplace_back("sample.prof", sample_profile());
  ProfileDraft multi = sample_profile_draft();
  // Sixteen words per segment splits the sample profile across several segments.
  multi.segment_words = 16;
  seeds.emplace_back("multi_segment.prof", write_profile(multi));
  // A schema-1 draft with a single sample that has null_step set and an end cycle (3) below its
  // start cycle (7).
  ProfileDraft null_step;
  null_step.schema_version = 1;
  SampleDraft s;
  s.null_step = true;
  s.start_cycle = 7;
  s.end_cycle = 3;
  null_step.tiles = {{0, {s}}};
  seeds.emplace_back("null_step.prof", write_profile(null_step));
  ProfileDraft empty;
  seeds.emplace_back("empty.prof", write_profile(empty));
  ProfileDraft bad_kind;
  // Kind 4 falls outside the four named kinds.
  bad_kind.tiles = {{1, {sample(0, 1, "op", "k", 4, 0)}}};
  seeds.emplace_back("bad_kind.prof", write_profile(bad_kind));
  return seeds;
}

}  // namespace kiv_fixtures
