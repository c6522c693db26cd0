// The traversal limit both readers share, from both sides: messages whose pointers share one list
// are read as long as the walk stays within the larger of 8 Mi words and four times the message's
// words, and refused with a Capnp error beyond it. The fixtures are written by the package and
// profile writers and then made to share: every tile (or sample) but the first has its list
// pointer aimed at the first one's list, so the message holds the list once.
#include <capnp/any.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "message/message_input.h"
#include "package/application.h"
#include "package/schema/application.capnp.h"
#include "profile/profile.h"
#include "profile/schema/profile.capnp.h"
#include "support/owned_fd.h"
#include "tests/package/package_fixture.h"
#include "tools/package_writer.h"
#include "tools/profile_writer.h"

namespace {

using kiv_package::PackageError;
using Kind = PackageError::Kind;

constexpr uint64_t kMi = uint64_t{1} << 20;
// One segment large enough for every fixture below (the writers emit only the words used).
constexpr uint32_t kOneSegment = 8 << 20;

// A single-segment framed message, read in place to find where its pointers are.
class Framed {
 public:
  explicit Framed(const std::vector<uint8_t>& bytes)
      : words_(kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word))) {
    std::memcpy(words_.begin(), bytes.data(), words_.asBytes().size());
    uint32_t segments_minus_one;
    std::memcpy(&segments_minus_one, bytes.data(), 4);
    EXPECT_EQ(segments_minus_one, 0u) << "fixture must be a single segment";
  }
  template <class Root>
  typename Root::Reader root() {
    capnp::ReaderOptions unlimited;
    unlimited.traversalLimitInWords = UINT64_MAX;
    reader_.emplace(words_.asPtr(), unlimited);
    return reader_->getRoot<Root>();
  }
  // Byte offset in the framed message of pointer `index` of `s`.
  size_t pointer_at(capnp::AnyStruct::Reader s, unsigned index) const {
    return static_cast<size_t>(s.getDataSection().end() - words_.asBytes().begin()) + 8 * index;
  }

 private:
  kj::Array<capnp::word> words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// Aims the pointer at byte `to` at what the pointer at byte `from` points to (same segment).
void aim_like(std::vector<uint8_t>& bytes, size_t from, size_t to) {
  uint64_t source;
  std::memcpy(&source, bytes.data() + from, 8);
  const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(source)) >> 2;
  const int64_t pointee = static_cast<int64_t>(from / 8) + 1 + offset;
  const int64_t aimed = pointee - (static_cast<int64_t>(to / 8) + 1);
  const uint64_t word =
      (source & 0xFFFFFFFF00000003) | (static_cast<uint64_t>(aimed << 2) & 0xFFFFFFFC);
  std::memcpy(bytes.data() + to, &word, 8);
}

// Aims pointer `index` of every struct `at(1)` .. `at(count - 1)` like that of `at(0)`.
template <class At>
void share_first(std::vector<uint8_t>& bytes, const Framed& framed, uint32_t count, unsigned index,
                 At at) {
  const size_t first = framed.pointer_at(at(0), index);
  for (uint32_t i = 1; i < count; ++i) aim_like(bytes, first, framed.pointer_at(at(i), index));
}

std::vector<uint8_t> patterned(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  return bytes;
}

// `written` in one segment, with the build digest of `full`: the model the reader must rebuild
// once the pointers of `written` are made to share.
std::vector<uint8_t> write_with_digest_of(const kiv_package::Application& written,
                                          const kiv_package::Application& full) {
  kiv_fixtures::PackageOptions options;
  options.segment_words = kOneSegment;
  const kiv_package::Digest digest = full.build_digest();
  options.build_digest = std::vector<uint8_t>(digest.begin(), digest.end());
  return kiv_fixtures::write_package(written, options);
}

// `tiles` tiles that all hold one list of `segments` segments.
std::vector<uint8_t> shared_segments_package(uint32_t tiles, uint32_t segments) {
  kiv_package::Application full = kiv_package_test::minimal_application();
  std::vector<kiv_package::Segment> segment_list;
  for (uint32_t s = 0; s < segments; ++s)
    segment_list.push_back({0x4C000 + 16 * s, 16, 0, 0, 4, 0});
  full.tiles.clear();
  for (uint32_t t = 0; t < tiles; ++t) full.tiles.push_back({t, 0x4C000, 0, 0, segment_list});

  kiv_package::Application written = full;
  for (size_t t = 1; t < tiles; ++t) written.tiles[t].segments.clear();
  std::vector<uint8_t> bytes = write_with_digest_of(written, full);
  Framed framed(bytes);
  const auto list = framed.root<kiv_package::wire::Application>().getTiles();
  share_first(bytes, framed, tiles, 0, [&](uint32_t i) { return list[i]; });
  return bytes;
}

// `bindings` inputs whose dtype is one text of `text_bytes` bytes, and a raw blob of `padding`
// bytes that only makes the message larger.
std::vector<uint8_t> shared_text_package(uint32_t bindings, size_t text_bytes, size_t padding) {
  kiv_package::Application full = kiv_package_test::minimal_application();
  if (padding > 0) full.add_blob(patterned(padding));
  for (uint32_t b = 0; b < bindings; ++b)
    full.inputs.push_back({"in" + std::to_string(b), std::string(text_bytes, 'f'), {}, {}});

  kiv_package::Application written = full;
  for (size_t b = 1; b < bindings; ++b) written.inputs[b].dtype.clear();
  std::vector<uint8_t> bytes = write_with_digest_of(written, full);
  Framed framed(bytes);
  const auto list = framed.root<kiv_package::wire::Application>().getInputs();
  share_first(bytes, framed, bindings, 1, [&](uint32_t i) { return list[i]; });
  return bytes;
}

