// The package is brought into memory once: after the segment table, one read() of exactly the
// message's remaining bytes into a huge-page-advised buffer. That measured faster here than
// mapping the file, whose page-cache pages fault in 4 KiB at a time. A file's size bounds the
// buffer before it is allocated; a pipe has no size, so there the buffer grows with the bytes
// that actually arrive and a hostile segment table cannot make it reserve more than twice that.
#include "message/message_input.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "support/little_endian.h"
#include "support/syscall.h"

namespace kiv_message {

using kiv_support::err;

namespace {

// Cap'n Proto segments hold fewer than 2^29 words; a larger declared size is not a message.
constexpr uint64_t kMaxSegmentWords = uint64_t{1} << 29;
constexpr size_t kFirstStreamChunk = size_t{1} << 20;

MessageError framing(std::string text) {
  return CapnpError(std::move(text));
}

// Reads until `size` bytes arrived or the input ended; returns the count read.
kiv_support::Result<size_t, MessageError> read_some(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // Linux moves at most about 2 GiB per read() call.
    const size_t want = std::min<size_t>(size - done, size_t{1} << 30);
    const auto n = KIV_SYSCALL(::read(fd, out + done, want));
    if (!n.ok()) return err(framing(n.error().message()));
    if (*n == 0) break;
    done += static_cast<size_t>(*n);
  }
  return done;
}

}  // namespace

std::optional<uint64_t> bytes_left(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return std::nullopt;
  return position >= st.st_size ? 0 : static_cast<uint64_t>(st.st_size - position);
}

uint64_t traversal_limit_words(uint64_t message_words) {
  const uint64_t scaled =
      message_words > UINT64_MAX / kTraversalFactor ? UINT64_MAX : message_words * kTraversalFactor;
  return std::max(kMinTraversalWords, scaled);
}

capnp::ReaderOptions reader_options(uint64_t message_words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversal_limit_words(message_words);
  options.nestingLimit = kNestingLimit;
  return options;
}

kiv_support::Result<SegmentTable, MessageError> read_segment_table(int fd) {
  uint8_t first[4];
  KIV_TRY(const size_t got, read_some(fd, first, sizeof first));
  if (got == 0) return err(framing("empty input: no message"));
  if (got < sizeof first) return err(framing("premature end of input in the segment table"));
  const uint64_t segment_count = uint64_t{*kiv_support::load_le32(first, 0)} + 1;
  if (segment_count > kMaxSegments)
    return err(framing(fmt::format("message has too many segments ({})", segment_count)));

  // The table is one word per two segments, rounded up, the count included.
  SegmentTable table;
  table.table_bytes = (segment_count / 2 + 1) * 8;
  table.bytes.resize(table.table_bytes);
  uint8_t* bytes = table.bytes.data();
  std::memcpy(bytes, first, sizeof first);
  KIV_TRY(const size_t table_got, read_some(fd, bytes + 4, table.table_bytes - 4));
  if (table_got < table.table_bytes - 4)
    return err(framing("premature end of input in the segment table"));

  table.sizes.resize(segment_count);
  // The table's padded size leaves room for every count: 4 + 4 * segment_count <= table_bytes.
  for (uint64_t i = 0; i < segment_count; ++i) {
    table.sizes[i] = *kiv_support::load_le32(table.bytes, 4 + 4 * i);
    if (table.sizes[i] >= kMaxSegmentWords)
      return err(framing(fmt::format("segment {} is too large ({} words)", i, table.sizes[i])));
    table.words += table.sizes[i];
  }
  return table;
}

kiv_support::Result<MessageBytes, MessageError> read_message(int fd) {
  const std::optional<uint64_t> file_left = bytes_left(fd);
  KIV_TRY(const SegmentTable table, read_segment_table(fd));
  const size_t table_bytes = table.table_bytes;
  const uint64_t words = table.words;
  const uint64_t total = table.message_bytes();
  if (file_left.has_value() && total > *file_left)
    return err(framing(fmt::format("premature end of input: the message needs {} bytes, {} remain",
                                   total, *file_left)));

  MessageBytes message;
  message.words = words;
  const size_t first_size = file_left ? total : std::min<uint64_t>(total, kFirstStreamChunk);
  auto buffer = LargeBuffer::allocate(first_size);
  if (!buffer) return err(framing(buffer.error().message()));
  message.bytes = std::move(buffer).value();
  std::memcpy(message.bytes.data(), table.bytes.data(), table_bytes);

  size_t filled = table_bytes;
  while (filled < total) {
    if (filled == message.bytes.size()) {
      auto grown = message.bytes.grow(std::min<uint64_t>(total, message.bytes.size() * 2));
      if (!grown) return err(framing(grown.error().message()));
    }
    KIV_TRY(const size_t n,
            read_some(fd, message.bytes.data() + filled, message.bytes.size() - filled));
    filled += n;
    if (n == 0 || (file_left && filled < total))
      return err(framing(fmt::format("premature end of input: the message needs {} bytes, got {}",
                                     total, filled)));
  }

  const auto* word_at = reinterpret_cast<const capnp::word*>(message.bytes.data() + table_bytes);
  message.segments.reserve(table.sizes.size());
  for (uint64_t size : table.sizes) {
    message.segments.emplace_back(word_at, size);
    word_at += size;
  }
  return message;
}

}  // namespace kiv_message
