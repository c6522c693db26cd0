// Ready-made ELF files built with ElfWriter: the sample kernel object of `kiv-fixture object`
// and the seed corpus of the object fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv_fixtures {

// A Brennock object as the compiler would emit it: .text with a global function `main` and a
// local `$x` mapping symbol, .data with `counter`, .bss with a local `scratch`, a file symbol, an
// undefined external `host_call` and a .rela.text with relocation types 4 and 9.
std::vector<uint8_t> sample_kernel_object();

// Small files that between them reach every path of the object reader: (file name, bytes).
std::vector<std::pair<std::string, std::vector<uint8_t>>> object_fuzz_seeds();

}  // namespace kiv_fixtures
