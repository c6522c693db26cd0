// Helpers shared by the package tests: reading package bytes through a file descriptor, and
// small Applications to start from.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "package/application.h"
#include "support/owned_fd.h"

namespace kiv_package_test {

// An anonymous in-memory file holding `bytes`, positioned at its start.
inline int memory_file(const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("package", MFD_CLOEXEC);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Reads `bytes` as a package file.
inline kiv_support::Result<kiv_package::Application, kiv_package::PackageError> read_bytes(
    const std::vector<uint8_t>& bytes) {
  return kiv_package::Application::read(kiv_support::OwnedFd(memory_file(bytes)));
}

// One tile with one segment drawing on one four-byte blob: the smallest valid Application.
inline kiv_package::Application minimal_application() {
  kiv_package::Application app;
  app.add_blob({1, 2, 3, 4});
  app.tiles = {{0, 0x4C000, 0, 0, {{0x4C000, 0x10, 0, 0, 4, 0}}}};
  return app;
}

}  // namespace kiv_package_test
