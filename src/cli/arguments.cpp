// The command line, declared with CLI11. Options are collected as texts and converted by our
// own value parsers afterwards: CLI11's integer conversion accepts octal, binary and negative
// numbers, and its messages name options differently from our usage forms. Kernel flags are
// split off at the first "--" before CLI11 sees the line, so that the same words before it
// stay unknown options.
#include "cli/arguments.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <sstream>

#include "support/file.h"
#include "support/report.h"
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

// One argument of a subcommand: everything the help shows and the checks read, written once.
struct Argument {
  enum class Form { Positional, Positionals, Option, Repeated, Flag };
  Form form;
  // "SOURCE" for a positional, "-o,--output" for an option; the last name is its key.
  std::string_view names;
  // The value's name in the help and in usage errors; positionals use their name.
  std::string_view value_name = {};
  // Used when the argument is absent, and shown in the help.
  std::string_view default_value = {};
  bool required = false;
  // A closed list of values, in the order of the enumerators they select.
  std::span<const std::string_view> allowed = {};
  // An environment variable that supplies the value when the option is absent.
  std::string_view environment = {};

  std::string_view key() const { return names.substr(names.rfind(',') + 1); }
};

using Form = Argument::Form;

// The values of one argument as CLI11 matched them, before conversion.
struct Given {
  std::string text;
  std::vector<std::string> texts;
  bool flag = false;
  CLI::Option* option = nullptr;
};

// The matched arguments of the chosen subcommand, with the conversions and checks that read
// them; each check names the argument by its usage form.
class Parsed {
 public:
  Parsed(std::span<const Argument> arguments, std::map<std::string_view, Given>& given,
         const std::map<std::string, std::string>& usage, std::vector<std::string> kernel_flags)
      : arguments_(arguments),
        given_(given),
        usage_(usage),
        kernel_flags_(std::move(kernel_flags)) {}

  const std::string& text(std::string_view key) const { return at(key).text; }
  const std::vector<std::string>& texts(std::string_view key) const { return at(key).texts; }
  bool flag(std::string_view key) const { return at(key).flag; }
  bool present(std::string_view key) const { return at(key).option->count() > 0; }
  const std::vector<std::string>& kernel_flags() const { return kernel_flags_; }

  std::string usage(std::string_view key) const {
    auto it = usage_.find(std::string(key));
    return it == usage_.end() ? std::string(key) : it->second;
  }

  uint32_t decimal_u32(std::string_view key, const std::string& value) const {
    auto parsed = parse_decimal(value, UINT32_MAX);
    if (!parsed) invalid_value(value, usage(key), parsed.error());
    return static_cast<uint32_t>(*parsed);
  }

  // The enumerator that the option's value names in its closed list.
  template <class E>
  E choice(std::string_view key) const {
    const std::string& value = text(key);
    const auto allowed = argument(key).allowed;
    std::string possible;
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (allowed[i] == value) return static_cast<E>(i);
      possible += fmt::format("{}{}", possible.empty() ? "" : ", ", allowed[i]);
    }
    usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                            usage(key), possible));
  }

  template <class E>
  std::optional<E> optional_choice(std::string_view key) const {
    if (!present(key)) return std::nullopt;
    return choice<E>(key);
  }

 private:
  const Given& at(std::string_view key) const { return given_.at(key); }
  const Argument& argument(std::string_view key) const {
    for (const auto& s : arguments_)
      if (s.key() == key) return s;
    std::abort();  // every key read by a converter is in its own table
  }

  std::span<const Argument> arguments_;
  std::map<std::string_view, Given>& given_;
  const std::map<std::string, std::string>& usage_;
  std::vector<std::string> kernel_flags_;
};

std::string required_text(std::string_view value) {
  if (!kiv_support::is_valid_utf8(value)) usage_error("invalid UTF-8 was detected");
  return std::string(value);
}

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

// ---- The subcommands: one table of arguments and one conversion each. ----

constexpr std::string_view kDefaultDevice = "/dev/kiv0";

constexpr Argument kKernelCompileArguments[] = {
    {Form::Positional, "SOURCE"},
    {Form::Positional, "OUTPUT_DIRECTORY"},
    {Form::Option, "--name", "NAME"},
    {Form::Option, "--sdk", "SDK", {}, true, {}, "TAMBER_SDK_ENABLED"},
};

