// The command line, declared with CLI11. Options are collected as texts and converted by our
// own value parsers afterwards: CLI11's integer conversion accepts octal, binary and negative
// numbers, and its messages name options differently from our usage forms. Kernel flags are
// split off at the first "--" before CLI11 sees the line, so that the same words before it
// stay unknown options.
#include "cli/arguments.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/text.h"

namespace kiv_veded {

using kiv_support::err;
using kiv_support::Result;

namespace {

constexpr std::string_view kExpectedSymbol = "expected NAME=ADDRESS";
constexpr std::string_view kExpectedPath = "expected NAME=PATH";
constexpr std::string_view kExpectedNonEmptyPath = "expected non-empty NAME=PATH";

// Digits in `base` with an optional "+"; errors in the order the digits are read, so an
// overflow before a bad digit reports the overflow.
Result<uint64_t, std::string> parse_digits(std::string_view text, unsigned base, uint64_t max) {
  if (text.empty()) return err(std::string(kEmptyInteger));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return err(std::string(kInvalidDigit));
  }
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return err(std::string(kInvalidDigit));
    }
    if (digit >= base) return err(std::string(kInvalidDigit));
    if (value > (max - digit) / base) return err(std::string(kIntegerTooLarge));
    value = value * base + digit;
  }
  return value;
}

}  // namespace

Result<uint64_t, std::string> parse_decimal(std::string_view text, uint64_t max) {
  return parse_digits(text, 10, max);
}

Result<uint32_t, std::string> parse_u32(std::string_view text) {
  unsigned base = 10;
  if (text.substr(0, 2) == "0x") {
    text.remove_prefix(2);
    base = 16;
  }
  KIV_TRY(uint64_t value, parse_digits(text, base, UINT32_MAX));
  return static_cast<uint32_t>(value);
}

Result<std::pair<std::string, uint32_t>, std::string> parse_symbol(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return err(std::string(kExpectedSymbol));
  KIV_TRY(uint32_t address, parse_u32(text.substr(eq + 1)));
  return std::pair<std::string, uint32_t>(std::string(text.substr(0, eq)), address);
}

Result<std::pair<std::string, std::string>, std::string> parse_named_path(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return err(std::string(kExpectedPath));
  std::string_view name = text.substr(0, eq);
  std::string_view path = text.substr(eq + 1);
  if (name.empty() || path.empty()) return err(std::string(kExpectedNonEmptyPath));
  return std::pair<std::string, std::string>(std::string(name), std::string(path));
}

namespace {

constexpr std::string_view kVersion = "kiv-cli 0.1.0";

// Thrown inside parse_command_line only; it becomes a ParseExit with status 2.
struct UsageFailure {
  std::string message;
};

[[noreturn]] void usage_error(const std::string& message) {
  throw UsageFailure{message};
}

[[noreturn]] void invalid_value(std::string_view value, std::string_view usage,
                                std::string_view reason) {
  usage_error(fmt::format("invalid value '{}' for '{}': {}", value, usage, reason));
}

// Builds the CLI11 application and remembers each argument's usage form for error messages.
class CommandLine {
 public:
  CommandLine() : app_("Low-level Vantric KIV tools", "kiv-cli") {
    app_.set_version_flag("-V,--version", std::string(kVersion));
    app_.require_subcommand(1);
    app_.set_help_flag("-h,--help");
  }

  CLI::App& app() { return app_; }

  CLI::App* subcommand(const char* name) {
    CLI::App* sub = app_.add_subcommand(name);
    sub->set_help_flag("-h,--help");
    return sub;
  }

  // A positional argument; `many` collects one or more values.
  template <class T>
  void positional(CLI::App* sub, const char* value_name, T& target) {
    sub->add_option(value_name, target)->required()->type_name("");
    usage_[value_name] = fmt::format("<{}>", value_name);
    if constexpr (!std::is_same_v<T, std::string>) usage_[value_name] += "...";
  }

  CLI::Option* option(CLI::App* sub, const std::string& names, const char* value_name,
                      std::string& target) {
    CLI::Option* opt = sub->add_option(names, target)->type_name(value_name);
    remember(opt, value_name);
    return opt;
  }

  // An option that may be given any number of times, one value each time.
  CLI::Option* repeated(CLI::App* sub, const std::string& names, const char* value_name,
                        std::vector<std::string>& target) {
    CLI::Option* opt =
        sub->add_option(names, target)->type_name(value_name)->allow_extra_args(false);
    remember(opt, value_name);
    return opt;
  }

  std::string usage(const std::string& name) const {
    auto it = usage_.find(name);
    return it == usage_.end() ? name : it->second;
  }

 private:
  void remember(CLI::Option* opt, const char* value_name) {
    std::string form = fmt::format("{} <{}>", opt->get_name(), value_name);
    usage_[opt->get_name()] = form;
  }

