// Helpers shared by the package tests: reading package bytes through a file descriptor, and
// small Applications to start from.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "package/application.h"
#include "support/owned_fd.h"
#include "tests/testkit/memory_file.h"

namespace kiv_package_test {

using kiv_testkit::memory_file;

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