Command kernel_compile(const Parsed& p) {
  KernelCompile c;
  c.source = p.text("SOURCE");
  c.output_directory = p.text("OUTPUT_DIRECTORY");
  if (p.present("--name")) c.name = required_text(p.text("--name"));
  c.sdk = p.text("--sdk");
  for (const auto& flag : p.kernel_flags()) c.flags.push_back(required_text(flag));
  return c;
}

constexpr Argument kObjectInspectArguments[] = {{Form::Positional, "OBJECT"}};

Command object_inspect(const Parsed& p) {
  return ObjectInspect{p.text("OBJECT")};
}

constexpr Argument kObjectLinkArguments[] = {
    {Form::Positionals, "OBJECTS"},
    {Form::Option, "-o,--output", "OUTPUT", {}, true},
    {Form::Option, "--base", "BASE", "0x4c000"},
    {Form::Option, "--entry", "ENTRY", {}, true},
    {Form::Repeated, "--symbol", "SYMBOL"},
};

Command object_link(const Parsed& p) {
  ObjectLink c;
  c.objects = p.texts("OBJECTS");
  c.output = p.text("--output");
  auto base = parse_u32(p.text("--base"));
  if (!base) invalid_value(p.text("--base"), p.usage("--base"), base.error());
  c.base = *base;
  c.entry = required_text(p.text("--entry"));
  for (const auto& s : p.texts("--symbol")) {
    auto symbol = parse_symbol(s);
    if (!symbol) invalid_value(s, p.usage("--symbol"), symbol.error());
    required_text(symbol->first);
    c.symbol.push_back(std::move(*symbol));
  }
  return c;
}

constexpr Argument kPackageInspectArguments[] = {
    {Form::Positional, "PACKAGE"},
    {Form::Flag, "--bindings"},
    {Form::Option, "--tile", "TILE"},
};

Command package_inspect(const Parsed& p) {
  PackageInspect c{p.text("PACKAGE"), p.flag("--bindings"), std::nullopt};
  if (p.present("--tile")) c.tile = p.decimal_u32("--tile", p.text("--tile"));
  return c;
}

constexpr Argument kProfileInspectArguments[] = {{Form::Positional, "PROFILE"}};

Command profile_inspect(const Parsed& p) {
  return ProfileInspect{p.text("PROFILE")};
}

constexpr Argument kProfileRenderArguments[] = {
    {Form::Positional, "PROFILE"},
    {Form::Option, "-o,--output", "OUTPUT", {}, true},
};

Command profile_render(const Parsed& p) {
  return ProfileRender{p.text("PROFILE"), p.text("--output")};
}

constexpr Argument kProfileExportArguments[] = {
    {Form::Positional, "PROFILE"},
    {Form::Option, "-o,--output", "OUTPUT", {}, true},
};

Command profile_export(const Parsed& p) {
  return ProfileExport{p.text("PROFILE"), p.text("--output")};
}

// In the order of ProfileGroup, ProfileSort and ProfileKind's enumerators.
constexpr std::string_view kGroups[] = {"kind", "kernel", "operation", "phase", "tile"};
constexpr std::string_view kSorts[] = {"phase-cycles", "work-cycles", "maximum-cycles", "samples",
                                       "name"};
constexpr std::string_view kKinds[] = {"compute", "exchange", "synchronization", "idle"};
static_assert(std::size(kGroups) == static_cast<size_t>(ProfileGroup::Tile) + 1);
static_assert(std::size(kSorts) == static_cast<size_t>(ProfileSort::Name) + 1);
static_assert(std::size(kKinds) == static_cast<size_t>(ProfileKind::Idle) + 1);

constexpr Argument kProfileQueryArguments[] = {
    {Form::Positional, "PROFILE"},
    {Form::Option, "--group-by", "GROUP_BY", "kernel", false, kGroups},
    {Form::Option, "--sort-by", "SORT_BY", "phase-cycles", false, kSorts},
    {Form::Option, "--kind", "KIND", {}, false, kKinds},
    {Form::Option, "--kernel", "KERNEL"},
    {Form::Option, "--operation-contains", "OPERATION_CONTAINS"},
    {Form::Repeated, "--tile", "TILE"},
    {Form::Repeated, "--phase", "PHASE"},
    {Form::Option, "--limit", "LIMIT", "20"},
    {Form::Flag, "--json"},
};

