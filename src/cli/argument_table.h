// The subcommand table: every subcommand's arguments, written once, and the conversion of its
// matched texts into the Command variant. The CLI11 binding (arguments.cpp) declares the parser
// from it; tools that describe the command line (the manual page, shell completions) read it
// too, so none of them can drift from what the parser accepts.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cli/arguments.h"
#include "support/enum_names.h"

namespace CLI {
class Option;
}

namespace kiv_veded {

// What a shell may offer for an argument's value, besides a closed list.
// NamedFile: a NAME=PATH value whose PATH is a file.
enum class Completion { None, File, Directory, Device, NamedFile };

// One argument of a subcommand: everything the help shows and the checks read, and the one-line
// description the manual page shows (--help shows none).
struct Argument {
  // Trailing: the words after a "--" separator (kernel-compile's flags); CLI11 never sees them,
  // and the same words before the separator are unknown options.
  enum class Form { Positional, Positionals, Option, Repeated, Flag, Trailing };
  Form form;
  // "SOURCE" for a positional, "-o,--output" for an option; the last name is its key.
  std::string_view names;
  // The value's name in the help and in usage errors; positionals use their name.
  std::string_view value_name = {};
  // Used when the argument is absent, and shown in the help.
  std::string_view default_value = {};
  bool required = false;
  // A closed list of values: the names of an enumeration's table (kiv_support::kNamesOf), in the
  // table's order.
  std::span<const std::string_view> allowed = {};
  // An environment variable that supplies the value when the option is absent.
  std::string_view environment = {};
  std::string_view about = {};
  Completion completion = Completion::None;

  std::string_view key() const { return names.substr(names.rfind(',') + 1); }
};

// The values of one argument as CLI11 matched them, before conversion.
struct Given {
  std::string text;
  std::vector<std::string> texts;
  bool flag = false;
  CLI::Option* option = nullptr;
};

// Thrown while a command line is converted; it becomes a usage error with status 2.
struct UsageFailure {
  std::string message;
};

[[noreturn]] void usage_error(const std::string& message);
[[noreturn]] void invalid_value(std::string_view value, std::string_view usage,
                                std::string_view reason);

// The matched arguments of the chosen subcommand, with the conversions and checks that read
// them; each check names the argument by its usage form.
class Parsed {
 public:
  Parsed(std::span<const Argument> arguments, std::map<std::string_view, Given>& given,
         const std::map<std::string, std::string>& usage, std::vector<std::string> trailing)
      : arguments_(arguments), given_(given), usage_(usage), trailing_(std::move(trailing)) {}

  const std::string& text(std::string_view key) const { return at(key).text; }
  const std::vector<std::string>& texts(std::string_view key) const { return at(key).texts; }
  bool flag(std::string_view key) const { return at(key).flag; }
  // Given on the line or by its environment variable; defined with the binding, which knows
  // CLI11's options.
  bool present(std::string_view key) const;
  const std::vector<std::string>& trailing() const { return trailing_; }

  std::string usage(std::string_view key) const;

  uint32_t decimal_u32(std::string_view key, const std::string& value) const;
  uint64_t decimal_u64(std::string_view key, const std::string& value) const;

  // The value that the option's text names in `table`, a table of kiv_support::EnumName rows
  // whose names are the option's closed list (kNamesOf<table>).
  template <const auto& table>
  auto choice(std::string_view key) const {
    return table[choice_index(key, kiv_support::kNamesOf<table>)].value;
  }

  template <const auto& table>
  auto optional_choice(std::string_view key) const
      -> std::optional<std::remove_cvref_t<decltype(table[0].value)>> {
    if (!present(key)) return std::nullopt;
    return choice<table>(key);
  }

 private:
  const Given& at(std::string_view key) const { return given_.at(key); }
  const Argument& argument(std::string_view key) const;
  // The index of the option's text in its closed list, which must be `names`.
  size_t choice_index(std::string_view key, std::span<const std::string_view> names) const;

  std::span<const Argument> arguments_;
  std::map<std::string_view, Given>& given_;
  const std::map<std::string, std::string>& usage_;
  std::vector<std::string> trailing_;
};

struct Subcommand {
  std::string_view name;
  std::span<const Argument> arguments;
  Command (*convert)(const Parsed&);
  // One line for the manual page and shell completions.
  std::string_view about = {};
  // Shown after the options in --help and in the manual; empty for most subcommands.
  std::string_view footer = {};

  // The Trailing argument, if the subcommand takes one.
  const Argument* trailing() const {
    for (const Argument& a : arguments)
      if (a.form == Argument::Form::Trailing) return &a;
    return nullptr;
  }
};

// Every subcommand, in the order of the help.
std::span<const Subcommand> subcommands();

}  // namespace kiv_veded
