// Whole-file reading and writing with OS errors as values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/result.h"

namespace kiv_support {

// Reads the whole file; works for pipes and other files of unknown size too.
Result<std::vector<uint8_t>, IoError> read_file(const std::string& path);

// Creates or truncates the file and writes all bytes.
Result<void, IoError> write_file(const std::string& path, std::span<const uint8_t> bytes);

// Writes all bytes to a file descriptor, retrying short writes and EINTR.
Result<void, IoError> write_all(int fd, std::string_view bytes);

// Occupies every closed one of descriptors 0, 1 and 2 with a path-only descriptor, on which reads
// and writes fail with EBADF just as on a closed one. Called first in main: otherwise the next
// file or device node opened would become standard output, and log lines and results would be
// written into it. False when a descriptor could not be occupied.
bool reserve_standard_descriptors();

}  // namespace kiv_support
