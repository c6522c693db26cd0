// Fuzzes the linker with objects from outside: the input holds up to four objects separated by
// kLinkFuzzSeparator, linked with entry "main" into two executable regions as object-link lays
// out a tile, plus a few externals. A successful link must keep its promises: segments inside
// the image and inside a region, the image no larger than the regions, the entry in the symbol
// table. Seeds: `kiv-fixture link-seeds DIR`; dictionary: link_fuzz.dict.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "elf/link.h"
#include "tools/link_objects.h"

namespace {

constexpr size_t kMaxObjects = 4;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::span<const uint8_t>> split(std::span<const uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::vector<std::span<const uint8_t>> objects;
  size_t start = 0;
  while (objects.size() + 1 < kMaxObjects) {
    const size_t at = text.find(kiv_fixtures::kLinkFuzzSeparator, start);
    if (at == std::string_view::npos) break;
    objects.push_back(input.subspan(start, at - start));
    start = at + kiv_fixtures::kLinkFuzzSeparator.size();
  }
  objects.push_back(input.subspan(start));
  return objects;
}

const kiv_elf::LinkOptions& options() {
  static const kiv_elf::LinkOptions kOptions = [] {
    kiv_elf::LinkOptions o;
    o.image_base = 0x4C000;
    o.regions = {{0x100000, 0x110000}, {0x4C000, 0x80000}};
    o.entry_symbol = "main";
    o.externals = {{"f", 0x20}, {"host_call", 0x4C100}};
    return o;
  }();
  return kOptions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto objects = split(std::span<const uint8_t>(data, size));
  const auto image = kiv_elf::link(objects, options());
  if (!image.ok()) {
    check(!image.error().message().empty());
    return 0;
  }
  uint64_t total = 0;
  for (const auto& [start, end] : options().regions) total += end - start;
  check(image->bytes.size() <= total);
  check(image->base == options().image_base);
  check(image->symbols.at("main") == image->entry);
  for (const kiv_elf::LinkedSegment& segment : image->segments) {
    check(segment.size > 0 && segment.offset + segment.size <= image->bytes.size());
    bool inside = false;
    for (const auto& [start, end] : options().regions)
      inside |= segment.address >= start && uint64_t{segment.address} + segment.size <= end;
    check(inside);
  }
  return 0;
}
