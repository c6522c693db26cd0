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
#include "profile/query.h"
#include "profile/run_comparison.h"
#include "support/result.h"

namespace kiv_veded {

enum class ExportFormat { Trace, Csv };
enum class ExportCompression { None, Gzip, Zstd };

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
  bool calls = false;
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
// The query's grouping, order and filters come from the options; its limit is absent when
// --limit is 0.
struct ProfileQuery {
  std::string profile;
  kiv_profile::Query query;
  bool json = false;
};
struct ProfileDiff {
  std::string base;
  std::string new_profile;
  std::vector<std::string> base_runs;  // further runs of each side, from --base and --new
  std::vector<std::string> new_runs;
  kiv_profile::Query query;  // the grouping and the filters
  kiv_profile::ComparisonOptions options;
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
