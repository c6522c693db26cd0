// Writes the large profile of the profile benchmarks: by default 1472 tiles of 2000 samples
// (about 3 million), 40 operations, 10 kernels, 12 phases over 2 epochs, metadata on some steps,
// and every seventh tile's cycle counter wrapping during its run. Deterministic.
//
// usage: profile_generate OUT.prof [--csv OUT.csv] [--tiles N] [--samples N] [--seed N]
//
// The CSV holds the same samples as rows (tile, offset, duration, phase, epoch, kind,
// operation, kernel) for the sqlite3 comparison.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "profile/schema/profile.capnp.h"

namespace {

namespace wire = kiv_profile::profile_wire;

// A small deterministic generator (64-bit LCG, high bits).
struct Random {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

const char* const kKinds[] = {"exchange", "compute", "synchronization", "idle"};

int usage() {
  std::fprintf(
      stderr,
      "usage: profile_generate OUT.prof [--csv OUT.csv] [--tiles N] [--samples N] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* out_path = argv[1];
  const char* csv_path = nullptr;
  uint32_t tiles = 1472, samples = 2000;
  uint64_t seed = 12345;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--csv") == 0) {
      csv_path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--tiles") == 0) {
      tiles = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (std::strcmp(argv[i], "--samples") == 0) {
      samples = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      return usage();
    }
  }

  std::vector<std::string> operations, kernels;
  const char* const stages[] = {"conv", "matmul", "norm", "softmax", "gather"};
  for (int layer = 0; layer < 8; ++layer)
    for (const char* stage : stages)
      operations.push_back("model/layer" + std::to_string(layer) + "/" + stage + "/fwd");
  for (int k = 0; k < 10; ++k) kernels.push_back("kernel_" + std::to_string(k) + "_v2");

  // One segment large enough for everything (about 20 words per sample), so readers never
  // follow pointers across segments.
  const uint64_t words = uint64_t{tiles} * samples * 24 + 1024;
  capnp::MallocMessageBuilder message(
      static_cast<unsigned>(std::min<uint64_t>(words, (1u << 29) - 1)),
      capnp::AllocationStrategy::FIXED_SIZE);
  auto root = message.initRoot<wire::Profile>();
  root.setSchemaVersion(3);
  root.setClockHz(1'330'000'000);
  auto tile_list = root.initTiles(tiles);

  std::FILE* csv = csv_path ? std::fopen(csv_path, "w") : nullptr;
  if (csv_path && !csv) {
    std::perror(csv_path);
    return 1;
  }
  Random random{seed};
  for (uint32_t t = 0; t < tiles; ++t) {
    auto tile = tile_list[t];
    tile.setPhysicalTile(t);
    auto list = tile.initSamples(samples);
    // Every seventh tile starts close enough to 2^32 that its counter wraps.
    uint32_t cycle = t % 7 == 3 ? 0xFFFFFFFFu - samples * 400 : random.below(1u << 20);
    const uint32_t base = cycle;
    for (uint32_t i = 0; i < samples; ++i) {
      const uint32_t phase = i * 12 / samples;
      const uint32_t roll = random.below(16);
      const uint16_t kind = roll < 10 ? 1 : roll < 13 ? 0 : roll < 15 ? 2 : 3;
      const uint32_t length = kind == 1 ? 200 + random.below(1800) : 20 + random.below(300);
      const std::string& operation = operations[(phase * 3 + random.below(10)) % operations.size()];
      const std::string kernel = kind == 1 ? kernels[random.below(10)] : std::string();
      auto sample = list[i];
      sample.setStartCycle(cycle);
      sample.setEndCycle(cycle + length);
      auto step = sample.initStep();
      step.setLocalIndex(i);
      step.setPhase(phase);
      step.setEpoch(i % 2);
      step.setOperation(operation);
      step.setKind(static_cast<wire::StepKind>(kind));
      step.setKernel(kernel);
      if (i % 5 == 0) {
        auto metadata = step.initMetadata(i % 17 == 0 ? 2 : 1);
        metadata[0].setName("layer");
        metadata[0].setValue(std::to_string(phase));
        if (i % 17 == 0) {
          metadata[1].setName("dtype");
          metadata[1].setValue("f16");
        }
      }
      if (csv)
        std::fprintf(csv, "%u,%u,%u,%u,%u,%s,%s,%s\n", t, cycle - base, length, phase, i % 2,
                     kKinds[kind], operation.c_str(), kernel.c_str());
      cycle += length + random.below(40);
    }
  }
  if (csv && std::fclose(csv) != 0) {
    std::perror(csv_path);
    return 1;
  }

  const int fd = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(out_path);
    return 1;
  }
  capnp::writeMessageToFd(fd, message);
  if (::close(fd) != 0) {
    std::perror(out_path);
    return 1;
  }
  std::printf("segments=%zu tiles=%u samples=%llu\n", message.getSegmentsForOutput().size(), tiles,
              static_cast<unsigned long long>(tiles) * samples);
  return 0;
}
