// ProfileReport::read: one profile message to the compact in-memory ProfileReport.
//
// The message is brought in by read_message (one read into a huge-page buffer) and then walked
// once. Texts are checked as UTF-8 and kept as views into those bytes; samples and metadata
// entries are appended to two growing arrays on huge pages (a fresh 4 KiB page costs more to
// fault in than a sample costs to convert), and each tile's and step's views into them are set
// once the arrays have stopped moving.
//
// Limits are those of packages: nesting 64, and a traversal limit a few times the message's own
// word count. The walk reads every pointer once, so a well-formed profile stays far below it,
// while a small crafted message whose pointers all lead to one large list, or to lists of
// zero-sized structs, is refused instead of being expanded into an unbounded model.
#include <capnp/message.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <type_traits>

#include "package/message_input.h"
#include "package/page_buffer.h"
#include "package/profile.h"
#include "package/schema/profile.capnp.h"

namespace kiv_package {

using kiv_support::err;

namespace {

namespace wire = profile_wire;

constexpr unsigned kNestingLimit = 64;
constexpr uint64_t kTraversalFactor = 4;
constexpr uint64_t kTraversalSlack = 1024;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An append-only array of trivially copyable values in a PageBuffer. Growing remaps the buffer
// (no copy, untouched capacity costs nothing), so pointers into it are only taken at the end.
template <class T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  kiv_support::Result<void, kiv_support::IoError> push_back(const T& value) {
    if (size_ == capacity_) {
      const size_t capacity = capacity_ == 0 ? 4096 : capacity_ * 2;
      KIV_TRY_VOID(buffer_.grow(capacity * sizeof(T)));
      capacity_ = capacity;
    }
    ::new (buffer_.data() + size_ * sizeof(T)) T(value);
    ++size_;
    return {};
  }
  size_t size() const { return size_; }
  T* data() { return std::launder(reinterpret_cast<T*>(buffer_.data())); }
  PageBuffer release() && { return std::move(buffer_); }

 private:
  PageBuffer buffer_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Storage {
  PageBuffer message;
  PageBuffer samples;
  PageBuffer metadata;
};

// Length of the longest valid UTF-8 prefix of `text` (overlong forms, surrogates and code
// points above U+10FFFF are invalid). Profile texts are nearly always ASCII, checked eight bytes
// at a time.
size_t utf8_valid_up_to(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return n;
}

kiv_support::Result<std::string_view, PackageError> text(capnp::Text::Reader reader) {
  const std::string_view view(reader.begin(), reader.size());
  const size_t valid = utf8_valid_up_to(view);
  if (valid != view.size()) return err(Utf8Error(valid));
  return view;
}

PackageError out_of_memory(const kiv_support::IoError& error) {
  return CapnpError("cannot hold the profile in memory: " + error.message());
}

// A step whose metadata view is set once the metadata array is final.
struct PendingMetadata {
  size_t sample;
  size_t first;
};

struct Converted {
  uint64_t clock_hz = 0;
  std::vector<std::pair<uint32_t, size_t>> tiles;  // physical tile, sample count
  PageArray<CycleSample> samples;
  PageArray<ProfileMetadata> metadata;
  std::vector<PendingMetadata> pending;
};

// Steps 3 to 5 of the read: version check, then tiles, samples and steps in file order.
kiv_support::Result<void, PackageError> convert(wire::Profile::Reader root, Converted& out) {
  const uint32_t version = root.getSchemaVersion();
  if (version < kMinProfileSchemaVersion || version > kMaxProfileSchemaVersion)
    return err(
        PackageError::invalid(fmt::format("unsupported profile schema version {}", version)));

  for (const wire::TileProfile::Reader tile : root.getTiles()) {
    const auto samples = tile.getSamples();
    for (const wire::CycleSample::Reader sample : samples) {
      const wire::ProfileStep::Reader step = sample.getStep();
      CycleSample converted;
      converted.step.local_index = step.getLocalIndex();
      converted.step.phase = step.getPhase();
      converted.step.epoch = step.getEpoch();
      KIV_TRY(converted.step.operation, text(step.getOperation()));
      const auto kind = static_cast<uint16_t>(step.getKind());
      if (kind > static_cast<uint16_t>(ProfileStepKind::Idle)) return err(NotInSchema(kind));
      converted.step.kind = static_cast<ProfileStepKind>(kind);
      KIV_TRY(converted.step.kernel, text(step.getKernel()));
      const auto entries = step.getMetadata();
      if (entries.size() != 0) {
        out.pending.push_back({out.samples.size(), out.metadata.size()});
        for (const wire::MetadataEntry::Reader entry : entries) {
          KIV_TRY(const std::string_view name, text(entry.getName()));
          KIV_TRY(const std::string_view value, text(entry.getValue()));
          auto pushed = out.metadata.push_back({name, value});
          if (!pushed) return err(out_of_memory(pushed.error()));
        }
      }
      converted.start_cycle = sample.getStartCycle();
      converted.end_cycle = sample.getEndCycle();
      auto pushed = out.samples.push_back(converted);
      if (!pushed) return err(out_of_memory(pushed.error()));
    }
    out.tiles.emplace_back(tile.getPhysicalTile(), samples.size());
  }
  out.clock_hz = root.getClockHz();
  return {};
}

}  // namespace

kiv_support::Result<ProfileReport, PackageError> ProfileReport::read(int fd) {
  const OwnedFd input(fd);
  KIV_TRY(MessageBytes message, read_message(input.get()));

  Converted converted;
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = message.words * kTraversalFactor + kTraversalSlack;
    options.nestingLimit = kNestingLimit;
    capnp::SegmentArrayMessageReader reader(
        kj::arrayPtr(message.segments.data(), message.segments.size()), options);
    KIV_TRY_VOID(convert(reader.getRoot<wire::Profile>(), converted));
  } catch (const kj::Exception& e) {
    return err(CapnpError(e.getDescription().cStr()));
  }

  // The arrays are final: point the views into them.
  CycleSample* samples = converted.samples.data();
  const ProfileMetadata* metadata = converted.metadata.data();
  for (size_t i = 0; i < converted.pending.size(); ++i) {
    const PendingMetadata& p = converted.pending[i];
    const size_t end = i + 1 < converted.pending.size() ? converted.pending[i + 1].first
                                                        : converted.metadata.size();
    samples[p.sample].step.metadata = {metadata + p.first, end - p.first};
  }
  ProfileReport report;
  report.clock_hz = converted.clock_hz;
  report.tiles.reserve(converted.tiles.size());
  size_t first = 0;
  for (const auto& [physical_tile, count] : converted.tiles) {
    report.tiles.push_back({physical_tile, {samples + first, count}});
    first += count;
  }
  auto storage = std::make_shared<Storage>();
  storage->message = std::move(message.bytes);
  storage->samples = std::move(converted.samples).release();
  storage->metadata = std::move(converted.metadata).release();
  report.storage = std::move(storage);
  return report;
}

size_t ProfileReport::sample_count() const {
  size_t count = 0;
  for (const TileProfile& tile : tiles) count += tile.samples.size();
  return count;
}

}  // namespace kiv_package
