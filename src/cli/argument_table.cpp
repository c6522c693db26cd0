// The subcommands' argument tables and the conversions from matched texts to each subcommand's
// Command variant. Options are collected as texts and converted here by our own value parsers:
// CLI11's integer conversion accepts octal, binary and negative numbers, and its messages name
// options differently from our usage forms.
#include "cli/argument_table.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "cli/suggestion.h"
#include "cli/value_parsers.h"
#include "sim/options.h"
#include "support/text.h"

namespace kiv_veded {

// Throws, so control never comes back. This is why choice_index can end on this call with no
// return.
void usage_error(const std::string& message) {
  throw UsageFailure{message};
}

// Builds "invalid value 'VALUE' for 'USAGE': REASON", with USAGE taken from Parsed::usage for the
// option.
void invalid_value(std::string_view value, std::string_view usage, std::string_view reason) {
  usage_error(fmt::format("invalid value '{}' for '{}': {}", value, usage, reason));
}

// Maps a key to the form that messages print for it. A key with no entry is printed as the key
// itself.
std::string Parsed::usage(std::string_view key) const {
  auto it = usage_.find(std::string(key));
  return it == usage_.end() ? std::string(key) : it->second;
}

// parse_decimal is bounded by UINT32_MAX, so the narrowing cast cannot lose bits. On error
// invalid_value throws before *parsed is reached.
uint32_t Parsed::decimal_u32(std::string_view key, const std::string& value) const {
  auto parsed = parse_decimal(value, UINT32_MAX);
  if (!parsed) invalid_value(value, usage(key), parsed.error());
  return static_cast<uint32_t>(*parsed);
}

// Same as decimal_u32 with the full 64-bit range, so any value up to UINT64_MAX converts and
// anything larger is a usage error.
uint64_t Parsed::decimal_u64(std::string_view key, const std::string& value) const {
  auto parsed = parse_decimal(value, UINT64_MAX);
  if (!parsed) invalid_value(value, usage(key), parsed.error());
  return *parsed;
}

// Returns the position of the first exact, case-sensitive match in the row's allowed names.
// Otherwise it collects every allowed name into "a, b, c" and throws with a suggestion tip added.
size_t Parsed::choice_index(std::string_view key, std::span<const std::string_view> names) const {
  const std::string& value = text(key);
  const auto allowed = argument(key).allowed;
  // A converter reads an option by the table its row lists.
  if (allowed.data() != names.data() || allowed.size() != names.size()) std::abort();
  std::string possible;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (allowed[i] == value) return i;
    possible += fmt::format("{}{}", possible.empty() ? "" : ", ", allowed[i]);
  }
  usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]{}", value,
                          usage(key), possible, suggestion_tip(value, allowed)));
}

// A linear search over this subcommand's rows. An unknown key is a mistake in a converter, not in
// user input, so it aborts instead of raising a usage error.
const Argument& Parsed::argument(std::string_view key) const {
  for (const auto& s : arguments_)
    if (s.key() == key) return s;
  std::abort();  // every key read by a converter is in its own table
}

namespace {

using Form = Argument::Form;

// Returns a copy of the text when it is valid UTF-8. Otherwise the whole command line fails as a
// usage error.
std::string required_text(std::string_view value) {
  if (!kiv_support::is_valid_utf8(value)) usage_error("invalid UTF-8 was detected");
  return std::string(value);
}

// Parses every NAME=PATH in the order given and keeps duplicates. Only the name is checked for
// UTF-8; the path is passed through byte for byte.
std::vector<std::pair<std::string, std::string>> named_paths(const Parsed& parsed,
                                                             std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : parsed.texts(key)) {
    auto named = parse_named_path(s);
    if (!named) invalid_value(s, parsed.usage(key), named.error());
    required_text(named->first);
    out.push_back(std::move(*named));
  }
  return out;
}

