// Completion scripts for bash, zsh and fish, written from the argument table: the subcommands,
// each one's options, the closed value lists, files or directories where an argument is a path,
// the path after NAME= of a NAME=PATH value, and for --device /dev/kiv0, sim: and any path (a
// device node may be anywhere). A long option's value completes in its own word and after
// "--option=" alike. Free text values offer nothing.
#include <fmt/format.h>

#include <string_view>

#include "cli/argument_table.h"
#include "tools/docs/command_docs.h"

namespace kiv_docs {

namespace {

using kiv_veded::Argument;
using kiv_veded::Completion;
using Form = Argument::Form;

// Offered for --device ahead of ordinary paths; the bash and fish scripts also add every file,
// because a device node may live anywhere.
constexpr std::string_view kDevices[] = {"/dev/kiv0", "sim:"};

// Only Option and Repeated arguments read a following value word; a Flag does not, and positionals
// have no names to match.
bool takes_value(const Argument& a) {
  return a.form == Form::Option || a.form == Form::Repeated;
}
bool is_positional(const Argument& a) {
  return a.form == Form::Positional || a.form == Form::Positionals;
}

// Each of "-o,--output" in turn.
template <class F>
void for_each_name(std::string_view names, F f) {
  // The bound is <= so that the text after the last comma is also visited: "-o,--output" calls f
  // with "-o" (comma at 2), then "--output" (no comma, end 11), and the loop stops once start
  // reaches 12. An empty names calls f once with "".
  for (size_t start = 0; start <= names.size();) {
    size_t comma = names.find(',', start);
    if (comma == std::string_view::npos) comma = names.size();
    f(names.substr(start, comma - start));
    start = comma + 1;
  }
}

// A text inside single quotes, for the three shells: bash and zsh close the quotes around an
// escaped quote, fish escapes it inside.
std::string posix_quoted(std::string_view in) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and reopens it, so "it's" becomes 'it'\''s'.
  for (char c : in) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string fish_quoted(std::string_view in) {
  std::string out = "'";
  for (char c : in) {
    // Inside fish single quotes only a quote and a backslash need a backslash before them.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Joins the values with single spaces, which is the form compgen -W, zsh's (a b c) list and fish's
// -a all split.
std::string words(std::span<const std::string_view> values) {
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ' ';
    out += v;
  }
  return out;
}

// The first positional that names a path decides what a free word completes to.
Completion positional_completion(const kiv_veded::Subcommand& sub) {
  // Only a Positional or Positionals argument with a completion counts, and later ones are
  // ignored, so a subcommand offers one kind of path for all its free words.
  for (const Argument& a : sub.arguments)
    if (is_positional(a) && a.completion != Completion::None) return a.completion;
  return Completion::None;
}

// ---- bash ----

// The COMPREPLY assignment for a value of this completion.
std::string bash_values(const Argument& a) {
  // A closed list of values takes precedence over the argument's completion kind.
  if (!a.allowed.empty()) return fmt::format("_kiv_cli_words {}", posix_quoted(words(a.allowed)));
  switch (a.completion) {
    case Completion::File:
      return "_kiv_cli_paths -f";
    case Completion::Directory:
      return "_kiv_cli_paths -d";
    case Completion::Device:
      return fmt::format("_kiv_cli_devices {}", posix_quoted(words(kDevices)));
    case Completion::NamedFile:  // only after NAME=, below
    case Completion::None:
      break;
  }
  // The no-op builtin keeps "{}; return 0" valid shell when there is nothing to offer, and the
  // early return stops the options from being offered as the value.
  return ":";  // free text: nothing to offer
}

std::string bash_case(const kiv_veded::Subcommand& sub) {
  std::string out = fmt::format("    {})\n", sub.name);
  // Every word after a "--" goes to the compiler, so once one appears before the cursor,
  // completion returns with nothing offered.
  if (sub.trailing() != nullptr) {
    out +=
        "      for ((i = 2; i < COMP_CWORD; i++)); do\n"
        "        [[ ${COMP_WORDS[i]} == -- ]] && return 0  # compiler flags follow\n"
        "      done\n";
  }
  std::string options;
  std::string value_cases;
  std::string named_cases;
  for (const Argument& a : sub.arguments) {
    // Positionals and the trailing argument add no names; only flags and valued options are
    // matched by the word starting with "-".
    if (a.form == Form::Flag || takes_value(a)) {
      std::string pattern;
      for_each_name(a.names, [&](std::string_view n) {
        options += n;
        options += ' ';
        if (!pattern.empty()) pattern += '|';
        pattern += n;
      });
      if (takes_value(a)) {
        // $option is the word before the cursor, or the word before "=" when bash has split
        // "--format=csv", so both spellings reach the same case.
        value_cases += fmt::format("        {}) {}; return 0 ;;\n", pattern, bash_values(a));
      }
      // A NamedFile value also gets an arm in value_cases, where bash_values gives ":", so
      // "--input sca" offers nothing and only the word after NAME= completes to files.
      if (takes_value(a) && a.completion == Completion::NamedFile) {
        named_cases += fmt::format("        {}) _kiv_cli_paths -f; return 0 ;;\n", pattern);
      }
    }
  }
  // Every subcommand accepts the help flags, which are not rows of the table.
  options += "-h --help";
  if (!value_cases.empty()) out += "      case $option in\n" + value_cases + "      esac\n";
  // NAME=PATH: bash splits the word at "=", so the option is two words before the path.
  if (!named_cases.empty()) {
    // $before holds the option two words back from the path, as in --input, scale, =, path; $named
    // is yes only when an "=" was split off.
    out += "      [[ $named == yes ]] && case $before in\n" + named_cases + "      esac\n";
  }
  // The script tests this string only when the current word starts with "-", after the value cases
  // have had their chance to return.
  out += fmt::format("      options={}\n", posix_quoted(options));
  switch (positional_completion(sub)) {
    case Completion::File:
      out += "      positional=-f\n";
      break;
    case Completion::Directory:
      out += "      positional=-d\n";
      break;
    case Completion::Device:
    case Completion::NamedFile:
    case Completion::None:
      break;
  }
  return out + "      ;;\n";
}

// ---- zsh ----

// A description inside _arguments' brackets.
std::string zsh_description(std::string_view in) {
  // A backslash keeps these characters from closing the bracketed description or splitting the
  // colon-separated fields of the entry.
  std::string out;
  for (char c : in) {
    if (c == '[' || c == ']' || c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// A closed list becomes zsh's parenthesised word list, such as "(csv json)".
std::string zsh_action(const Argument& a) {
  if (!a.allowed.empty()) {
    std::string choices = "(";
    choices += words(a.allowed);
    return choices += ')';
  }
  switch (a.completion) {
    case Completion::File:
      return "_files";
    case Completion::Directory:
      return "_files -/";
    case Completion::Device:
      return "_kiv_cli_devices";
    case Completion::NamedFile:
      // compset strips everything up to the last "=" from the word before _files runs, so only the
      // path part is completed.
      return "{compset -P \"*=\"; _files}";
    case Completion::None:
      break;
  }
  // A lone space tells _arguments to complete nothing while still showing the argument's
  // description.
  return " ";
}

// The _arguments entry of an argument, quoted for the shell; empty for none.
std::string zsh_entry(const Argument& a) {
  const std::string about = zsh_description(a.about);
  switch (a.form) {
    case Form::Positional:
      // A Positional becomes ":NAME:action" and a Positionals becomes the same with a leading "*",
      // which lets it fill every remaining word.
      return posix_quoted(fmt::format(":{}:{}", a.names, zsh_action(a)));
    case Form::Positionals:
      return posix_quoted(fmt::format("*:{}:{}", a.names, zsh_action(a)));
    case Form::Trailing:
      return {};
    case Form::Flag:
      return posix_quoted(fmt::format("{}[{}]", a.names, about));
    case Form::Option:
    case Form::Repeated:
      break;
  }
  // "[about]:VALUE:action" follows the option name; a name starting with "--" gets "=" after it,
  // so "--format" becomes "--format=[about]:FORMAT:action".
  const std::string value = fmt::format("[{}]:{}:{}", about, a.value_name, zsh_action(a));
  // A long name takes its value in the next word or after "=" in its own ("--format=csv").
  auto option_word = [](std::string_view name) {
    return std::string(name) + (name.starts_with("--") ? "=" : "");
  };
  if (a.form == Form::Repeated)
    return posix_quoted(fmt::format("*{}{}", option_word(a.names), value));
  if (a.names.find(',') == std::string_view::npos)
    return posix_quoted(option_word(a.names) + value);
  // -o and --output exclude each other: one entry per name.
  std::string exclusive;
  // For "-o,--output" this produces "(-o --output)-o[...]" and "(-o --output)--output=[...]", so
  // using either name hides both.
  for_each_name(a.names, [&](std::string_view n) {
    if (!exclusive.empty()) exclusive += ' ';
    exclusive += n;
  });
  std::string entries;
  for_each_name(a.names, [&](std::string_view n) {
    if (!entries.empty()) entries += ' ';
    entries += posix_quoted(fmt::format("({}){}{}", exclusive, option_word(n), value));
  });
  return entries;
}

// ---- fish ----

std::string fish_names(std::string_view names) {
  std::string out;
  for_each_name(names, [&](std::string_view n) {
    if (n.starts_with("--")) {
      out += fmt::format(" -l {}", n.substr(2));
    } else {
      out += fmt::format(" -s {}", n.substr(1));
    }
  });
  return out;
}

std::string fish_values(const Argument& a) {
  // -x marks an argument that needs a value and turns off file completion for it, leaving only the
  // listed words.
  if (!a.allowed.empty()) return " -x -a " + fish_quoted(words(a.allowed));
  switch (a.completion) {
    case Completion::File:
      return " -r -F";
    case Completion::Directory:
      return " -x -a '(__fish_complete_directories)'";
    case Completion::Device:
      // -r -F keeps file completion on, so the device words come along with every path.
      return " -r -F -a " + fish_quoted(words(kDevices));
    case Completion::NamedFile:
      return " -x -a '(__kiv_cli_named_path)'";
    case Completion::None:
      break;
  }
  // With no list and no path kind, the value is required but nothing is offered.
  return " -x";
}

}  // namespace

// Each subcommand's case arm only sets options and positional and may return early; the shared
// tail after esac then offers options for a word starting with "-", otherwise paths of the
// positional kind.
std::string bash_completion() {
  std::string subcommand_words;
  // The trailing space lets the top-level help and version words be appended directly.
  for (const auto& sub : kiv_veded::subcommands()) subcommand_words += std::string(sub.name) + " ";
  std::string cases;
  for (const auto& sub : kiv_veded::subcommands()) cases += bash_case(sub);
  // The script's own braces are doubled because fmt::format would read single ones as replacement
  // fields; the two remaining fields take the first-word list and the case arms.
  return fmt::format(
      R"(# bash completion for kiv-cli, written from its argument table by kiv-docs.

_kiv_cli_words() {{
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}}

_kiv_cli_paths() {{
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen "$1" -- "$cur")
}}

# The device words, then every path: a device node may be anywhere.
_kiv_cli_devices() {{
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <({{ compgen -W "$1" -- "$cur"; compgen -f -- "$cur"; }} | awk '!seen[$0]++')
}}

_kiv_cli() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD - 1]}}
  local options='' positional='' i option before='' named=no
  COMPREPLY=()
  # bash makes "=" a word of its own: "--format=c" is --format, =, c, and "NAME=PATH" after
  # --input is NAME, =, PATH. The option whose value is completed, and the word before it.
  option=$prev
  if [[ $cur == = ]]; then
    cur='' before=${{COMP_WORDS[COMP_CWORD - 2]}} named=yes
  elif [[ $prev == = ]] && ((COMP_CWORD >= 3)); then
    option=${{COMP_WORDS[COMP_CWORD - 2]}} before=${{COMP_WORDS[COMP_CWORD - 3]}} named=yes
  fi
  if ((COMP_CWORD == 1)); then
    _kiv_cli_words {}
    return 0
  fi
  case ${{COMP_WORDS[1]}} in
{}    *) return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    _kiv_cli_words "$options"
  elif [[ -n $positional ]]; then
    _kiv_cli_paths "$positional"
  fi
  return 0
}}

