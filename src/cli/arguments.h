// The parsed command line: one variant per subcommand, and the entry points that parse it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/value_parsers.h"
#include "profile/run_comparison.h"
#include "support/result.h"

namespace kiv_veded {

enum class ProfileGroup { Kind, Kernel, Operation, Phase, Tile, Metadata };
enum class ProfileSort { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };
enum class ProfileKind { Compute, Exchange, Synchronization, Idle };
enum class DiffSort { Change, Percent, Name, Base, New };
enum class ExportFormat { Trace, Csv };
enum class ExportCompression { None, Gzip, Zstd };

// --metadata NAME[=VALUE]: a name, and the value it must have when one is given.
using MetadataFilters = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct KernelCompile {
  std::string source;
  std::string output_directory;
  std::optional<std::string> name;
  std::string sdk;
  std::vector<std::string> flags;
};
struct ObjectInspect {
  std::string object;
};
struct ObjectLink {
  std::vector<std::string> objects;
  std::string output;
  uint32_t base = 0x4C000;
  std::string entry;
  std::vector<std::pair<std::string, uint32_t>> symbol;
};
struct PackageInspect {
  std::string package;
  bool bindings = false;
  std::optional<uint32_t> tile;
};
struct ProfileInspect {
  std::string profile;
};
struct ProfileRender {
  std::string profile;
  std::string output;
};
struct ProfileExport {
  std::string profile;
  std::string output;
  std::optional<ExportFormat> format;            // absent: chosen by OUTPUT's suffix
  std::optional<ExportCompression> compression;  // likewise
  std::optional<std::string> label;
};
struct ProfileQuery {
  std::string profile;
  ProfileGroup group_by = ProfileGroup::Kernel;
  ProfileSort sort_by = ProfileSort::PhaseCycles;
  std::optional<ProfileKind> kind;
  std::optional<std::string> kernel;
  std::optional<std::string> operation_contains;
  std::vector<uint32_t> tile;
  std::vector<uint32_t> phase;
  MetadataFilters metadata;
  std::optional<std::string> metadata_key;
  std::optional<uint64_t> at_offset;
  uint64_t samples = 0;
  uint64_t limit = 20;
  bool json = false;
};
struct ProfileDiff {
  std::string base;
  std::string new_profile;
  std::vector<std::string> base_runs;  // further runs of each side, from --base and --new
  std::vector<std::string> new_runs;
  ProfileGroup group_by = ProfileGroup::Kernel;
  std::optional<ProfileKind> kind;
  std::optional<std::string> kernel, operation_contains;
  std::vector<uint32_t> tile, phase;
  MetadataFilters metadata;
  std::optional<std::string> metadata_key;
  kiv_profile::DiffMetric metric = kiv_profile::DiffMetric::Critical;
  DiffSort sort_by = DiffSort::Change;
  uint64_t limit = 20;  // 0 keeps every group
  double threshold = 2.0;
  uint64_t min_cycles = 1000;
  bool fail_on_regression = false;
  bool json = false;
  std::optional<std::string> html;
  std::optional<std::string> markdown;
  std::optional<std::string> junit;
};
struct DeviceProbe {
  std::string device;
};
struct Load {
  std::string package;
  std::string bootloader;
  std::string configuration;
  uint32_t final_mark = 0;
  std::string device;
};
struct HostRun {
  std::string package;
  std::string bootloader;
  std::string configuration;
  std::string device;
  std::vector<std::pair<std::string, std::string>> input;
  std::vector<std::pair<std::string, std::string>> output;
  std::vector<std::string> calls;
};

using Command = std::variant<KernelCompile, ObjectInspect, ObjectLink, PackageInspect,
                             ProfileInspect, ProfileRender, ProfileExport, ProfileQuery,
                             ProfileDiff, DeviceProbe, Load, HostRun>;

struct Arguments {
  Command command;
};

// How parsing ended when it produced no Arguments: help, version or a usage error.
struct ParseExit {
  int status;
  std::string text;
  bool to_stdout;
};

// "0.1.0": the project's version, which --version prints after the program name.
std::string_view program_version();

// The command line without the program name.
kiv_support::Result<Arguments, ParseExit> parse_command_line(std::vector<std::string> args);

// Parses argv. Usage errors print to standard error and exit with status 2; --help and
// --version print to standard output and exit with status 0; an empty command line prints the
// help to standard error and exits with status 2.
Arguments parse_arguments(int argc, char** argv);

}  // namespace kiv_veded
