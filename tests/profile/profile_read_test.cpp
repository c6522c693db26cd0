// ProfileReport::read on profiles from the writer, on profiles broken on purpose and on crafted
// messages: every field lands where it belongs, every failure is the right MessageError.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "message/mapped_message_testing.h"
#include "profile/profile.h"
#include "support/owned_fd.h"
#include "tests/testkit/memory_file.h"
#include "tools/profile_writer.h"
#include "tools/sample_profiles.h"

namespace {

using kiv_fixtures::ProfileDraft;
using kiv_fixtures::SampleDraft;
using kiv_fixtures::write_profile;
using PackageError = kiv_message::MessageError;
using kiv_profile::ProfileReport;
using kiv_testkit::memory_file;
using Kind = PackageError::Kind;

kiv_support::Result<ProfileReport, PackageError> read_bytes(const std::vector<uint8_t>& bytes,
                                                            kiv_profile::ReadOptions options = {}) {
  return ProfileReport::read(kiv_support::OwnedFd(memory_file(bytes)), options);
}

// Compares a read report with the description it was written from, field by field.
void expect_matches(const ProfileReport& report, const ProfileDraft& draft) {
  EXPECT_EQ(report.clock_hz, draft.clock_hz);
  ASSERT_EQ(report.tiles.size(), draft.tiles.size());
  for (size_t t = 0; t < draft.tiles.size(); ++t) {
    SCOPED_TRACE("tile " + std::to_string(t));
    EXPECT_EQ(report.tiles[t].physical_tile, draft.tiles[t].physical_tile);
    ASSERT_EQ(report.tiles[t].samples.size(), draft.tiles[t].samples.size());
    for (size_t i = 0; i < draft.tiles[t].samples.size(); ++i) {
      SCOPED_TRACE("sample " + std::to_string(i));
      const kiv_profile::CycleSample& got = report.tiles[t].samples[i];
      const SampleDraft& want = draft.tiles[t].samples[i];
      EXPECT_EQ(got.start_cycle, want.start_cycle);
      EXPECT_EQ(got.end_cycle, want.end_cycle);
      EXPECT_EQ(got.step.local_index, want.local_index);
      EXPECT_EQ(got.step.phase, want.phase);
      EXPECT_EQ(got.step.epoch, want.epoch);
      EXPECT_EQ(got.step.operation, want.operation);
      EXPECT_EQ(static_cast<int>(got.step.kind), want.kind);
      EXPECT_EQ(got.step.kernel, want.kernel);
      ASSERT_EQ(got.step.metadata.size(), want.metadata.size());
      for (size_t m = 0; m < want.metadata.size(); ++m) {
        EXPECT_EQ(got.step.metadata[m].name, want.metadata[m].name);
        EXPECT_EQ(got.step.metadata[m].value, want.metadata[m].value);
      }
    }
  }
}

TEST(ProfileRead, ReadsEveryFieldOfTheSample) {
  const ProfileDraft draft = kiv_fixtures::sample_profile_draft();
  auto report = read_bytes(write_profile(draft));
  ASSERT_TRUE(report.ok()) << report.error().message();
  expect_matches(*report, draft);
  EXPECT_EQ(report->sample_count(), 10u);
}

TEST(ProfileRead, MultiSegmentMessageReadsTheSame) {
  ProfileDraft draft = kiv_fixtures::sample_profile_draft();
  draft.segment_words = 8;
  auto report = read_bytes(write_profile(draft));
  ASSERT_TRUE(report.ok()) << report.error().message();
  expect_matches(*report, draft);
}

TEST(ProfileRead, ReportOutlivesItsCopiesAndKeepsItsViews) {
  const ProfileDraft draft = kiv_fixtures::sample_profile_draft();
  ProfileReport copy;
  {
    auto report = read_bytes(write_profile(draft));
    ASSERT_TRUE(report.ok());
    copy = *report;
  }
  expect_matches(copy, draft);
}

TEST(ProfileRead, AcceptsSchemaVersionsOneToThreeOnly) {
  const struct {
    uint32_t version;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ProfileDraft draft = kiv_fixtures::sample_profile_draft();
    draft.schema_version = c.version;
    auto report = read_bytes(write_profile(draft));
    if (c.accepted) {
      ASSERT_TRUE(report.ok()) << report.error().message();
      expect_matches(*report, draft);
    } else {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error().kind(), Kind::Invalid);
      EXPECT_EQ(report.error().message(),
                "invalid package: unsupported profile schema version " + std::to_string(c.version));
      EXPECT_EQ(report.error().source(), nullptr);
    }
  }
}

