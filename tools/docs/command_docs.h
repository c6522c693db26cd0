// The manual page and the shell completions of kiv-cli, written from its argument table so that
// none of them can drift from what the parser accepts.
#pragma once

#include <string>

namespace kiv_docs {

// kiv-cli(1) in the man macros: a synopsis and the arguments of every subcommand, exit
// statuses, environment, files and examples.
std::string manual_page();

// Completion scripts: subcommands, each subcommand's options, closed value lists, files for path
// arguments, /dev/kiv0 and sim: for --device.
std::string bash_completion();
std::string zsh_completion();
std::string fish_completion();

}  // namespace kiv_docs
