// What `tembra help SUBCOMMAND` and `tembra SUBCOMMAND --help` show beyond
// the options: each subcommand's forms and one example.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tembra::cli {

struct SubcommandHelp {
  const char* name;
  // The forms of the command line, one per line, each starting "tembra NAME".
  const char* forms;
  // One command line that works on a file of the README's example.
  const char* example;
};

// Every subcommand that has forms and an example, in the order of the help.
std::span<const SubcommandHelp> SubcommandHelps();

// The entry of `name`, or nullptr.
const SubcommandHelp* FindSubcommandHelp(std::string_view name);

// The text shown after a subcommand's options: "Forms:", the forms indented,
// "Example:" and the example indented.
std::string HelpFooter(const SubcommandHelp& h);

}  // namespace tembra::cli
