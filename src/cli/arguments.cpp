// The CLI11 binding: declares the parser from the subcommand table, runs it, and turns its
// outcome into Arguments or a ParseExit (help, version or a usage error). CLI11's own usage
// messages are reworded so that each names the argument by its usage form. The words after the
// first "--" of a subcommand that takes them (kernel-compile's flags) are split off before CLI11
// sees the line, so that the same words before it stay unknown options.
#include "cli/arguments.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <sstream>

#include "cli/argument_table.h"
#include "cli/exit_status.h"
#include "cli/suggestion.h"
#include "support/file.h"
#include "support/report.h"

namespace kiv_veded {

using kiv_support::err;
using kiv_support::Result;

std::string_view program_version() {
  return KIV_VERSION;
}

bool Parsed::present(std::string_view key) const {
  return at(key).option->count() > 0;
}

namespace {

constexpr std::string_view kVersion = "kiv-cli " KIV_VERSION;

using Form = Argument::Form;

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

// Usage forms by CLI11's option name ("--base" -> "--base <BASE>"), per subcommand: the same
// option name may take a different value in another subcommand.
using UsageForms = std::map<std::string, std::string>;

std::string usage_form(const UsageForms& usage, const std::string& name) {
  auto it = usage.find(name);
  return it == usage.end() ? name : it->second;
}

// The CLI11 application of the whole table, and each argument's usage form for messages.
class CommandLine {
 public:
  CommandLine() : app_("Low-level Vantric KIV tools", "kiv-cli") {
    app_.set_version_flag("-V,--version", std::string(kVersion));
    app_.require_subcommand(1);
    app_.set_help_flag("-h,--help");
    bound_.reserve(subcommands().size());  // Given values are bound by address
    for (const auto& sub : subcommands()) add(sub);
  }

  CLI::App& app() { return app_; }

  // The table entry of the subcommand CLI11 matched, if any.
  const Subcommand* chosen() const {
    for (size_t i = 0; i < bound_.size(); ++i)
      if (bound_[i].app->parsed()) return &subcommands()[i];
    return nullptr;
  }
  std::map<std::string_view, Given>& given(const Subcommand& sub) { return bound(sub).given; }
  const UsageForms& usage(const Subcommand& sub) { return bound(sub).usage; }

 private:
  // One subcommand's CLI11 application, the values it matched and its usage forms.
  struct Bound {
    CLI::App* app;
    std::map<std::string_view, Given> given;
    UsageForms usage;
  };

  Bound& bound(const Subcommand& sub) {
    return bound_[static_cast<size_t>(&sub - subcommands().data())];
  }

  void add(const Subcommand& subcommand) {
    CLI::App* sub = app_.add_subcommand(std::string(subcommand.name));
    sub->set_help_flag("-h,--help");
    if (!subcommand.footer.empty()) sub->footer(std::string(subcommand.footer));
    Bound& bound = bound_.emplace_back(Bound{sub, {}, {}});
    for (const Argument& arg : subcommand.arguments) {
      if (arg.form == Form::Trailing) continue;  // split off before CLI11 sees the line
      Given& g = bound.given[arg.key()];
      g.text = std::string(arg.default_value);
      g.option = add(sub, arg, g, bound.usage);
    }
  }

  static CLI::Option* add(CLI::App* sub, const Argument& arg, Given& g, UsageForms& usage) {
    const std::string names(arg.names);
    const std::string value_name(arg.value_name);
    switch (arg.form) {
      case Form::Positional:
      case Form::Positionals: {
        CLI::Option* opt = arg.form == Form::Positional ? sub->add_option(names, g.text)
                                                        : sub->add_option(names, g.texts);
        opt->required()->type_name("");
        usage[names] = fmt::format("<{}>{}", names, arg.form == Form::Positionals ? "..." : "");
        return opt;
      }
      case Form::Flag:
        return sub->add_flag(names, g.flag);
      case Form::Option:
      case Form::Repeated:
      case Form::Trailing:
        break;
    }
    CLI::Option* opt =
        arg.form == Form::Option
            ? sub->add_option(names, g.text)->type_name(value_name)
            : sub->add_option(names, g.texts)->type_name(value_name)->allow_extra_args(false);
    usage[opt->get_name()] = fmt::format("{} <{}>", opt->get_name(), value_name);
    if (!arg.default_value.empty()) opt->default_str(std::string(arg.default_value));
    if (!arg.allowed.empty()) opt->check(possible_values(arg.allowed));
    if (!arg.environment.empty()) opt->envname(std::string(arg.environment));
    if (arg.required) opt->required();
    return opt;
  }

