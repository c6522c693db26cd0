// An anonymous in-memory file, for readers that take a file descriptor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kiv_testkit {

// A file holding `bytes`, positioned at its start.
inline int memory_file(const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("message", MFD_CLOEXEC);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace kiv_testkit
