// Kernel objects made for the linker: the large generated set of the link benchmark and the
// seed inputs of the link fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv_fixtures {

// The benchmark set: `objects` objects, each with `sections` allocatable code sections of
// `section_size` bytes, one global symbol per section ("o{i}s{k}"), a local symbol in every
// other section ("o{i}l{m}"), one undefined reference per local to the next object's globals,
// and ten relocations per section (types 4 and 5). Sections below `reachable` refer only to each
// other and, in the next object, to sections below `reachable` too; the others form a cluster no
// root reaches. Linking with entry "o0s0" keeps objects * reachable sections.
struct LinkBenchShape {
  uint32_t objects = 64;
  uint32_t sections = 200;  // even
  uint32_t section_size = 256;
  uint32_t reachable = 200;  // even, at most `sections`
};

std::vector<std::vector<uint8_t>> link_bench_objects(const LinkBenchShape& shape);

// The fuzz target reads one or more objects separated by this text.
inline constexpr std::string_view kLinkFuzzSeparator = "KIV-OBJECT-BREAK";

// Inputs of the link fuzz target whose entry symbol is "main": (file name, bytes).
std::vector<std::pair<std::string, std::vector<uint8_t>>> link_fuzz_seeds();

}  // namespace kiv_fixtures