  CLI::App app_;
  std::vector<Bound> bound_;
};

// Rewrites CLI11's wording so that each message names the argument by its usage form, with a
// tip when an unknown option is near a known one. `stray` is the words no argument took, in
// command-line order (CLI11's message lists them the other way round, split at spaces).
std::string describe(const CLI::ParseError& e, const UsageForms& usage, const Subcommand* sub,
                     const std::vector<std::string>& stray) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    const std::string suffix = " is required";
    if (what.size() > suffix.size() && what.ends_with(suffix)) {
      std::string arg = what.substr(0, what.size() - suffix.size());
      if (arg == "A subcommand") return "a subcommand is required";
      return fmt::format("the following required arguments were not provided:\n  {}",
                         usage_form(usage, arg));
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    size_t colon = what.find(':');
    if (colon != std::string::npos) {
      return fmt::format("a value is required for '{}' but none was supplied",
                         usage_form(usage, what.substr(0, colon)));
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    size_t colon = what.find(": ");
    if (colon != std::string::npos) {
      std::string extra = what.substr(colon + 2);
      extra.resize(std::min(extra.size(), extra.find(' ')));
      if (!stray.empty()) extra = stray.front();
      return fmt::format("unexpected argument '{}' found{}", extra, option_tip(extra, sub));
    }
  }
  return what;
}

const Subcommand* find_subcommand(std::string_view name) {
  for (const auto& sub : subcommands())
    if (sub.name == name) return &sub;
  return nullptr;
}

// The values after the first "--" of a subcommand that takes them (kernel-compile's flags),
// taken off the line.
std::vector<std::string> split_trailing(std::vector<std::string>& args) {
  std::vector<std::string> trailing;
  const Subcommand* sub = args.empty() ? nullptr : find_subcommand(args.front());
  if (sub == nullptr || sub->trailing() == nullptr) return trailing;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") {
      trailing.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      args.resize(i);
      break;
    }
  }
  return trailing;
}

Arguments parse_checked(std::vector<std::string> args) {
  std::vector<std::string> trailing = split_trailing(args);
  CommandLine line;
  CLI::App& app = line.app();

  if (args.empty()) throw ParseExit{kExitUsage, app.help(), false};
  const std::string& first = args.front();
  const Subcommand* named = find_subcommand(first);
  if (!first.starts_with("-") && named == nullptr) {
    usage_error(fmt::format("unrecognized subcommand '{}'{}", first, subcommand_tip(first)));
  }
  if (first.starts_with("-") && first != "-h" && first != "--help" && first != "-V" &&
      first != "--version") {
    usage_error(fmt::format("unexpected argument '{}' found{}", first, option_tip(first, nullptr)));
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
    usage_error(describe(e, named != nullptr ? line.usage(*named) : UsageForms(), named,
                         app.remaining(true)));
  }

  const Subcommand* chosen = line.chosen();
  if (chosen == nullptr) usage_error("a subcommand is required");
  Parsed parsed(chosen->arguments, line.given(*chosen), line.usage(*chosen), std::move(trailing));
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
    std::exit(kExitFailure);
  }
  std::exit(exit.status);
}

Result<Arguments, ParseExit> parse_command_line(std::vector<std::string> args) {
  try {
    return parse_checked(std::move(args));
  } catch (const UsageFailure& failure) {
    return err(ParseExit{
        kExitUsage,
        fmt::format("error: {}\n\nFor more information, try '--help'.\n", failure.message), false});
  } catch (const ParseExit& exit) {
    return err(exit);
  }
}

}  // namespace kiv_veded
