// kiv-fixture: writes the fixture files that tests, the demo, the README's examples and the fuzz
// targets start from. Each subcommand is one row of the table below.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/file.h"
#include "tools/device_fixtures.h"
#include "tools/device_packages.h"
#include "tools/link_objects.h"
#include "tools/sample_objects.h"
#include "tools/sample_packages.h"
#include "tools/sample_profiles.h"

namespace {

// Prints the path and error and returns 1, otherwise 0, so callers can return the result as the
// exit status.
int write_or_report(const std::string& path, const std::vector<uint8_t>& bytes) {
  const auto written = kiv_support::write_file(path, bytes);
  if (!written.ok()) {
    std::fprintf(stderr, "kiv-fixture: write %s: %s\n", path.c_str(),
                 written.error().message().c_str());
    return 1;
  }
  return 0;
}

// main has already checked the argument count against the table, so args[0], the output path,
// exists here and in every writer below.
int write_object(const std::vector<std::string>& args) {
  return write_or_report(args[0], kiv_fixtures::sample_kernel_object());
}

// Writes named files into a directory, creating it first.
int write_files(const std::string& dir,
                const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
  // create_directories reports no error for a directory that already exists, so writing into the
  // same DIR again works.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "kiv-fixture: create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // Stops at the first failed write and returns its code; files written before it stay on disk.
  for (const auto& [name, bytes] : files)
    if (int rc = write_or_report((std::filesystem::path(dir) / name).string(), bytes)) return rc;
  return 0;
}

int write_seeds(const std::vector<std::string>& args) {
  return write_files(args[0], kiv_fixtures::object_fuzz_seeds());
}

int write_link_seeds(const std::vector<std::string>& args) {
  return write_files(args[0], kiv_fixtures::link_fuzz_seeds());
}

// The link benchmark's objects: o0.o ... o63.o, sections below REACHABLE kept by entry o0s0.
int write_link_objects(const std::vector<std::string>& args) {
  kiv_fixtures::LinkBenchShape shape;
  // strtoul takes the leading digits, so text with none gives 0 and is refused below; the upper
  // limit is shape.sections. REACHABLE 5 is refused as odd, and 8 passes if sections is at least
  // 8.
  shape.reachable = static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10));
  if (shape.reachable % 2 != 0 || shape.reachable == 0 || shape.reachable > shape.sections) {
    std::fprintf(stderr, "kiv-fixture: REACHABLE must be even, 2 to %u\n", shape.sections);
    return 2;
  }
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  auto objects = kiv_fixtures::link_bench_objects(shape);
  // Files are named by position, o0.o upward, in the order link_bench_objects returns the objects.
  for (size_t i = 0; i < objects.size(); ++i)
    files.emplace_back(fmt::format("o{}.o", i), std::move(objects[i]));
  return write_files(args[0], files);
}

int write_package(const std::vector<std::string>& args) {
  return write_or_report(args[0], kiv_fixtures::sample_package());
}

int write_package_seeds(const std::vector<std::string>& args) {
  return write_files(args[0], kiv_fixtures::package_fuzz_seeds());
}

int write_profile(const std::vector<std::string>& args) {
  return write_or_report(args[0], kiv_fixtures::sample_profile());
}

int write_profile_pages(const std::vector<std::string>& args) {
  return write_files(args[0], kiv_fixtures::browser_profiles());
}

int write_table_profiles(const std::vector<std::string>& args) {
  return write_files(args[0], kiv_fixtures::table_profiles());
}

int write_diff_profiles(const std::vector<std::string>& args) {
  return write_files(args[0], kiv_fixtures::diff_profiles());
}

int write_report_profiles(const std::vector<std::string>& args) {
  return write_files(args[0], kiv_fixtures::report_profiles());
}

int write_many_group_profiles(const std::vector<std::string>& args) {
  char* end = nullptr;
  // end must reach the terminator, so "12a" is refused, and an empty argument is refused before
  // end is examined; the accepted range 1 to 4,000,000 fits the uint32_t cast.
  const unsigned long groups = std::strtoul(args[1].c_str(), &end, 10);
  if (args[1].empty() || *end != '\0' || groups == 0 || groups > 4'000'000) {
    std::fprintf(stderr, "kiv-fixture: COUNT must be a number of groups from 1 to 4000000\n");
    return 2;
  }
  return write_files(args[0], kiv_fixtures::many_group_profiles(static_cast<uint32_t>(groups)));
}