// An absent option yields nullopt. A present one must be valid UTF-8.
std::optional<std::string> optional_text(const Parsed& p, std::string_view key) {
  if (!p.present(key)) return std::nullopt;
  return required_text(p.text(key));
}

// Converts each repeated value in order. The first bad value throws, so no partial list is
// returned.
std::vector<uint32_t> decimals_u32(const Parsed& p, std::string_view key) {
  std::vector<uint32_t> out;
  for (const auto& t : p.texts(key)) out.push_back(p.decimal_u32(key, t));
  return out;
}

// parse_metadata has no failing case here. Both the name and the optional value are then checked
// for UTF-8, and a bare NAME leaves the value empty.
std::vector<kiv_profile::MetadataFilter> metadata_filters(const Parsed& p, std::string_view key) {
  std::vector<kiv_profile::MetadataFilter> out;
  for (const auto& s : p.texts(key)) {
    auto filter = parse_metadata(s);
    required_text(filter.first);
    if (filter.second) required_text(*filter.second);
    out.push_back({std::move(filter.first), std::move(filter.second)});
  }
  return out;
}

// --limit: 0 keeps every group.
std::optional<size_t> group_limit(const Parsed& p) {
  // The text holds a default of "20". For example, "--limit 0" gives nullopt (every group) and
  // "--limit 5" gives 5.
  const uint64_t limit = p.decimal_u64("--limit", p.text("--limit"));
  if (limit == 0) return std::nullopt;
  return limit;
}

// ---- The subcommands: one table of arguments and one conversion each. ----

constexpr std::string_view kDefaultDevice = "/dev/kiv0";

using kiv_support::kNamesOf;
using kiv_support::name_of;

// The enum-to-name table behind --format. The static_assert fails the build if a value up to Csv
// has no name.
constexpr kiv_support::EnumName<ExportFormat> kExportFormatNames[] = {
    {ExportFormat::Trace, "trace"},
    {ExportFormat::Csv, "csv"},
};
static_assert(kiv_support::names_every_value(kExportFormatNames, ExportFormat::Csv));