TEST(ProfileRead, ProfileWithoutTilesKeepsItsClock) {
  ProfileDraft draft;
  draft.clock_hz = 987654321;
  auto report = read_bytes(write_profile(draft));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->clock_hz, 987654321u);
  EXPECT_TRUE(report->tiles.empty());
}

TEST(ProfileRead, NullStepReadsAsDefaultStep) {
  ProfileDraft draft;
  SampleDraft s;
  s.null_step = true;
  s.start_cycle = 9;
  s.end_cycle = 4;  // before the start: read as it is
  draft.tiles = {{6, {s}}};
  auto report = read_bytes(write_profile(draft));
  ASSERT_TRUE(report.ok()) << report.error().message();
  const kiv_profile::CycleSample& sample = report->tiles[0].samples[0];
  EXPECT_EQ(sample.start_cycle, 9u);
  EXPECT_EQ(sample.end_cycle, 4u);
  EXPECT_EQ(sample.step.operation, "");
  EXPECT_EQ(sample.step.kernel, "");
  EXPECT_EQ(sample.step.kind, kiv_profile::ProfileStepKind::Exchange);
  EXPECT_EQ(sample.step.phase, 0u);
  EXPECT_TRUE(sample.step.metadata.empty());
}

TEST(ProfileRead, RefusesKindsOutsideTheSchema) {
  for (uint16_t kind : {4, 0xFFFF}) {
    ProfileDraft draft;
    SampleDraft s;
    s.kind = kind;
    draft.tiles = {{0, {s}}};
    auto report = read_bytes(write_profile(draft));
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), Kind::SchemaEnum);
    EXPECT_EQ(report.error().message(),
              "unknown schema enum value: Enum value or union discriminant " +
                  std::to_string(kind) + " was not present in the schema.");
    ASSERT_NE(report.error().source(), nullptr);
  }
}

TEST(ProfileRead, RefusesTextsThatAreNotUtf8WhereverTheyAre) {
  const std::string bad = "ab\xC3\x28";  // a lead byte followed by ASCII
  const std::string overlong = "\xC0\xAF";
  const std::string surrogate = "x\xED\xA0\x80";
  struct Case {
    const char* where;
    void (*set)(SampleDraft&, const std::string&);
  };
  const Case cases[] = {
      {"operation", [](SampleDraft& s, const std::string& t) { s.operation = t; }},
      {"kernel", [](SampleDraft& s, const std::string& t) { s.kernel = t; }},
      {"metadata name",
       [](SampleDraft& s, const std::string& t) {
         s.metadata = {{t, "v"}};
       }},
      {"metadata value",
       [](SampleDraft& s, const std::string& t) {
         s.metadata = {{"n", t}};
       }},
  };
  for (const Case& c : cases) {
    for (const std::string& text : {bad, overlong, surrogate}) {
      SCOPED_TRACE(c.where);
      ProfileDraft draft;
      SampleDraft s;
      s.operation = "fine";
      c.set(s, text);
      draft.tiles = {{0, {SampleDraft{}, s}}};
      auto report = read_bytes(write_profile(draft));
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error().kind(), Kind::Utf8);
      EXPECT_NE(report.error().message().find("invalid UTF-8 text: "), std::string::npos);
    }
  }
  // Valid multi-byte texts pass, including the longest sequences.
  ProfileDraft draft;
  SampleDraft s;
  s.operation = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 long enough for the fast path";
  draft.tiles = {{0, {s}}};
  auto report = read_bytes(write_profile(draft));
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->tiles[0].samples[0].step.operation, s.operation);
}

TEST(ProfileRead, FramingFailuresAreCapnpErrors) {
  const std::vector<uint8_t> whole = kiv_fixtures::sample_profile();
  const std::vector<std::vector<uint8_t>> broken = {
      {},
      {0, 0},
      std::vector<uint8_t>(whole.begin(), whole.begin() + 8),
      std::vector<uint8_t>(whole.begin(), whole.end() - 8),
  };
  for (const auto& bytes : broken) {
    SCOPED_TRACE(bytes.size());
    auto report = read_bytes(bytes);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), Kind::Capnp) << report.error().message();
  }
}

TEST(ProfileRead, ReadsOneMessageAndNothingAfterIt) {
  std::vector<uint8_t> bytes = kiv_fixtures::sample_profile();
  const size_t message_size = bytes.size();
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
  const int fd = memory_file(bytes);
  const int shared = dup(fd);  // same open file, so the same position
  auto report = ProfileReport::read(kiv_support::OwnedFd(fd));
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(lseek(shared, 0, SEEK_CUR), static_cast<off_t>(message_size));
  close(shared);
}

