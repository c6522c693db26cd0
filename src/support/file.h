// Whole-file reading and writing with OS errors as values.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/result.h"

namespace kiv_support {

// Reads the whole file; works for pipes and other files of unknown size too.
Result<std::vector<uint8_t>, IoError> read_file(const std::string& path);

// The most a whole-file read takes, in bytes. A regular file is refused by its size before
// anything is read; a pipe, character device or other stream is read until its end or until it
// has given more than `stream`. Either way the failure is EFBIG ("File too large").
struct ReadLimit {
  uint64_t regular = std::numeric_limits<uint64_t>::max();
  uint64_t stream = std::numeric_limits<uint64_t>::max();
};

// What the program buffers from a stream whose length it cannot know in advance.
inline constexpr uint64_t kStreamCap = uint64_t{64} << 20;
// An ELF32 file: every offset in it is 32-bit, so no part of an object lies beyond 4 GiB.
inline constexpr ReadLimit kElf32Limit{uint64_t{1} << 32, kStreamCap};

Result<std::vector<uint8_t>, IoError> read_file(const std::string& path, ReadLimit limit);

// Reads the file within `limit` and hands its bytes to `consume` in pieces, in order, holding no
// more than one piece in memory.
Result<void, IoError> read_file_chunks(
    const std::string& path, ReadLimit limit,
    const std::function<void(std::span<const uint8_t>)>& consume);

// Writes all bytes as the whole new content of the file, through an OutputFile
// (output_file.h): the file appears whole or not at all, keeps its mode, and a link to it or a
// pipe is written through.
Result<void, IoError> write_file(const std::string& path, std::span<const uint8_t> bytes);

// Writes all bytes to a file descriptor, retrying short writes and EINTR.
Result<void, IoError> write_all(int fd, std::string_view bytes);

// Occupies every closed one of descriptors 0, 1 and 2 with a path-only descriptor, on which reads
// and writes fail with EBADF just as on a closed one. Called first in main: otherwise the next
// file or device node opened would become standard output, and log lines and results would be
// written into it. False when a descriptor could not be occupied.
bool reserve_standard_descriptors();

}  // namespace kiv_support