int write_profile_seeds(const std::vector<std::string>& args) {
  return write_files(args[0], kiv_fixtures::profile_fuzz_seeds());
}

int write_loadable_package(const std::vector<std::string>& args) {
  return write_or_report(args[0], kiv_fixtures::loadable_package());
}

int write_bootloader(const std::vector<std::string>& args) {
  return write_or_report(args[0], kiv_fixtures::bootloader_elf());
}

int write_configuration(const std::vector<std::string>& args) {
  // The configuration seeds and the examples pass the same two entries, so all three outputs come
  // from the same image.
  return write_or_report(args[0],
                         kiv_fixtures::configuration_image({{0x2000, 0x10C07}, {0x4000, 0}}));
}

// Seeds of the device fuzz targets: the sample file plus a few cut short.
std::vector<std::pair<std::string, std::vector<uint8_t>>> with_prefixes(
    const std::vector<uint8_t>& whole) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files{{"whole", whole}};
  // Cuts of 0, 4 and half the size are kept only when shorter than the file: 10 bytes give whole,
  // prefix-0, prefix-4 and prefix-5, and 4 bytes give whole, prefix-0 and prefix-2. An 8-byte file
  // yields prefix-4 twice, and the second write replaces the first with the same bytes.
  for (size_t cut : {size_t{0}, size_t{4}, whole.size() / 2})
    if (cut < whole.size())
      files.emplace_back("prefix-" + std::to_string(cut),
                         std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
  return files;
}

int write_configuration_seeds(const std::vector<std::string>& args) {
  return write_files(
      args[0], with_prefixes(kiv_fixtures::configuration_image({{0x2000, 0x10C07}, {0x4000, 0}})));
}

int write_bootloader_seeds(const std::vector<std::string>& args) {
  return write_files(args[0], with_prefixes(kiv_fixtures::bootloader_elf()));
}

// Copies the stand-in Tamber SDK's scripts, executable bits included.
int copy_stand_in_tools(const std::filesystem::path& bin) {
  std::error_code ec;
  // A failure here also sets ec, which ends the loop before any copy.
  std::filesystem::create_directories(bin, ec);
  for (const char* tool : {"tamc", "tam-objdump"}) {
    // Once a copy fails, the remaining tools are skipped and the error is reported below.
    if (ec) break;
    // overwrite_existing lets a rerun replace tools copied by an earlier run.
    std::filesystem::copy_file(std::filesystem::path(KIV_STAND_IN_SDK_DIR) / "bin" / tool,
                               bin / tool, std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    std::fprintf(stderr, "kiv-fixture: copy the stand-in SDK to %s: %s\n", bin.c_str(),
                 ec.message().c_str());
    return 1;
  }
  return 0;
}

// Every input of the README's examples, under the names they use: a kernel object and a source
// with a stand-in SDK (sdk/) that "compiles" any source to that object, the sample package, a
// loadable package with its bootloader, configuration and call inputs, the sample profile and
// the two runs of the comparison example.
int write_examples(const std::vector<std::string>& args) {
  const std::filesystem::path dir = args[0];
  std::vector<uint8_t> scale(32), stream(48);
  // The bytes rise by 7 and wrap modulo 256: scale runs 3, 10, ... 220, while stream reaches 254
  // at index 22 and wraps to 5 at index 23.
  for (size_t i = 0; i < scale.size(); ++i) scale[i] = static_cast<uint8_t>(3 + 7 * i);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(100 + 7 * i);
  const std::string source = "kernel void conv(float* in, float* out) {}\n";
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"kernel.o", kiv_fixtures::sample_kernel_object()},
      {"conv.c", std::vector<uint8_t>(source.begin(), source.end())},
      {"sample.kiv", kiv_fixtures::sample_package()},
      {"app.kiv", kiv_fixtures::loadable_package()},
      {"boot.elf", kiv_fixtures::bootloader_elf()},
      {"config.bin", kiv_fixtures::configuration_image({{0x2000, 0x10C07}, {0x4000, 0}})},
      {"scale.in", scale},
      {"stream.in", stream},
      {"run.prof", kiv_fixtures::sample_profile()},
  };
  // The comparison runs are appended after the fixed inputs, under the names example_diff_profiles
  // gives them.
  for (auto& run : kiv_fixtures::example_diff_profiles()) files.push_back(std::move(run));
  // The top-level files are written first, then the tool scripts under sdk/bin, then the object
  // under sdk/share, and the command stops at the first step that fails.
  if (int rc = write_files(args[0], files)) return rc;
  if (int rc = copy_stand_in_tools(dir / "sdk" / "bin")) return rc;
  return write_files((dir / "sdk" / "share").string(),
                     {{"kernel.o", kiv_fixtures::sample_kernel_object()}});
}