TEST(ProfileRead, ReadsFromPipesAndUnalignedPositionsToo) {
  const ProfileDraft draft = kiv_fixtures::sample_profile_draft();
  const std::vector<uint8_t> bytes = write_profile(draft);
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    auto report = ProfileReport::read(kiv_support::OwnedFd(fds[0]));
    ASSERT_TRUE(report.ok()) << report.error().message();
    expect_matches(*report, draft);
  }
  {
    // A file positioned three bytes in cannot be read in place as words.
    std::vector<uint8_t> shifted = {9, 9, 9};
    shifted.insert(shifted.end(), bytes.begin(), bytes.end());
    const int fd = memory_file(shifted);
    lseek(fd, 3, SEEK_SET);
    auto report = ProfileReport::read(kiv_support::OwnedFd(fd));
    ASSERT_TRUE(report.ok()) << report.error().message();
    expect_matches(*report, draft);
  }
}

TEST(ProfileRead, EqualTextsShareOneCopy) {
  auto report = read_bytes(kiv_fixtures::sample_profile());
  ASSERT_TRUE(report.ok());
  // Tiles 5 and 2 both start with layer0/conv/fwd on conv3x3 with metadata dtype=f16.
  const kiv_profile::ProfileStep& a = report->tiles[0].samples[0].step;
  const kiv_profile::ProfileStep& b = report->tiles[1].samples[0].step;
  EXPECT_EQ(a.operation.data(), b.operation.data());
  EXPECT_EQ(a.kernel.data(), b.kernel.data());
  EXPECT_EQ(a.metadata.data(), b.metadata.data());
}

// Points every text pointer of `bytes` that holds exactly `count` bytes (its NUL included) far
// past the end of its segment, so that reading that text fails with a Capnp error.
void break_text_pointers(std::vector<uint8_t>& bytes, uint32_t count) {
  for (size_t at = 8; at + 8 <= bytes.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    const bool byte_list = (word & 3) == 1 && (word >> 32 & 7) == 2;
    if (!byte_list || (word >> 35) != count) continue;
    word = (word & ~uint64_t{0xFFFFFFFF}) | (uint64_t{0x0FFFFFFF} << 2) | 1;
    std::memcpy(bytes.data() + at, &word, 8);
  }
}

TEST(ProfileRead, AnEarlierFieldsErrorComesBeforeALaterBadPointer) {
  // Fields are read in the Part's order; a step is gathered before it is checked, and a bad
  // kernel or metadata pointer must not hide the error of a field read before it.
  const std::string kernel_text = "seventeen-bytes!";  // 17 bytes with its NUL, unlike the rest
  struct Case {
    const char* what;
    std::string operation;
    uint16_t kind;
    bool break_metadata;  // otherwise the kernel
    Kind want;
  };
  const Case cases[] = {
      {"bad operation, bad kernel pointer", "ab\xC3\x28", 1, false, Kind::Utf8},
      {"bad kind, bad kernel pointer", "fine", 7, false, Kind::SchemaEnum},
      {"good fields, bad kernel pointer", "fine", 1, false, Kind::Capnp},
      {"bad operation, bad metadata pointer", "ab\xC3\x28", 1, true, Kind::Utf8},
      {"good fields, bad metadata pointer", "fine", 1, true, Kind::Capnp},
  };
  // The faulty sample comes first, or after thousands of good ones in this and an earlier tile
  // (the reader walks and checks in batches of fields, on two threads or in turns on one).
  for (const bool in_turns : {false, true}) {
    SCOPED_TRACE(in_turns);
    for (const size_t before : {size_t{0}, size_t{6000}}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(before);
        ProfileDraft draft;
        SampleDraft s;
        s.operation = c.operation;
        s.kind = c.kind;
        if (c.break_metadata) {
          s.metadata = {{"name", kernel_text}};
        } else {
          s.kernel = kernel_text;
        }
        SampleDraft good;
        good.operation = "op";
        good.kernel = "k";
        good.metadata = {{"n", "v"}};
        std::vector<SampleDraft> last(before / 2, good);
        last.push_back(s);
        draft.tiles = {{0, std::vector<SampleDraft>(before / 2, good)}, {1, last}};
        std::vector<uint8_t> bytes = write_profile(draft);
        break_text_pointers(bytes, static_cast<uint32_t>(kernel_text.size() + 1));
        auto report = read_bytes(bytes, {.in_turns = in_turns});
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().kind(), c.want) << report.error().message();
      }
    }
  }
}

// A regular file under the temporary directory, removed on destruction.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char name[] = "/tmp/kiv-profile-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // A fresh descriptor at the start of the file, for ProfileReport::read to take over.
  int open_fresh() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Cuts the file down to `cut_to` bytes from inside the reader, after it has mapped the message
// and before it reads any segment.
// (through the test's own writable descriptor `cut_fd`).
int cut_fd = -1;
off_t cut_to = 0;
void cut_file(int) {
  ASSERT_EQ(ftruncate(cut_fd, cut_to), 0);
}

