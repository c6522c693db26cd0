// The floor for profile-query: a process that maps the profile file and scans it once with the
// Cap'n Proto reader, reading every sample's fields and every byte of its texts, and prints a
// checksum. What profile-query does beyond this (checks, the model, grouping, output) is its
// own cost.
//
// usage: profile_scan_floor PROFILE
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "profile/schema/profile.capnp.h"

namespace {

namespace wire = kiv_profile::profile_wire;

uint64_t text_sum(capnp::Text::Reader text) {
  uint64_t sum = 0;
  for (char c : text) sum += static_cast<unsigned char>(c);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile_scan_floor PROFILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  capnp::ReaderOptions options;
  options.traversalLimitInWords = size;  // every word once, with room
  capnp::FlatArrayMessageReader reader(
      kj::arrayPtr(static_cast<const capnp::word*>(mapped), size / sizeof(capnp::word)), options);
  const auto root = reader.getRoot<wire::Profile>();
  uint64_t sum = root.getClockHz(), samples = 0;
  for (const auto tile : root.getTiles()) {
    sum += tile.getPhysicalTile();
    for (const auto sample : tile.getSamples()) {
      ++samples;
      const auto step = sample.getStep();
      sum += sample.getStartCycle() + sample.getEndCycle() + step.getLocalIndex() +
             step.getPhase() + step.getEpoch() + static_cast<uint16_t>(step.getKind());
      sum += text_sum(step.getOperation()) + text_sum(step.getKernel());
      for (const auto entry : step.getMetadata())
        sum += text_sum(entry.getName()) + text_sum(entry.getValue());
    }
  }
  std::printf("samples=%llu checksum=%llu\n", static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(sum));
  return 0;
}