complete -F _kiv_cli kiv-cli
)",
      posix_quoted(subcommand_words + "-h --help -V --version"), cases);
}

// Each "name:about" pair goes into the subcommands array that _describe shows for the first word.
std::string zsh_completion() {
  std::string list;
  for (const auto& sub : kiv_veded::subcommands()) {
    list += "    " + posix_quoted(fmt::format("{}:{}", sub.name, sub.about)) + "\n";
  }
  std::string cases;
  for (const auto& sub : kiv_veded::subcommands()) {
    cases += fmt::format("        {})\n          _arguments -s -S \\\n", sub.name);
    cases += "            '(- *)'{-h,--help}'[Print help]' \\\n";
    for (const Argument& a : sub.arguments) {
      std::string entry = zsh_entry(a);
      if (!entry.empty()) cases += "            " + entry + " \\\n";
    }
    // Removes the " \" and newline ending the last entry; the help entry is always written first,
    // so there is always a line to trim.
    cases.resize(cases.size() - 3);  // the last line continues nothing
    cases += "\n          ;;\n";
  }
  return fmt::format(
      R"(#compdef kiv-cli
# zsh completion for kiv-cli, written from its argument table by kiv-docs.

# The device words, then every path: a device node may be anywhere.
_kiv_cli_devices() {{
  _alternative 'devices:device:(/dev/kiv0 sim\:)' 'files:device node:_files'
}}

_kiv-cli() {{
  local curcontext=$curcontext state line
  local -a subcommands
  subcommands=(
{}  )
  _arguments -C \
    '(- *)'{{-h,--help}}'[Print help]' \
    '(- *)'{{-V,--version}}'[Print version]' \
    '1:subcommand:->subcommand' \
    '*::argument:->argument'
  case $state in
    subcommand)
      _describe -t subcommands 'kiv-cli subcommand' subcommands
      ;;
    argument)
      curcontext=${{curcontext%:*:*}}:kiv-cli-$words[1]:
      case $words[1] in
{}      esac
      ;;
  esac
}}

