// Fuzzes ProfileReport::read from a file descriptor, as the profile commands read profiles, and
// runs queries over what it accepts: every text of an accepted profile is UTF-8, every kind is
// known, and a query accounts for every sample it matches.
// Seeds: `kiv-fixture profile-seeds DIR`.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "profile/profile.h"
#include "profile/query.h"
#include "profile/report_json.h"
#include "support/owned_fd.h"
#include "support/text.h"

namespace {

// Aborts instead of returning, so that libFuzzer records the input as a crash whenever one of the
// promises below fails.
void check(bool condition) {
  if (!condition) std::abort();
}

// One memfd serves the whole run, created on the first call. If creation fails, fd stays negative
// and every input returns at once.
int input_file() {
  static const int fd = memfd_create("profile", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = input_file();
  // The file is truncated before each write, so a short input does not keep the tail of a longer
  // input from an earlier run.
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  if (lseek(fd, 0, SEEK_SET) != 0) return 0;

  // The reader gets a duplicate, so the memfd stays open for the next input whatever happens to
  // the descriptor the reader holds.
  auto read = kiv_profile::ProfileReport::read(kiv_support::OwnedFd(dup(fd)));
  if (!read.ok()) {
    check(!read.error().message().empty());
    return 0;
  }
  const kiv_profile::ProfileReport& report = *read;
  size_t samples = 0;
  for (const kiv_profile::TileProfile& tile : report.tiles) {
    for (const kiv_profile::CycleSample& sample : tile.samples) {
      ++samples;
      check(static_cast<unsigned>(sample.step.kind) <= 3);
      check(kiv_support::is_valid_utf8(sample.step.operation));
      check(kiv_support::is_valid_utf8(sample.step.kernel));
      for (const kiv_profile::ProfileMetadata& entry : sample.step.metadata)
        check(kiv_support::is_valid_utf8(entry.name) && kiv_support::is_valid_utf8(entry.value));
    }
  }

  // The last byte picks the query. For 0x8B (139): group_by 139 % 6 = 1, sort_by 139 / 6 % 5 = 3,
  // sample_limit 3, and bit 0x80 adds the metadata key.
  const uint8_t flavour = size > 0 ? data[size - 1] : 0;
  kiv_profile::Query query;
  query.group_by = static_cast<kiv_profile::GroupBy>(flavour % 6);
  query.sort_by = static_cast<kiv_profile::SortBy>(flavour / 6 % 5);
  query.sample_limit = flavour % 4;
  if (flavour & 0x80) query.metadata_key = "layer";
  const kiv_profile::QueryReport result = kiv_profile::query(report, query);
  // No filter is set, so the query must match every sample read above.
  check(result.sample_count == samples);
  size_t grouped = 0;
  for (const kiv_profile::GroupSummary& group : result.groups) {
    grouped += group.sample_count;
    check(group.p50_cycles <= group.p95_cycles && group.p95_cycles <= group.maximum_cycles);
    check(group.phase_cycles <= group.work_cycles);
  }
  check(grouped == result.matched_sample_count && result.matched_sample_count == samples);
  // The listed samples are the limit, capped by how many samples exist; a limit of 0 lists none.
  check(result.samples.size() == std::min(query.sample_limit, samples));
  check(!kiv_profile::to_json(result).empty());
  return 0;
}
