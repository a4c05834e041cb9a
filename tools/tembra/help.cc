// The forms and examples of the subcommands (see help.h).
#include "tools/tembra/help.h"

#include <sstream>

namespace tembra::cli {
namespace {

// Holds the help text of the subcommands in one constant table, which the functions below list,
// search by name and format. The order of the entries is the order callers see, and a line feed
// inside the forms separates one form from the next. Entries live as long as the program, so spans
// and pointers to them stay valid.
constexpr SubcommandHelp kHelps[] = {
    {"info", "tembra info [--json] FILE", "tembra info --json app.db"},
    {"stats", "tembra stats [--json] FILE [BUCKET...]", "tembra stats app.db app config"},
    {"buckets", "tembra buckets [--json] FILE [BUCKET...]", "tembra buckets app.db app"},
    {"keys",
     "tembra keys [--values] [--json] [--prefix P] [--from A] [--to B] [--limit N] FILE BUCKET...",
     "tembra keys --values --prefix user: --limit 10 app.db app"},
    {"get", "tembra get [--hex] FILE BUCKET... KEY", "tembra get app.db app config greeting"},
    {"put",
     "tembra put [--create] FILE BUCKET... KEY VALUE\n"
     "tembra put [--create] --value-file PATH FILE BUCKET... KEY",
     "tembra put --create app.db app config greeting 'hello\\x0a'"},
    {"delete",
     "tembra delete FILE BUCKET... KEY\n"
     "tembra delete --bucket FILE BUCKET...",
     "tembra delete app.db app config greeting"},
    {"sequence",
     "tembra sequence FILE BUCKET...\n"
     "tembra sequence FILE BUCKET... --set N\n"
     "tembra sequence FILE BUCKET... --next",
     "tembra sequence app.db app --next"},
    {"check", "tembra check [--all] [--json] FILE", "tembra check app.db"},
    {"dump", "tembra dump [--prefix P] [--from A] [--to B] [--limit N] FILE [BUCKET...]",
     "tembra dump app.db app > app.txt"},
    {"load", "tembra load [--tx-max-size BYTES] FILE [INPUT]", "tembra load new.db app.txt"},
    {"copy", "tembra copy FILE DEST", "tembra copy app.db backup.db"},
    {"compact", "tembra compact [--tx-max-size BYTES] SRC DEST", "tembra compact app.db small.db"},
    {"salvage", "tembra salvage [--tx-max-size BYTES] SRC DEST", "tembra salvage app.db saved.db"},
    {"help", "tembra help [SUBCOMMAND]", "tembra help keys"},
};

}  // namespace

std::span<const SubcommandHelp> SubcommandHelps() { return kHelps; }

const SubcommandHelp* FindSubcommandHelp(std::string_view name) {
  // Compares whole names by content and case, so an abbreviation such as "seq" finds nothing.
  for (const SubcommandHelp& h : kHelps) {
    if (name == h.name) return &h;
  }
  return nullptr;
}

// Starts with a line feed to set the footer off from the text before it, and ends without one
// after the example.
std::string HelpFooter(const SubcommandHelp& h) {
  std::string out = "\nForms:\n";
  std::istringstream forms(h.forms);
  // Splitting at line feeds lets every form get its own indent: the two forms of "put" become two
  // indented lines. getline drops the line feed, so it is added back, and the last form needs none
  // in the table.
  for (std::string line; std::getline(forms, line);) out += "  " + line + "\n";
  out += "Example:\n  ";
  out += h.example;
  return out;
}

}  // namespace tembra::cli