// `samples` samples on one tile whose steps share one list at pointer `index` of the step: the
// metadata list (2) of `entries` entries, or the operation text (0) of `text_bytes` bytes. The
// first step's kernel name of `padding` bytes only makes the message larger.
std::vector<uint8_t> shared_profile(uint32_t samples, unsigned index, uint32_t entries,
                                    size_t text_bytes, size_t padding) {
  kiv_fixtures::ProfileDraft draft;
  draft.segment_words = kOneSegment;
  draft.tiles.resize(1);
  draft.tiles[0].samples.resize(samples);
  for (uint32_t i = 0; i < samples; ++i) {
    draft.tiles[0].samples[i].start_cycle = i;
    draft.tiles[0].samples[i].end_cycle = i + 1;
  }
  kiv_fixtures::SampleDraft& first_sample = draft.tiles[0].samples[0];
  for (uint32_t e = 0; e < entries; ++e)
    first_sample.metadata.push_back({fmt::format("k{}", e), "v"});
  first_sample.operation = std::string(text_bytes, 'o');
  first_sample.kernel = std::string(padding, 'p');
  std::vector<uint8_t> bytes = kiv_fixtures::write_profile(draft);

  Framed framed(bytes);
  const auto list = framed.root<kiv_profile::profile_wire::Profile>().getTiles()[0].getSamples();
  share_first(bytes, framed, samples, index, [&](uint32_t i) { return list[i].getStep(); });
  return bytes;
}

kiv_support::Result<kiv_profile::ProfileReport, PackageError> read_profile(
    const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("profile", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return kiv_profile::ProfileReport::read(kiv_support::OwnedFd(fd));
}

TEST(MessageLimits, TraversalLimitIsTheLargerOfEightMiWordsAndFourTimesTheMessage) {
  EXPECT_EQ(kiv_message::traversal_limit_words(0), 8 * kMi);
  EXPECT_EQ(kiv_message::traversal_limit_words(2 * kMi), 8 * kMi);
  EXPECT_EQ(kiv_message::traversal_limit_words(3 * kMi), 12 * kMi);
  EXPECT_EQ(kiv_message::traversal_limit_words(UINT64_MAX / 2), UINT64_MAX);
  const capnp::ReaderOptions options = kiv_message::reader_options(5 * kMi);
  EXPECT_EQ(options.traversalLimitInWords, 20 * kMi);
  EXPECT_EQ(options.nestingLimit, 64);
}

// Walk sizes are estimates, each at least 8% away from the limit it is compared to.
struct SharingCase {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  bool accepted;
};

constexpr size_t kText = kMi - 1;      // with its terminating NUL: 128 Ki words
constexpr size_t kPadding = 24 * kMi;  // 3 Mi words: a limit of about 12.1 Mi words

TEST(MessageLimits, PackageWithSharedLists) {
  const SharingCase cases[] = {
      // 300 tiles x 16 segments in a 9 KB package: 19 Ki words walked, once refused.
      {"tiles sharing a segment list", [] { return shared_segments_package(300, 16); }, true},
      {"7 Mi words walked", [] { return shared_text_package(56, kText, 0); }, true},
      {"9 Mi words walked", [] { return shared_text_package(72, kText, 0); }, false},
      {"10.5 Mi words walked, 3 Mi words of message",
       [] { return shared_text_package(60, kText, kPadding); }, true},
      {"13.5 Mi words walked, 3 Mi words of message",
       [] { return shared_text_package(84, kText, kPadding); }, false},
  };
  for (const SharingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = kiv_package_test::read_bytes(c.bytes());
    if (c.accepted) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      for (const kiv_package::TileImage& tile : read->tiles) {
        ASSERT_EQ(tile.segments.size(), read->tiles[0].segments.size());
        EXPECT_EQ(tile.segments.back().address, read->tiles[0].segments.back().address);
      }
      for (const kiv_package::Binding& input : read->inputs) EXPECT_EQ(input.dtype.size(), kText);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind(), Kind::Capnp) << read.error().message();
    }
  }
}

TEST(MessageLimits, ProfileWithSharedLists) {
  const SharingCase cases[] = {
      // 2,000 samples x 32 entries in a 110 KB profile: 256 Ki words walked, once refused.
      {"samples sharing a metadata list", [] { return shared_profile(2000, 2, 32, 0, 0); }, true},
      {"7 Mi words walked", [] { return shared_profile(56, 0, 0, kText, 0); }, true},
      {"9 Mi words walked", [] { return shared_profile(72, 0, 0, kText, 0); }, false},
      {"10.5 Mi words walked, 3 Mi words of message",
       [] { return shared_profile(60, 0, 0, kText, kPadding); }, true},
      {"13.5 Mi words walked, 3 Mi words of message",
       [] { return shared_profile(84, 0, 0, kText, kPadding); }, false},
  };
  for (const SharingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = read_profile(c.bytes());
    if (c.accepted) {
      ASSERT_TRUE(report.ok()) << report.error().message();
      const kiv_profile::ProfileStep& first = report->tiles[0].samples[0].step;
      for (const kiv_profile::CycleSample& sample : report->tiles[0].samples) {
        EXPECT_EQ(sample.step.operation, first.operation);
        ASSERT_EQ(sample.step.metadata.size(), first.metadata.size());
      }
    } else {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error().kind(), Kind::Capnp) << report.error().message();
    }
  }
}

}  // namespace
