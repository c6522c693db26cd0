// Writes the objects of bench/link_hostile.sh into DIR:
//   colliding.o    65,536 global functions whose names agree in the low 20 bits of their 64-bit
//                  FNV-1a hash, the usual unseeded string hash: a hash table of up to 2^20 slots
//                  sends every one of them to the same slot;
//   random.o       the same count of names of the same length, not chosen;
//   overlapping.o  20,000 SHT_REL sections for .text over the same 200,000 entries (2.4 MB);
//   single.o       the same entries in one SHT_REL section: the distinct content.
// Every object defines main in a 4 KiB .text and links with --entry main.
//
//   link_hostile_generate DIR
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/file.h"
#include "tools/elf_writer.h"

namespace {

using namespace kiv_elf;
using kiv_fixtures::ElfWriter;
using Bytes = std::vector<uint8_t>;

constexpr size_t kNames = 65536;
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325;
constexpr uint64_t kFnvPrime = 0x100000001B3;
constexpr uint64_t kMask = (1u << 20) - 1;
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

uint64_t fnv(std::string_view text, uint64_t h = kFnvOffset) {
  for (const char c : text) h = (h ^ static_cast<uint8_t>(c)) * kFnvPrime;
  return h;
}

// Names "sXXXXXX" + three characters chosen so that the hash ends in `target`: the state a
// prefix must reach for each suffix is found by running the hash backwards (the prime is odd,
// so it is invertible modulo 2^20), then prefixes are hashed until enough of them land on one.
std::vector<std::string> colliding_names(uint64_t target) {
  uint64_t inverse = kFnvPrime;  // Newton's iteration for the inverse modulo 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - kFnvPrime * inverse;
  std::vector<int32_t> suffix_for(kMask + 1, -1);
  const size_t n = kAlphabet.size();
  for (size_t id = 0; id < n * n * n; ++id) {
    const uint8_t c1 = kAlphabet[id / (n * n)], c2 = kAlphabet[id / n % n], c3 = kAlphabet[id % n];
    uint64_t h = ((target * inverse) ^ c3) & kMask;
    h = ((h * inverse) ^ c2) & kMask;
    h = ((h * inverse) ^ c1) & kMask;
    suffix_for[h] = static_cast<int32_t>(id);
  }
  std::vector<std::string> names;
  char prefix[16];
  for (uint32_t counter = 0; names.size() < kNames; ++counter) {
    std::snprintf(prefix, sizeof prefix, "s%06x", counter);
    const int32_t id = suffix_for[fnv(prefix) & kMask];
    if (id < 0) continue;
    std::string name = prefix;
    name += kAlphabet[id / (n * n)];
    name += kAlphabet[id / n % n];
    name += kAlphabet[id % n];
    if ((fnv(name) & kMask) != target) std::abort();
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> random_names() {
  std::mt19937 random(7);
  std::vector<std::string> names;
  char prefix[16];
  for (uint32_t counter = 0; names.size() < kNames; ++counter) {
    std::snprintf(prefix, sizeof prefix, "r%06x", counter);
    std::string name = prefix;
    for (int i = 0; i < 3; ++i) name += kAlphabet[random() % kAlphabet.size()];
    names.push_back(std::move(name));
  }
  return names;
}

Bytes names_object(const std::vector<std::string>& names) {
  ElfWriter w;
  const auto text =
      static_cast<uint16_t>(w.add_progbits(".text", Bytes(4096, 0), kShfAlloc | kShfExecinstr));
  w.add_symbol({.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = text});
  for (size_t i = 0; i < names.size(); ++i)
    w.add_symbol({.name = names[i],
                  .value = static_cast<uint32_t>(i % 1024 * 4),
                  .type = kSttFunc,
                  .binding = kStbGlobal,
                  .shndx = text});
  return w.finish();
}

// `tables` REL sections over one pool of `entries` entries, each writing main's address into a
// word of .text.
Bytes relocations_object(uint32_t tables, uint32_t entries) {
  namespace patch = kiv_fixtures::elf_patch;
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", Bytes(4096, 0), kShfAlloc | kShfExecinstr);
  const auto main = w.add_symbol({.name = "main",
                                  .type = kSttFunc,
                                  .binding = kStbGlobal,
                                  .shndx = static_cast<uint16_t>(text)});
  Bytes pool;
  const uint32_t info = w.symbol_index(main) << 8 | 4;
  for (uint32_t i = 0; i < entries; ++i)
    for (const uint32_t word : {i % 1024 * 4, info})
      for (int shift = 0; shift < 32; shift += 8)
        pool.push_back(static_cast<uint8_t>(word >> shift));
  const uint32_t first = w.add_section(
      {.name = ".rel.text", .type = kShtRel, .info = text, .entsize = kRelSize, .data = pool});
  for (uint32_t t = 1; t < tables; ++t)
    w.add_section({.name = ".rel.text", .type = kShtRel, .info = text, .entsize = kRelSize});
  Bytes object = w.finish();
  const uint32_t offset = patch::section_field(object, first, patch::SectionField::Offset);
  for (uint32_t t = 1; t < tables; ++t) {
    patch::set_section_field(object, first + t, patch::SectionField::Offset, offset);
    patch::set_section_field(object, first + t, patch::SectionField::Size,
                             static_cast<uint32_t>(pool.size()));
  }
  return object;
}

bool write(const std::string& path, const Bytes& bytes) {
  if (kiv_support::write_file(path, bytes).ok()) return true;
  std::fprintf(stderr, "link_hostile_generate: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: link_hostile_generate DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = write(dir + "/colliding.o", names_object(colliding_names(0x5A5A5))) &&
                  write(dir + "/random.o", names_object(random_names())) &&
                  write(dir + "/overlapping.o", relocations_object(20000, 200000)) &&
                  write(dir + "/single.o", relocations_object(1, 200000));
  return ok ? 0 : 1;
}