_kiv-cli "$@"
)",
      list, cases);
}

// "complete -c kiv-cli -f" turns off file completion everywhere, so files appear only where a
// later rule adds -F or a path function. __kiv_cli_named_path splits the token at its last "=":
// for "scale=in" it keeps "scale" and prints "scale=" before each path completed from "in".
std::string fish_completion() {
  std::string out =
      "# fish completion for kiv-cli, written from its argument table by kiv-docs.\n"
      "complete -c kiv-cli -f\n"
      "# The path of a NAME=PATH value, offered with its NAME= in front.\n"
      "function __kiv_cli_named_path\n"
      "    set -l token (commandline -ct)\n"
      "    string match -q -- '*=*' $token; or return\n"
      "    set -l name (string replace -r '=[^=]*$' '' -- $token)\n"
      "    for path in (__fish_complete_path (string replace -r '^.*=' '' -- $token))\n"
      "        echo $name=$path\n"
      "    end\n"
      "end\n"
      "complete -c kiv-cli -n __fish_use_subcommand -s h -l help -d 'Print help'\n"
      "complete -c kiv-cli -n __fish_use_subcommand -s V -l version -d 'Print version'\n";
  for (const auto& sub : kiv_veded::subcommands()) {
    out += fmt::format("complete -c kiv-cli -n __fish_use_subcommand -a {} -d {}\n", sub.name,
                       fish_quoted(sub.about));
  }
  // Every rule for a subcommand carries the condition that its name has already been typed, so
  // options of one subcommand are never offered for another.
  for (const auto& sub : kiv_veded::subcommands()) {
    const std::string seen =
        fmt::format("complete -c kiv-cli -n '__fish_seen_subcommand_from {}'", sub.name);
    out += seen + " -s h -l help -d 'Print help'\n";
    switch (positional_completion(sub)) {
      case Completion::File:
        out += seen + " -F\n";
        break;
      case Completion::Directory:
        out += seen + " -a '(__fish_complete_directories)'\n";
        break;
      case Completion::Device:
      case Completion::NamedFile:
      case Completion::None:
        break;
    }
    for (const Argument& a : sub.arguments) {
      // Positionals and the trailing argument have no option names; the positional rule above
      // covers them.
      if (a.form != Form::Flag && !takes_value(a)) continue;
      out += seen + fish_names(a.names) + (takes_value(a) ? fish_values(a) : "") + " -d " +
             fish_quoted(a.about) + "\n";
    }
  }
  return out;
}

}  // namespace kiv_docs