TEST(ProfileRead, FileCutShortWhileReadIsAFramingError) {
  // Previously the reader touched the vanished pages and the process died of SIGBUS. A cut
  // inside the last page raises no signal (the page reads as zeros), so it must be noticed too.
  ProfileDraft draft;
  draft.tiles.push_back({3, {}});
  for (uint32_t i = 0; i < 200; ++i) {
    SampleDraft s;
    s.start_cycle = i * 10;
    s.end_cycle = i * 10 + 5;
    s.operation = "operation number " + std::to_string(i);
    draft.tiles[0].samples.push_back(s);
  }
  const std::vector<uint8_t> bytes = write_profile(draft);
  const auto size = static_cast<off_t>(bytes.size());
  ASSERT_GT(size, 3 * 4096);
  for (off_t cut : {off_t{0}, off_t{8}, off_t{4096}, size - 4096, size - 8}) {
    SCOPED_TRACE(cut);
    TempFile file(bytes);
    cut_fd = file.fd();
    cut_to = cut;
    kiv_message::set_after_map_hook(cut_file);
    auto report = ProfileReport::read(kiv_support::OwnedFd(file.open_fresh()));
    kiv_message::set_after_map_hook(nullptr);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), Kind::Capnp);
    EXPECT_EQ(report.error().message(),
              "Cap'n Proto error: premature end of input: the file was cut short while it was "
              "read");
  }
  // Left whole, the same file reads.
  TempFile file(bytes);
  auto report = ProfileReport::read(kiv_support::OwnedFd(file.open_fresh()));
  ASSERT_TRUE(report.ok()) << report.error().message();
  expect_matches(*report, draft);
}

// Resident set size of this process now, in bytes.
uint64_t current_rss() {
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(statm);
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(ProfileRead, LargeTailAfterTheMessageIsNeverRead) {
  // Previously the whole file was mapped and populated: a small profile followed by 1 GiB of
  // anything cost a gigabyte of memory.
  const ProfileDraft draft = kiv_fixtures::sample_profile_draft();
  const std::vector<uint8_t> message = write_profile(draft);
  TempFile file(message);
  constexpr off_t kTail = off_t{1} << 30;
  ASSERT_EQ(ftruncate(file.fd(), static_cast<off_t>(message.size()) + kTail), 0);  // sparse

  // Read in a child, whose peak resident size is its own.
  const uint64_t before = current_rss();
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = file.open_fresh();
    const int shared = dup(fd);
    auto report = ProfileReport::read(kiv_support::OwnedFd(fd));
    const bool same = report.ok() && report->sample_count() == 10 &&
                      lseek(shared, 0, SEEK_CUR) == static_cast<off_t>(message.size());
    const char answer = same ? 'y' : 'n';
    (void)!write(result[1], &answer, 1);
    _exit(0);
  }
  close(result[1]);
  char answer = 0;
  EXPECT_EQ(read(result[0], &answer, 1), 1);
  close(result[0]);
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answer, 'y');
  const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  EXPECT_LT(peak, before + (uint64_t{64} << 20)) << "before " << before;

  // And in this process, the same report as the message alone.
  auto report = ProfileReport::read(kiv_support::OwnedFd(file.open_fresh()));
  ASSERT_TRUE(report.ok()) << report.error().message();
  expect_matches(*report, draft);
}

void put_word(std::vector<uint8_t>& out, uint64_t word) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// A single-segment message: root Profile (version 3) whose tiles list holds `count` zero-sized
// structs. Five words of message claim `count` tiles.
std::vector<uint8_t> zero_sized_tiles(uint32_t count) {
  std::vector<uint8_t> out;
  put_word(out, uint64_t{5} << 32);                      // one segment of five words
  put_word(out, uint64_t{2} << 32 | uint64_t{1} << 48);  // root: struct, 2 data words, 1 pointer
  put_word(out, 3);                                      // schema_version
  put_word(out, 1000);                                   // clock_hz
  put_word(out, 1 | uint64_t{7} << 32);  // tiles: composite list right after, 0 words of content
  put_word(out, uint64_t{count} << 2);   // tag: `count` elements of 0 data words, 0 pointers
  return out;
}

TEST(ProfileRead, SmallMessageClaimingHugeListIsRefusedNotExpanded) {
  // Previously a few bytes could make the reader allocate gigabytes of empty tiles.
  {
    auto report = read_bytes(zero_sized_tiles(3));
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(report->tiles.size(), 3u);
  }
  auto report = read_bytes(zero_sized_tiles(1u << 28));
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), Kind::Capnp) << report.error().message();
}

}  // namespace
