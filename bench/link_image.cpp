// Links objects with every reachable section placed from the tile memory base up (one region to
// the top of the address space, entry o0s0) and writes the image: object-link's work on a layout
// larger than the tile window, to be timed as a whole command beside link_floor.
//
//   link_image OUTPUT OBJECTS...
#include <cstdio>
#include <span>
#include <vector>

#include "elf/link.h"
#include "support/file.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_image OUTPUT OBJECTS...\n");
    return 2;
  }
  std::vector<std::vector<uint8_t>> files;
  for (int i = 2; i < argc; ++i) {
    auto bytes = kiv_support::read_file(argv[i]);
    if (!bytes.ok()) {
      std::fprintf(stderr, "link_image: read %s: %s\n", argv[i], bytes.error().message().c_str());
      return 1;
    }
    files.push_back(std::move(bytes).value());
  }
  kiv_elf::LinkOptions options;
  options.image_base = 0x4C000;
  options.entry_symbol = "o0s0";
  const std::vector<std::span<const uint8_t>> views(files.begin(), files.end());
  const auto image = kiv_elf::link(views, options);
  if (!image.ok()) {
    std::fprintf(stderr, "link_image: %s\n", image.error().message().c_str());
    return 1;
  }
  if (!kiv_support::write_file(argv[1], image->bytes).ok()) return 1;
  std::printf("bytes=%zu symbols=%zu\n", image->bytes.size(), image->symbols.size());
  return 0;
}
