// Fuzzes Application::read from a file descriptor, as the command reads packages, and checks
// what a successful read promises: every blob matches its digest, the content validates, the
// build digest is stable and every tile image can be rebuilt within tile memory.
// Seeds: `kiv-fixture package-seeds DIR`.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "package/application.h"
#include "support/owned_fd.h"
#include "support/sha256.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

int input_file() {
  static const int fd = memfd_create("package", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = input_file();
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  if (lseek(fd, 0, SEEK_SET) != 0) return 0;

  auto read = kiv_package::Application::read(kiv_support::OwnedFd(dup(fd)));
  if (!read.ok()) {
    check(!read.error().message().empty());
    return 0;
  }
  const kiv_package::Application& app = *read;
  for (const kiv_package::Blob& blob : app.blobs)
    check(kiv_support::sha256(blob.bytes) == blob.digest);
  check(app.validate().ok());
  check(app.build_digest() == kiv_package::Application(app).build_digest());
  std::vector<uint8_t> image;
  for (const kiv_package::TileImage& tile : app.tiles) {
    const auto built = app.tile_image(tile.physical_tile, image);
    check(built.ok() || tile.segments.empty());
    check(image.size() <= kiv_package::kTileMemorySize);
  }
  return 0;
}