// The names in arguments are shown by usage, and their count is the exact number of operands main
// requires; run receives only the operands after the subcommand name.
struct Subcommand {
  std::string_view name;
  std::vector<std::string_view> arguments;
  std::string_view help;
  int (*run)(const std::vector<std::string>& args);
};

// usage lists subcommands in this order, and main runs the first entry whose name matches.
const Subcommand kSubcommands[] = {
    {"examples",
     {"DIR"},
     "write the inputs of the README's examples, a stand-in SDK included",
     write_examples},
    {"object", {"OUT"}, "write a sample kernel object", write_object},
    {"seeds", {"DIR"}, "write the seed corpus of the object fuzz target", write_seeds},
    {"link-seeds", {"DIR"}, "write the seed corpus of the link fuzz target", write_link_seeds},
    {"link-objects",
     {"DIR", "REACHABLE"},
     "write the 64 objects of the link benchmark",
     write_link_objects},
    {"package", {"OUT"}, "write a sample application package", write_package},
    {"loadable-package",
     {"OUT"},
     "write a 64-tile package a device can load, with host calls",
     write_loadable_package},
    {"bootloader", {"OUT"}, "write a secondary bootloader ELF file", write_bootloader},
    {"configuration", {"OUT"}, "write a device configuration image", write_configuration},
    {"configuration-seeds",
     {"DIR"},
     "write the seed corpus of the configuration fuzz target",
     write_configuration_seeds},
    {"bootloader-seeds",
     {"DIR"},
     "write the seed corpus of the bootloader fuzz target",
     write_bootloader_seeds},
    {"package-seeds",
     {"DIR"},
     "write the seed corpus of the package fuzz target",
     write_package_seeds},
    {"profile", {"OUT"}, "write a sample cycle profile", write_profile},
    {"profile-pages", {"DIR"}, "write the profiles of the browser test", write_profile_pages},
    {"table-profiles",
     {"DIR"},
     "write the profiles of the samples-table test",
     write_table_profiles},
    {"diff-profiles",
     {"DIR"},
     "write the two runs of the comparison page test",
     write_diff_profiles},
    {"report-profiles",
     {"DIR"},
     "write the two runs of the CI reports test",
     write_report_profiles},
    {"many-groups",
     {"DIR", "COUNT"},
     "write two runs of COUNT groups each, for the comparison page at scale",
     write_many_group_profiles},
    {"profile-seeds",
     {"DIR"},
     "write the seed corpus of the profile fuzz target",
     write_profile_seeds},
};

int usage() {
  std::fprintf(stderr, "usage:\n");
  for (const Subcommand& c : kSubcommands) {
    std::string line = fmt::format("  kiv-fixture {}", c.name);
    for (auto a : c.arguments) fmt::format_to(std::back_inserter(line), " {}", a);
    // %-40s pads the command column to 40 characters; help is printed with an explicit length
    // because a string_view need not end in a null byte.
    std::fprintf(stderr, "%-40s %.*s\n", line.c_str(), static_cast<int>(c.help.size()),
                 c.help.data());
  }
  // Usage errors exit with 2, which keeps them apart from the 1 of a failed write.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, unknown or wrongly counted argument list prints usage and exits with 2.
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  for (const Subcommand& c : kSubcommands) {
    if (c.name != name) continue;
    // args leaves out the program and subcommand names, so args[0] is the first operand.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (args.size() != c.arguments.size()) return usage();
    return c.run(args);
  }
  return usage();
}