  CLI::App app_;
  std::map<std::string, std::string> usage_;
};

// Rewrites CLI11's wording so that each message names the argument by its usage form.
std::string describe(const CLI::ParseError& e, const CommandLine& line) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    const std::string suffix = " is required";
    if (what.size() > suffix.size() && what.ends_with(suffix)) {
      std::string arg = what.substr(0, what.size() - suffix.size());
      if (arg == "A subcommand") return "a subcommand is required";
      return fmt::format("the following required arguments were not provided:\n  {}",
                         line.usage(arg));
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    size_t colon = what.find(':');
    if (colon != std::string::npos) {
      return fmt::format("a value is required for '{}' but none was supplied",
                         line.usage(what.substr(0, colon)));
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    size_t colon = what.find(": ");
    if (colon != std::string::npos) {
      std::string extra = what.substr(colon + 2);
      return fmt::format("unexpected argument '{}' found", extra.substr(0, extra.find(' ')));
    }
  }
  return what;
}

std::string required_text(std::string_view value) {
  if (!kiv_support::is_valid_utf8(value)) usage_error("invalid UTF-8 was detected");
  return std::string(value);
}

uint32_t decimal_u32(const std::string& value, const CommandLine& line, const std::string& opt) {
  auto parsed = parse_decimal(value, UINT32_MAX);
  if (!parsed) invalid_value(value, line.usage(opt), parsed.error());
  return static_cast<uint32_t>(*parsed);
}

bool has_subcommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return true;
  }
  return false;
}

// Shows a closed list in the help; the value itself is checked by closed_choice.
CLI::Validator possible_values(const std::string& list) {
  return CLI::Validator([](std::string&) { return std::string(); },
                        "[possible values: " + list + "]");
}

template <class E>
E closed_choice(const std::string& value, const std::vector<std::pair<std::string, E>>& choices,
                const CommandLine& line, const std::string& opt) {
  std::string possible;
  for (const auto& [text, e] : choices) {
    if (text == value) return e;
    possible += (possible.empty() ? "" : ", ") + text;
  }
  usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                          line.usage(opt), possible));
}

Arguments parse_checked(std::vector<std::string> args);

}  // namespace

