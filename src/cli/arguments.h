// The parsed command line: one variant per subcommand, and the value parsers of its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.h"

namespace kiv_veded {

enum class ProfileGroup { Kind, Kernel, Operation, Phase, Tile };
enum class ProfileSort { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };
enum class ProfileKind { Compute, Exchange, Synchronization, Idle };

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
  uint64_t limit = 20;
  bool json = false;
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

using Command =
    std::variant<KernelCompile, ObjectInspect, ObjectLink, PackageInspect, ProfileInspect,
                 ProfileRender, ProfileExport, ProfileQuery, DeviceProbe, Load, HostRun>;

struct Arguments {
  Command command;
};

// The integer parser's messages.
inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntegerTooLarge = "number too large to fit in target type";

// Decimal digits with an optional leading "+", at most `max`.
kiv_support::Result<uint64_t, std::string> parse_decimal(std::string_view text, uint64_t max);
// "0x" (lower-case x) selects base 16, otherwise base 10; one "+" may precede the digits.
kiv_support::Result<uint32_t, std::string> parse_u32(std::string_view text);
// NAME=ADDRESS, split at the first "="; the name may be empty.
kiv_support::Result<std::pair<std::string, uint32_t>, std::string> parse_symbol(
    std::string_view text);
// NAME=PATH, split at the first "="; neither side may be empty.
kiv_support::Result<std::pair<std::string, std::string>, std::string> parse_named_path(
    std::string_view text);

// How parsing ended when it produced no Arguments: help, version or a usage error.
struct ParseExit {
  int status;
  std::string text;
  bool to_stdout;
};

// The command line without the program name.
kiv_support::Result<Arguments, ParseExit> parse_command_line(std::vector<std::string> args);

// Parses argv. Usage errors print to standard error and exit with status 2; --help and
// --version print to standard output and exit with status 0; an empty command line prints the
// help to standard error and exits with status 2.
Arguments parse_arguments(int argc, char** argv);

}  // namespace kiv_veded