Command profile_query(const Parsed& p) {
  ProfileQuery c;
  c.profile = p.text("PROFILE");
  c.group_by = p.choice<ProfileGroup>("--group-by");
  c.sort_by = p.choice<ProfileSort>("--sort-by");
  c.kind = p.optional_choice<ProfileKind>("--kind");
  if (p.present("--kernel")) c.kernel = required_text(p.text("--kernel"));
  if (p.present("--operation-contains"))
    c.operation_contains = required_text(p.text("--operation-contains"));
  for (const auto& t : p.texts("--tile")) c.tile.push_back(p.decimal_u32("--tile", t));
  for (const auto& t : p.texts("--phase")) c.phase.push_back(p.decimal_u32("--phase", t));
  auto limit = parse_decimal(p.text("--limit"), UINT64_MAX);
  if (!limit) invalid_value(p.text("--limit"), p.usage("--limit"), limit.error());
  c.limit = *limit;
  c.json = p.flag("--json");
  return c;
}

constexpr Argument kDeviceProbeArguments[] = {
    {Form::Option, "--device", "DEVICE", kDefaultDevice},
};

Command device_probe(const Parsed& p) {
  return DeviceProbe{required_text(p.text("--device"))};
}

constexpr Argument kLoadArguments[] = {
    {Form::Positional, "PACKAGE"},
    {Form::Positional, "BOOTLOADER"},
    {Form::Positional, "CONFIGURATION"},
    {Form::Option, "--final-mark", "FINAL_MARK", "0"},
    {Form::Option, "--device", "DEVICE", kDefaultDevice},
};

Command load(const Parsed& p) {
  Load c{p.text("PACKAGE"), p.text("BOOTLOADER"), p.text("CONFIGURATION"), 0,
         required_text(p.text("--device"))};
  c.final_mark = p.decimal_u32("--final-mark", p.text("--final-mark"));
  return c;
}

constexpr Argument kHostRunArguments[] = {
    {Form::Positional, "PACKAGE"},        {Form::Positional, "BOOTLOADER"},
    {Form::Positional, "CONFIGURATION"},  {Form::Option, "--device", "DEVICE", kDefaultDevice},
    {Form::Repeated, "--input", "INPUT"}, {Form::Repeated, "--output", "OUTPUT"},
    {Form::Positionals, "CALLS"},
};

Command host_run(const Parsed& p) {
  HostRun c;
  c.package = p.text("PACKAGE");
  c.bootloader = p.text("BOOTLOADER");
  c.configuration = p.text("CONFIGURATION");
  c.device = required_text(p.text("--device"));
  c.input = named_paths(p, "--input");
  c.output = named_paths(p, "--output");
  for (const auto& call : p.texts("CALLS")) c.calls.push_back(required_text(call));
  return c;
}

struct Subcommand {
  std::string_view name;
  std::span<const Argument> arguments;
  Command (*convert)(const Parsed&);
};

constexpr Subcommand kSubcommands[] = {
    {"kernel-compile", kKernelCompileArguments, kernel_compile},
    {"object-inspect", kObjectInspectArguments, object_inspect},
    {"object-link", kObjectLinkArguments, object_link},
    {"package-inspect", kPackageInspectArguments, package_inspect},
    {"profile-inspect", kProfileInspectArguments, profile_inspect},
    {"profile-render", kProfileRenderArguments, profile_render},
    {"profile-export", kProfileExportArguments, profile_export},
    {"profile-query", kProfileQueryArguments, profile_query},
    {"device-probe", kDeviceProbeArguments, device_probe},
    {"load", kLoadArguments, load},
    {"host-run", kHostRunArguments, host_run},
};

// ---- CLI11 from the tables. ----

std::string joined(std::span<const std::string_view> values) {
  std::string out;
  for (auto v : values) out += fmt::format("{}{}", out.empty() ? "" : ", ", v);
  return out;
}

// Shows a closed list in the help; the value itself is checked by Parsed::choice.
CLI::Validator possible_values(std::span<const std::string_view> allowed) {
  return CLI::Validator([](std::string&) { return std::string(); },
                        "[possible values: " + joined(allowed) + "]");
}

// The CLI11 application of the whole table, and each argument's usage form for messages.
class CommandLine {
 public:
  CommandLine() : app_("Low-level Vantric KIV tools", "kiv-cli") {
    app_.set_version_flag("-V,--version", std::string(kVersion));
    app_.require_subcommand(1);
    app_.set_help_flag("-h,--help");
    given_.reserve(std::size(kSubcommands));  // Given values are bound by address
    for (const auto& sub : kSubcommands) add(sub);
  }