Arguments parse_arguments(int argc, char** argv) {
  auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed) return std::move(parsed).value();
  const ParseExit& exit = parsed.error();
  std::fwrite(exit.text.data(), 1, exit.text.size(), exit.to_stdout ? stdout : stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

Result<Arguments, ParseExit> parse_command_line(std::vector<std::string> args) {
  try {
    return parse_checked(std::move(args));
  } catch (const UsageFailure& failure) {
    return err(ParseExit{
        2, fmt::format("error: {}\n\nFor more information, try '--help'.\n", failure.message),
        false});
  } catch (const ParseExit& exit) {
    return err(exit);
  }
}

namespace {

Arguments parse_checked(std::vector<std::string> args) {
  CommandLine line;
  CLI::App& app = line.app();

  // Kernel flags: everything after the first "--" of a kernel-compile line.
  std::vector<std::string> kernel_flags;
  if (!args.empty() && args.front() == "kernel-compile") {
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--") {
        kernel_flags.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
        args.resize(i);
        break;
      }
    }
  }

  // Raw texts, converted after CLI11 has matched them.
  struct {
    std::string source, output_directory, name, sdk;
  } kc;
  CLI::App* kernel_compile = line.subcommand("kernel-compile");
  line.positional(kernel_compile, "SOURCE", kc.source);
  line.positional(kernel_compile, "OUTPUT_DIRECTORY", kc.output_directory);
  CLI::Option* kc_name = line.option(kernel_compile, "--name", "NAME", kc.name);
  line.option(kernel_compile, "--sdk", "SDK", kc.sdk)->envname("TAMBER_SDK_ENABLED")->required();

  std::string oi_object;
  CLI::App* object_inspect = line.subcommand("object-inspect");
  line.positional(object_inspect, "OBJECT", oi_object);

  struct {
    std::vector<std::string> objects, symbol;
    std::string output, base = "0x4c000", entry;
  } ol;
  CLI::App* object_link = line.subcommand("object-link");
  line.positional(object_link, "OBJECTS", ol.objects);
  line.option(object_link, "-o,--output", "OUTPUT", ol.output)->required();
  line.option(object_link, "--base", "BASE", ol.base)->default_str("0x4c000");
  line.option(object_link, "--entry", "ENTRY", ol.entry)->required();
  line.repeated(object_link, "--symbol", "SYMBOL", ol.symbol);

  struct {
    std::string package, tile;
    bool bindings = false;
  } pi;
  CLI::App* package_inspect = line.subcommand("package-inspect");
  line.positional(package_inspect, "PACKAGE", pi.package);
  package_inspect->add_flag("--bindings", pi.bindings);
  CLI::Option* pi_tile = line.option(package_inspect, "--tile", "TILE", pi.tile);

  std::string pin_profile;
  CLI::App* profile_inspect = line.subcommand("profile-inspect");
  line.positional(profile_inspect, "PROFILE", pin_profile);

  struct {
    std::string profile, output;
  } pr;
  CLI::App* profile_render = line.subcommand("profile-render");
  line.positional(profile_render, "PROFILE", pr.profile);
  line.option(profile_render, "-o,--output", "OUTPUT", pr.output)->required();

  struct {
    std::string profile, output;
  } pe;
  CLI::App* profile_export = line.subcommand("profile-export");
  line.positional(profile_export, "PROFILE", pe.profile);
  line.option(profile_export, "-o,--output", "OUTPUT", pe.output)->required();

  struct {
    std::string profile, group_by = "kernel", sort_by = "phase-cycles", kind, kernel,
                         operation_contains, limit = "20";
    std::vector<std::string> tile, phase;
    bool json = false;
  } pq;
  CLI::App* profile_query = line.subcommand("profile-query");
  line.positional(profile_query, "PROFILE", pq.profile);
  line.option(profile_query, "--group-by", "GROUP_BY", pq.group_by)
      ->default_str("kernel")
      ->check(possible_values("kind, kernel, operation, phase, tile"));
  line.option(profile_query, "--sort-by", "SORT_BY", pq.sort_by)
      ->default_str("phase-cycles")
      ->check(possible_values("phase-cycles, work-cycles, maximum-cycles, samples, name"));
  CLI::Option* pq_kind = line.option(profile_query, "--kind", "KIND", pq.kind)
                             ->check(possible_values("compute, exchange, synchronization, idle"));
  CLI::Option* pq_kernel = line.option(profile_query, "--kernel", "KERNEL", pq.kernel);
  CLI::Option* pq_operation = line.option(profile_query, "--operation-contains",
                                          "OPERATION_CONTAINS", pq.operation_contains);
  line.repeated(profile_query, "--tile", "TILE", pq.tile);
  line.repeated(profile_query, "--phase", "PHASE", pq.phase);
  line.option(profile_query, "--limit", "LIMIT", pq.limit)->default_str("20");
  profile_query->add_flag("--json", pq.json);

  std::string dp_device = "/dev/kiv0";
  CLI::App* device_probe = line.subcommand("device-probe");
  line.option(device_probe, "--device", "DEVICE", dp_device)->default_str("/dev/kiv0");

  struct {
    std::string package, bootloader, configuration, final_mark = "0", device = "/dev/kiv0";
  } ld;
  CLI::App* load = line.subcommand("load");
  line.positional(load, "PACKAGE", ld.package);
  line.positional(load, "BOOTLOADER", ld.bootloader);
  line.positional(load, "CONFIGURATION", ld.configuration);
  line.option(load, "--final-mark", "FINAL_MARK", ld.final_mark)->default_str("0");
  line.option(load, "--device", "DEVICE", ld.device)->default_str("/dev/kiv0");

  struct {
    std::string package, bootloader, configuration, device = "/dev/kiv0";
    std::vector<std::string> input, output, calls;
  } hr;
  CLI::App* host_run = line.subcommand("host-run");
  line.positional(host_run, "PACKAGE", hr.package);
  line.positional(host_run, "BOOTLOADER", hr.bootloader);
  line.positional(host_run, "CONFIGURATION", hr.configuration);
  line.option(host_run, "--device", "DEVICE", hr.device)->default_str("/dev/kiv0");
  line.repeated(host_run, "--input", "INPUT", hr.input);
  line.repeated(host_run, "--output", "OUTPUT", hr.output);
  line.positional(host_run, "CALLS", hr.calls);

  if (args.empty()) throw ParseExit{2, app.help(), false};
  const std::string& first = args.front();
  if (!first.starts_with("-") && !has_subcommand(app, first)) {
    usage_error(fmt::format("unrecognized subcommand '{}'", first));
  }
  if (first.starts_with("-") && first != "-h" && first != "--help" && first != "-V" &&
      first != "--version") {
    usage_error(fmt::format("unexpected argument '{}' found", first));
  }

  try {
    std::reverse(args.begin(), args.end());  // CLI11 takes the vector back to front
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out, error;
    app.exit(e, out, error);
    throw ParseExit{0, out.str(), true};
  } catch (const CLI::CallForAllHelp& e) {
    std::ostringstream out, error;
    app.exit(e, out, error);
    throw ParseExit{0, out.str(), true};
  } catch (const CLI::CallForVersion&) {
    throw ParseExit{0, std::string(kVersion) + "\n", true};
  } catch (const CLI::ParseError& e) {
    usage_error(describe(e, line));
  }

  if (kernel_compile->parsed()) {
    KernelCompile c;
    c.source = kc.source;
    c.output_directory = kc.output_directory;
    if (kc_name->count() > 0) c.name = required_text(kc.name);
    c.sdk = kc.sdk;
    for (const auto& flag : kernel_flags) c.flags.push_back(required_text(flag));
    return {std::move(c)};
  }
  if (object_inspect->parsed()) return {ObjectInspect{oi_object}};
  if (object_link->parsed()) {
    ObjectLink c;
    c.objects = ol.objects;
    c.output = ol.output;
    auto base = parse_u32(ol.base);
    if (!base) invalid_value(ol.base, line.usage("--base"), base.error());
    c.base = *base;
    c.entry = required_text(ol.entry);
    for (const auto& s : ol.symbol) {
      auto symbol = parse_symbol(s);
      if (!symbol) invalid_value(s, line.usage("--symbol"), symbol.error());
      required_text(symbol->first);
      c.symbol.push_back(std::move(*symbol));
    }
    return {std::move(c)};
  }
  if (package_inspect->parsed()) {
    PackageInspect c{pi.package, pi.bindings, std::nullopt};
    if (pi_tile->count() > 0) c.tile = decimal_u32(pi.tile, line, "--tile");
    return {std::move(c)};
  }
  if (profile_inspect->parsed()) return {ProfileInspect{pin_profile}};
  if (profile_render->parsed()) return {ProfileRender{pr.profile, pr.output}};
  if (profile_export->parsed()) return {ProfileExport{pe.profile, pe.output}};
  if (profile_query->parsed()) {
    ProfileQuery c;
    c.profile = pq.profile;
    c.group_by = closed_choice<ProfileGroup>(pq.group_by,
                                             {{"kind", ProfileGroup::Kind},
                                              {"kernel", ProfileGroup::Kernel},
                                              {"operation", ProfileGroup::Operation},
                                              {"phase", ProfileGroup::Phase},
                                              {"tile", ProfileGroup::Tile}},
                                             line, "--group-by");
    c.sort_by = closed_choice<ProfileSort>(pq.sort_by,
                                           {{"phase-cycles", ProfileSort::PhaseCycles},
                                            {"work-cycles", ProfileSort::WorkCycles},
                                            {"maximum-cycles", ProfileSort::MaximumCycles},
                                            {"samples", ProfileSort::Samples},
                                            {"name", ProfileSort::Name}},
                                           line, "--sort-by");
    if (pq_kind->count() > 0) {
      c.kind = closed_choice<ProfileKind>(pq.kind,
                                          {{"compute", ProfileKind::Compute},
                                           {"exchange", ProfileKind::Exchange},
                                           {"synchronization", ProfileKind::Synchronization},
                                           {"idle", ProfileKind::Idle}},
                                          line, "--kind");
    }
    if (pq_kernel->count() > 0) c.kernel = required_text(pq.kernel);
    if (pq_operation->count() > 0) c.operation_contains = required_text(pq.operation_contains);
    for (const auto& t : pq.tile) c.tile.push_back(decimal_u32(t, line, "--tile"));
    for (const auto& p : pq.phase) c.phase.push_back(decimal_u32(p, line, "--phase"));
    auto limit = parse_decimal(pq.limit, UINT64_MAX);
    if (!limit) invalid_value(pq.limit, line.usage("--limit"), limit.error());
    c.limit = *limit;
    c.json = pq.json;
    return {std::move(c)};
  }
  if (device_probe->parsed()) return {DeviceProbe{required_text(dp_device)}};
  if (load->parsed()) {
    Load c{ld.package, ld.bootloader, ld.configuration, 0, required_text(ld.device)};
    c.final_mark = decimal_u32(ld.final_mark, line, "--final-mark");
    return {std::move(c)};
  }
  HostRun c;
  c.package = hr.package;
  c.bootloader = hr.bootloader;
  c.configuration = hr.configuration;
  c.device = required_text(hr.device);
  for (const auto& s : hr.input) {
    auto named = parse_named_path(s);
    if (!named) invalid_value(s, line.usage("--input"), named.error());
    required_text(named->first);
    c.input.push_back(std::move(*named));
  }
  for (const auto& s : hr.output) {
    auto named = parse_named_path(s);
    if (!named) invalid_value(s, line.usage("--output"), named.error());
    required_text(named->first);
    c.output.push_back(std::move(*named));
  }
  for (const auto& call : hr.calls) c.calls.push_back(required_text(call));
  return {std::move(c)};
}

}  // namespace

}  // namespace kiv_veded