// The decimal digits of V, for a default that the help shows and a library writes as a number.
template <uint64_t V>
struct DecimalText {
  // Writes digits from the end of a 20-character buffer, which fits UINT64_MAX. For V = 250 it
  // stores '0', '5', '2' at 19, 18, 17, so first is 17 and kText is "250". The do-while gives "0"
  // for V = 0.
  static constexpr auto kDigits = [] {
    std::array<char, 20> digits{};
    size_t first = digits.size();
    uint64_t v = V;
    do {
      digits[--first] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    return std::pair{digits, first};
  }();
  // A view into the static constexpr array, so it stays valid for the whole program. That lets it
  // serve as a default_value.
  static constexpr std::string_view kText{kDigits.first.data() + kDigits.second,
                                          kDigits.first.size() - kDigits.second};
};

// The default comparison options are the single source of the help's default texts for metric,
// order, threshold and min-cycles. The static_assert below is needed because DecimalText gets the
// threshold through an integer cast, which would drop a fraction.
constexpr kiv_profile::ComparisonOptions kDiffDefaults;
static_assert(kDiffDefaults.threshold_percent ==
                  static_cast<double>(static_cast<uint64_t>(kDiffDefaults.threshold_percent)),
              "the help shows the default threshold as a whole number");

// The names behind --compress. The static_assert fails the build if a value up to Zstd has no
// name.
constexpr kiv_support::EnumName<ExportCompression> kExportCompressionNames[] = {
    {ExportCompression::None, "none"},
    {ExportCompression::Gzip, "gzip"},
    {ExportCompression::Zstd, "zstd"},
};
static_assert(kiv_support::names_every_value(kExportCompressionNames, ExportCompression::Zstd));

// Rows that several subcommands share.
constexpr Argument kProfileArgument = {.form = Form::Positional,
                                       .names = "PROFILE",
                                       .about = "The cycle profile.",
                                       .completion = Completion::File};
// The allowed names come from kStepKindNames. convert_filters must read --kind with that same
// table, or choice_index aborts.
constexpr Argument kKindFilter = {.form = Form::Option,
                                  .names = "--kind",
                                  .value_name = "KIND",
                                  .allowed = kNamesOf<kiv_profile::kStepKindNames>,
                                  .about = "Keep only the samples of this kind."};
constexpr Argument kKernelFilter = {.form = Form::Option,
                                    .names = "--kernel",
                                    .value_name = "KERNEL",
                                    .about = "Keep only the samples of this kernel (exact match)."};
constexpr Argument kOperationFilter = {
    .form = Form::Option,
    .names = "--operation-contains",
    .value_name = "OPERATION_CONTAINS",
    .about = "Keep only the samples whose operation contains this text (case-sensitive)."};
// Repeated values are collected as a set by convert_filters, so duplicate tiles collapse. The same
// holds for --phase.
constexpr Argument kTileFilter = {.form = Form::Repeated,
                                  .names = "--tile",
                                  .value_name = "TILE",
                                  .about = "Keep only the samples of these physical tiles."};
constexpr Argument kPhaseFilter = {.form = Form::Repeated,
                                   .names = "--phase",
                                   .value_name = "PHASE",
                                   .about = "Keep only the samples of these phases."};
constexpr Argument kMetadataFilter = {
    .form = Form::Repeated,
    .names = "--metadata",
    .value_name = "METADATA",
    .about = "NAME or NAME=VALUE: keep only the samples with this metadata entry (and value)."};
constexpr Argument kMetadataKeyArgument = {
    .form = Form::Option,
    .names = "--metadata-key",
    .value_name = "METADATA_KEY",
    .about = "The metadata name that --group-by metadata groups by."};
// The default is the name of kDefaultGroupBy, taken from the same table the value is parsed
// against. The help and the parsed default cannot drift apart.
constexpr Argument kGroupByArgument = {
    .form = Form::Option,
    .names = "--group-by",
    .value_name = "GROUP_BY",
    .default_value = name_of(kiv_profile::kGroupByNames, kiv_profile::kDefaultGroupBy),
    .allowed = kNamesOf<kiv_profile::kGroupByNames>,
    .about = "What the samples are grouped by."};
// Shared by profile-query and profile-diff. group_limit reads it in both.
constexpr Argument kGroupLimit = {.form = Form::Option,
                                  .names = "--limit",
                                  .value_name = "LIMIT",
                                  .default_value = "20",
                                  .about = "Keep the first LIMIT groups (0 keeps all)."};
// Shared by device-probe, load and host-run. device_path reads it in each and checks any
// simulated-device options there.
constexpr Argument kDeviceArgument = {
    .form = Form::Option,
    .names = "--device",
    .value_name = "DEVICE",
    .default_value = kDefaultDevice,
    .about = "The device node, or sim: or sim:OPTIONS for the simulated device.",
    .completion = Completion::Device};
constexpr Argument kPackageArgument = {.form = Form::Positional,
                                       .names = "PACKAGE",
                                       .about = "The application package.",
                                       .completion = Completion::File};
constexpr Argument kBootloaderArgument = {.form = Form::Positional,
                                          .names = "BOOTLOADER",
                                          .about = "The secondary bootloader, an ELF file.",
                                          .completion = Completion::File};
constexpr Argument kConfigurationArgument = {.form = Form::Positional,
                                             .names = "CONFIGURATION",
                                             .about = "The configuration image.",
                                             .completion = Completion::File};

// Rows are listed in the order of positionals first, then options, then the trailing flags.
constexpr Argument kKernelCompileArguments[] = {
    {.form = Form::Positional,
     .names = "SOURCE",
     .about = "The kernel source file.",
     .completion = Completion::File},
    {.form = Form::Positional,
     .names = "OUTPUT_DIRECTORY",
     .about = "A directory, created when missing; the results stay in the kernel cache.",
     .completion = Completion::Directory},
    {.form = Form::Option,
     .names = "--name",
     .value_name = "NAME",
     .about =
         "The kernel's name in log lines (default: the source file name without its extension)."},
    {.form = Form::Option,
     .names = "--sdk",
     .value_name = "SDK",
     .required = true,
     .environment = "TAMBER_SDK_ENABLED",
     .about = "The Tamber SDK directory, with bin/tamc and bin/tam-objdump.",
     .completion = Completion::Directory},
    {.form = Form::Trailing,
     .names = "FLAGS",
     .about =
         "Compiler flags, given to tamc in this order; -O2 is added unless one starts with -O."},
};

// The paths are taken as given without a UTF-8 check. The name and each flag are checked, and the
// flags keep their order.
Command kernel_compile(const Parsed& p) {
  KernelCompile c;
  c.source = p.text("SOURCE");
  c.output_directory = p.text("OUTPUT_DIRECTORY");
  c.name = optional_text(p, "--name");
  c.sdk = p.text("--sdk");
  for (const auto& flag : p.trailing()) c.flags.push_back(required_text(flag));
  return c;
}

constexpr Argument kObjectInspectArguments[] = {
    {.form = Form::Positional,
     .names = "OBJECT",
     .about = "The kernel object: ELF32, little-endian, machine 0xF8.",
     .completion = Completion::File},
};

// The object path is passed through unchecked.
Command object_inspect(const Parsed& p) {
  return ObjectInspect{p.text("OBJECT")};
}

constexpr Argument kObjectLinkArguments[] = {
    {.form = Form::Positionals,
     .names = "OBJECTS",
     .about = "The kernel objects, laid out in this order.",
     .completion = Completion::File},
    {.form = Form::Option,
     .names = "-o,--output",
     .value_name = "OUTPUT",
     .required = true,
     .about = "The tile image to write: raw bytes, no header.",
     .completion = Completion::File},
    {.form = Form::Option,
     .names = "--base",
     .value_name = "BASE",
     .default_value = "0x4c000",
     .about = "The address the first section is placed at, decimal or 0x hexadecimal."},
    {.form = Form::Option,
     .names = "--entry",
     .value_name = "ENTRY",
     .required = true,
     .about = "The entry symbol; only sections reachable from it are kept."},
    {.form = Form::Repeated,
     .names = "--symbol",
     .value_name = "SYMBOL",
     .about = "NAME=ADDRESS: an address for a name the objects do not define; the last one for a "
              "name wins."},
};

// --base goes through parse_u32, not decimal_u32, because it also takes 0x hexadecimal, as its
// default "0x4c000" does. --output and OBJECTS are kept as given.
Command object_link(const Parsed& p) {
  ObjectLink c;
  c.objects = p.texts("OBJECTS");
  c.output = p.text("--output");
  auto base = parse_u32(p.text("--base"));
  if (!base) invalid_value(p.text("--base"), p.usage("--base"), base.error());
  c.base = *base;
  c.entry = required_text(p.text("--entry"));
  // Every --symbol is kept in order, duplicates included. Only the name is checked for UTF-8.
  for (const auto& s : p.texts("--symbol")) {
    auto symbol = parse_symbol(s);
    if (!symbol) invalid_value(s, p.usage("--symbol"), symbol.error());
    required_text(symbol->first);
    c.symbol.push_back(std::move(*symbol));
  }
  return c;
}

constexpr Argument kPackageInspectArguments[] = {
    kPackageArgument,
    {.form = Form::Flag,
     .names = "--bindings",
     .about = "Also print one line per input, output and weight binding."},
    {.form = Form::Flag,
     .names = "--calls",
     .about = "Also print one line per host call, with its input and output sizes in bytes."},
    {.form = Form::Option,
     .names = "--tile",
     .value_name = "TILE",
     .about = "Also print the layout and segments of this physical tile."},
};

Command package_inspect(const Parsed& p) {
  // Aggregate initialisation follows the struct's field order: package, bindings, tile (empty
  // until set below), calls.
  PackageInspect c{p.text("PACKAGE"), p.flag("--bindings"), std::nullopt, p.flag("--calls")};
  // --tile has no default, so it is read only when present. It must fit in 32 bits.
  if (p.present("--tile")) c.tile = p.decimal_u32("--tile", p.text("--tile"));
  return c;
}

constexpr Argument kProfileInspectArguments[] = {
    kProfileArgument,
};

Command profile_inspect(const Parsed& p) {
  return ProfileInspect{p.text("PROFILE")};
}

constexpr Argument kProfileRenderArguments[] = {
    kProfileArgument,
    {.form = Form::Option,
     .names = "-o,--output",
     .value_name = "OUTPUT",
     .required = true,
     .about = "The HTML page to write.",
     .completion = Completion::File},
};

Command profile_render(const Parsed& p) {
  // Both texts are required by the table, so neither is empty here.
  return ProfileRender{p.text("PROFILE"), p.text("--output")};
}

constexpr Argument kProfileExportArguments[] = {
    kProfileArgument,
    {.form = Form::Option,
     .names = "-o,--output",
     .value_name = "OUTPUT",
     .required = true,
     .about = "The file to write; a name ending in .gz is gzip-compressed, in .zst "
              "Zstandard-compressed.",
     .completion = Completion::File},
    {.form = Form::Option,
     .names = "--format",
     .value_name = "FORMAT",
     .allowed = kNamesOf<kExportFormatNames>,
     .about = "The output format; without it, the output's name decides."},
    {.form = Form::Option,
     .names = "--compress",
     .value_name = "COMPRESS",
     .allowed = kNamesOf<kExportCompressionNames>,
     .about = "The output's compression; without it, the output's name decides."},
    {.form = Form::Option,
     .names = "--label",
     .value_name = "LABEL",
     .about = "A label for the profile: the table's profile column, the trace's process name."},
};

// Format and compression stay empty when absent, which leaves the choice to the output's name.
Command profile_export(const Parsed& p) {
  ProfileExport c;
  c.profile = p.text("PROFILE");
  c.output = p.text("--output");
  c.format = p.optional_choice<kExportFormatNames>("--format");
  c.compression = p.optional_choice<kExportCompressionNames>("--compress");
  c.label = optional_text(p, "--label");
  return c;
}

constexpr Argument kProfileQueryArguments[] = {
    kProfileArgument,
    kGroupByArgument,
    {.form = Form::Option,
     .names = "--sort-by",
     .value_name = "SORT_BY",
     .default_value = name_of(kiv_profile::kSortByNames, kiv_profile::kDefaultSortBy),
     .allowed = kNamesOf<kiv_profile::kSortByNames>,
     .about = "What the groups are sorted by, largest first (names ascending)."},
    kKindFilter,
    kKernelFilter,
    kOperationFilter,
    kTileFilter,
    kPhaseFilter,
    kMetadataFilter,
    kMetadataKeyArgument,
    {.form = Form::Option,
     .names = "--at-offset",
     .value_name = "AT_OFFSET",
     .about = "Keep only the samples running at this cycle offset."},
    {.form = Form::Option,
     .names = "--samples",
     .value_name = "SAMPLES",
     .default_value = "0",
     .about = "List this many of the longest samples (0: none)."},
    kGroupLimit,
    {.form = Form::Flag, .names = "--json", .about = "Print the whole report as JSON."},
};

// The sample filters and the metadata key, which profile-query and profile-diff share; the
// grouping is read first, since grouping by metadata needs the key.
void convert_filters(const Parsed& p, kiv_profile::Query& q) {
  q.steps.kind = p.optional_choice<kiv_profile::kStepKindNames>("--kind");
  q.steps.kernel = optional_text(p, "--kernel");
  q.steps.operation_contains = optional_text(p, "--operation-contains");
  for (const uint32_t tile : decimals_u32(p, "--tile")) q.samples.tiles.insert(tile);
  for (const uint32_t phase : decimals_u32(p, "--phase")) q.steps.phases.insert(phase);
  q.steps.metadata = metadata_filters(p, "--metadata");
  q.metadata_key = optional_text(p, "--metadata-key");
  if (q.group_by == kiv_profile::GroupBy::Metadata && !q.metadata_key)
    usage_error(fmt::format(
        "the following required arguments were not provided:\n  {}\n\n  tip: '--group-by "
        "metadata' groups by the entry this names",
        p.usage("--metadata-key")));
}

// group_by must be set before convert_filters runs, because that function checks it against
// --metadata-key.
Command profile_query(const Parsed& p) {
  ProfileQuery c;
  c.profile = p.text("PROFILE");
  c.query.group_by = p.choice<kiv_profile::kGroupByNames>("--group-by");
  c.query.sort_by = p.choice<kiv_profile::kSortByNames>("--sort-by");
  convert_filters(p, c.query);
  // Without --at-offset, at_offset stays empty and no offset filter applies.
  if (p.present("--at-offset"))
    c.query.samples.at_offset = p.decimal_u64("--at-offset", p.text("--at-offset"));
  // The default "0" lists no samples.
  c.query.sample_limit = p.decimal_u64("--samples", p.text("--samples"));
  c.query.limit = group_limit(p);
  c.json = p.flag("--json");
  return c;
}

// The positional BASE and the repeated --base are different keys, so Parsed keeps their values
// apart.
constexpr Argument kProfileDiffArguments[] = {
    {.form = Form::Positional,
     .names = "BASE",
     .about = "The profile of the base run.",
     .completion = Completion::File},
    {.form = Form::Positional,
     .names = "NEW",
     .about = "The profile of the new run.",
     .completion = Completion::File},
    {.form = Form::Repeated,
     .names = "--base",
     .value_name = "BASE_RUNS",
     .about = "Another run of the base side.",
     .completion = Completion::File},
    {.form = Form::Repeated,
     .names = "--new",
     .value_name = "NEW_RUNS",
     .about = "Another run of the new side.",
     .completion = Completion::File},
    kGroupByArgument,
    kKindFilter,
    kKernelFilter,
    kOperationFilter,
    kTileFilter,
    kPhaseFilter,
    kMetadataFilter,
    kMetadataKeyArgument,
    {.form = Form::Option,
     .names = "--metric",
     .value_name = "METRIC",
     .default_value = name_of(kiv_profile::kDiffMetricNames, kDiffDefaults.metric),
     .allowed = kNamesOf<kiv_profile::kDiffMetricNames>,
     .about = "The figure a group's status is judged on: its busiest tile's work, its span or "
              "its work."},
    {.form = Form::Option,
     .names = "--sort-by",
     .value_name = "SORT_BY",
     .default_value = name_of(kiv_profile::kDiffOrderNames, kDiffDefaults.order),
     .allowed = kNamesOf<kiv_profile::kDiffOrderNames>,
     .about = "What the changes are sorted by."},
    kGroupLimit,
    {.form = Form::Option,
     .names = "--threshold",
     .value_name = "THRESHOLD",
     .default_value = DecimalText<static_cast<uint64_t>(kDiffDefaults.threshold_percent)>::kText,
     .about = "The change in percent that a group must exceed to count as changed."},
    {.form = Form::Option,
     .names = "--min-cycles",
     .value_name = "MIN_CYCLES",
     .default_value = DecimalText<kDiffDefaults.min_cycles>::kText,
     .about = "The cycles a group must reach for its change to count."},
    {.form = Form::Flag,
     .names = "--fail-on-regression",
     .about = "Exit with status 3 when the whole run or any group regressed."},
    {.form = Form::Flag, .names = "--json", .about = "Print the comparison as JSON."},
    {.form = Form::Option,
     .names = "--html",
     .value_name = "HTML",
     .about = "Also write the comparison as an HTML page.",
     .completion = Completion::File},
    {.form = Form::Option,
     .names = "--markdown",
     .value_name = "MARKDOWN",
     .about = "Also write the comparison as a GitHub-flavoured Markdown summary.",
     .completion = Completion::File},
    {.form = Form::Option,
     .names = "--junit",
     .value_name = "JUNIT",
     .about = "Also write the comparison as a JUnit XML report: regressed groups fail.",
     .completion = Completion::File},
};

// --sort-by here is read with the diff order table, not the query sort table. Each row's allowed
// list must match the table passed, or choice_index aborts.
Command profile_diff(const Parsed& p) {
  ProfileDiff c;
  c.base = p.text("BASE");
  c.new_profile = p.text("NEW");
  c.base_runs = p.texts("--base");
  c.new_runs = p.texts("--new");
  c.query.group_by = p.choice<kiv_profile::kGroupByNames>("--group-by");
  convert_filters(p, c.query);
  c.options.metric = p.choice<kiv_profile::kDiffMetricNames>("--metric");
  c.options.order = p.choice<kiv_profile::kDiffOrderNames>("--sort-by");
  c.options.limit = group_limit(p);
  // The threshold is a double, so it has its own non-negative parser in place of decimal_u64.
  auto threshold = parse_non_negative_decimal(p.text("--threshold"));
  if (!threshold) {
    invalid_value(p.text("--threshold"), p.usage("--threshold"), threshold.error());
  }
  c.options.threshold_percent = *threshold;
  c.options.min_cycles = p.decimal_u64("--min-cycles", p.text("--min-cycles"));
  c.fail_on_regression = p.flag("--fail-on-regression");
  c.json = p.flag("--json");
  // The report paths are set only when given and are not checked for UTF-8.
  if (p.present("--html")) c.html = p.text("--html");
  if (p.present("--markdown")) c.markdown = p.text("--markdown");
  if (p.present("--junit")) c.junit = p.text("--junit");
  return c;
}

// The footer for profile-diff's help, listing its exit statuses.
constexpr std::string_view kProfileDiffFooter =
    "Exit status: 0 when the comparison ran, whatever the changes; with --fail-on-regression,\n"
    "3 when the whole run or any group regressed; 1 on errors; 2 on usage errors.";

constexpr Argument kDeviceProbeArguments[] = {
    kDeviceArgument,
};

// A simulated device's options are checked with the rest of the line, so that a malformed
// option string is a usage error; the package= file is read when the device opens.
std::string device_path(const Parsed& p) {
  // The device text must be valid UTF-8. It is returned unchanged; the parsed simulator options
  // are only used to reject bad text early.
  std::string device = required_text(p.text("--device"));
  // Any device text that sim_options does not treat as simulated is taken as a device node and not
  // checked further here.
  if (auto options = kiv_sim::sim_options(device)) {
    auto parsed = kiv_sim::parse_option_text(*options);
    if (!parsed) invalid_value(device, p.usage("--device"), parsed.error());
  }
  return device;
}

Command device_probe(const Parsed& p) {
  return DeviceProbe{device_path(p)};
}

constexpr Argument kLoadArguments[] = {
    kPackageArgument,
    kBootloaderArgument,
    kConfigurationArgument,
    {.form = Form::Option,
     .names = "--final-mark",
     .value_name = "FINAL_MARK",
     .default_value = "0",
     .about = "The mark set after the execute sentinel (0: the number of tile batches)."},
    kDeviceArgument,
};

Command load(const Parsed& p) {
  // final_mark starts at 0 in the aggregate and is set on the next line. A bad --device or
  // --final-mark throws before the Command is returned.
  Load c{p.text("PACKAGE"), p.text("BOOTLOADER"), p.text("CONFIGURATION"), 0, device_path(p)};
  // Its default "0" stands for the number of tile batches.
  c.final_mark = p.decimal_u32("--final-mark", p.text("--final-mark"));
  return c;
}

constexpr Argument kHostRunArguments[] = {
    kPackageArgument,
    kBootloaderArgument,
    kConfigurationArgument,
    kDeviceArgument,
    {.form = Form::Repeated,
     .names = "--input",
     .value_name = "INPUT",
     .about = "NAME=PATH: the input file of the call NAME; the last one for a name wins.",
     .completion = Completion::NamedFile},
    {.form = Form::Repeated,
     .names = "--output",
     .value_name = "OUTPUT",
     .about = "NAME=PATH: the file the output of the call NAME is written to.",
     .completion = Completion::NamedFile},
    {.form = Form::Positionals, .names = "CALLS", .about = "The host calls to run, in this order."},
};

Command host_run(const Parsed& p) {
  HostRun c;
  c.package = p.text("PACKAGE");
  c.bootloader = p.text("BOOTLOADER");
  c.configuration = p.text("CONFIGURATION");
  c.device = device_path(p);
  c.input = named_paths(p, "--input");
  c.output = named_paths(p, "--output");
  // The call names keep their order, and each must be valid UTF-8.
  for (const auto& call : p.texts("CALLS")) c.calls.push_back(required_text(call));
  return c;
}

// Each row pairs a subcommand's argument table with its converter. A converter may only read keys
// from its own row, since Parsed::argument aborts on any other key.
constexpr Subcommand kSubcommands[] = {
    {.name = "kernel-compile",
     .arguments = kKernelCompileArguments,
     .convert = kernel_compile,
     .about = "Compile a kernel source with the Tamber SDK, through the kernel cache"},
    {.name = "object-inspect",
     .arguments = kObjectInspectArguments,
     .convert = object_inspect,
     .about = "Check a kernel object and print a JSON summary of it"},
    {.name = "object-link",
     .arguments = kObjectLinkArguments,
     .convert = object_link,
     .about = "Link kernel objects into one flat tile image"},
    {.name = "package-inspect",
     .arguments = kPackageInspectArguments,
     .convert = package_inspect,
     .about = "Check an application package and summarise it"},
    {.name = "profile-inspect",
     .arguments = kProfileInspectArguments,
     .convert = profile_inspect,
     .about = "Print a census of a cycle profile"},
    {.name = "profile-render",
     .arguments = kProfileRenderArguments,
     .convert = profile_render,
     .about = "Render a cycle profile as one self-contained HTML page"},
    {.name = "profile-export",
     .arguments = kProfileExportArguments,
     .convert = profile_export,
     .about = "Write a cycle profile as a Trace Event document or a samples table"},
    {.name = "profile-query",
     .arguments = kProfileQueryArguments,
     .convert = profile_query,
     .about = "Filter, group and sort the samples of a cycle profile"},
    {.name = "profile-diff",
     .arguments = kProfileDiffArguments,
     .convert = profile_diff,
     .about = "Compare the groups of two cycle profiles, or of two sets of runs",
     .footer = kProfileDiffFooter},
    {.name = "device-probe",
     .arguments = kDeviceProbeArguments,
     .convert = device_probe,
     .about = "Open and initialise a device"},
    {.name = "load",
     .arguments = kLoadArguments,
     .convert = load,
     .about = "Load an application onto a device"},
    {.name = "host-run",
     .arguments = kHostRunArguments,
     .convert = host_run,
     .about = "Load an application and play the host side of its host-exchange calls"},
};

}  // namespace

// Returns a view of the constexpr table, which lives for the whole program.
std::span<const Subcommand> subcommands() {
  return kSubcommands;
}

}  // namespace kiv_veded