  CLI::App& app() { return app_; }
  const std::map<std::string, std::string>& usage() const { return usage_; }

  // The table entry and matched values of the subcommand on the line, if any.
  const Subcommand* chosen() const {
    for (size_t i = 0; i < std::size(kSubcommands); ++i)
      if (subcommands_[i]->parsed()) return &kSubcommands[i];
    return nullptr;
  }
  std::map<std::string_view, Given>& given(const Subcommand& sub) {
    return given_[static_cast<size_t>(&sub - kSubcommands)];
  }

  std::string usage(const std::string& name) const {
    auto it = usage_.find(name);
    return it == usage_.end() ? name : it->second;
  }

 private:
  void add(const Subcommand& subcommand) {
    CLI::App* sub = app_.add_subcommand(std::string(subcommand.name));
    sub->set_help_flag("-h,--help");
    subcommands_.push_back(sub);
    auto& given = given_.emplace_back();
    for (const Argument& arg : subcommand.arguments) {
      Given& g = given[arg.key()];
      g.text = std::string(arg.default_value);
      g.option = add(sub, arg, g);
    }
  }

  CLI::Option* add(CLI::App* sub, const Argument& arg, Given& g) {
    const std::string names(arg.names);
    const std::string value_name(arg.value_name);
    switch (arg.form) {
      case Form::Positional:
      case Form::Positionals: {
        CLI::Option* opt = arg.form == Form::Positional ? sub->add_option(names, g.text)
                                                        : sub->add_option(names, g.texts);
        opt->required()->type_name("");
        usage_[names] = fmt::format("<{}>{}", names, arg.form == Form::Positionals ? "..." : "");
        return opt;
      }
      case Form::Flag:
        return sub->add_flag(names, g.flag);
      case Form::Option:
      case Form::Repeated:
        break;
    }
    CLI::Option* opt =
        arg.form == Form::Option
            ? sub->add_option(names, g.text)->type_name(value_name)
            : sub->add_option(names, g.texts)->type_name(value_name)->allow_extra_args(false);
    usage_[opt->get_name()] = fmt::format("{} <{}>", opt->get_name(), value_name);
    if (!arg.default_value.empty()) opt->default_str(std::string(arg.default_value));
    if (!arg.allowed.empty()) opt->check(possible_values(arg.allowed));
    if (!arg.environment.empty()) opt->envname(std::string(arg.environment));
    if (arg.required) opt->required();
    return opt;
  }

  CLI::App app_;
  std::vector<CLI::App*> subcommands_;
  std::vector<std::map<std::string_view, Given>> given_;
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

bool is_subcommand(std::string_view name) {
  for (const auto& sub : kSubcommands)
    if (sub.name == name) return true;
  return false;
}

// Kernel flags: everything after the first "--" of a kernel-compile line, taken off the line.
std::vector<std::string> split_kernel_flags(std::vector<std::string>& args) {
  std::vector<std::string> flags;
  if (args.empty() || args.front() != "kernel-compile") return flags;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") {
      flags.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      args.resize(i);
      break;
    }
  }
  return flags;
}

Arguments parse_checked(std::vector<std::string> args) {
  std::vector<std::string> kernel_flags = split_kernel_flags(args);
  CommandLine line;
  CLI::App& app = line.app();

  if (args.empty()) throw ParseExit{2, app.help(), false};
  const std::string& first = args.front();
  if (!first.starts_with("-") && !is_subcommand(first)) {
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

  const Subcommand* chosen = line.chosen();
  if (chosen == nullptr) usage_error("a subcommand is required");
  Parsed parsed(chosen->arguments, line.given(*chosen), line.usage(), std::move(kernel_flags));
  return {chosen->convert(parsed)};
}

}  // namespace

Arguments parse_arguments(int argc, char** argv) {
  auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed) return std::move(parsed).value();
  const ParseExit& exit = parsed.error();
  auto written = kiv_support::write_all(exit.to_stdout ? STDOUT_FILENO : STDERR_FILENO, exit.text);
  if (!written && exit.to_stdout) {
    // Help or version text that did not arrive is a failure, not a successful exit.
    const std::string report = "Error: " +
                               kiv_support::error_report(kiv_support::ContextError(
                                   "write to standard output", std::move(written).error())) +
                               "\n";
    (void)kiv_support::write_all(STDERR_FILENO, report);
    std::exit(1);
  }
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

}  // namespace kiv_veded
