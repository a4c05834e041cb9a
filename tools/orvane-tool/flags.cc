// Parsing of string flags in exit-on-error mode.
#include "tools/orvane-tool/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "tembra/errors/fatal.h"
#include "tools/orvane-tool/console.h"

namespace orvane {

// Keeps string flags in a map sorted by name and fills them from an argument list. Callers define
// flags with String() first and hold the pointers it returns; TryParse() then looks up each name
// in the map, writes values to that storage and leaves the remaining arguments in rest_. Parse()
// wraps it, turning errors and help requests into output and a process exit.
FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::string* FlagSet::String(const std::string& name, std::string defaultValue, std::string usage) {
  tembra::errors::Assert(!name.empty() && name[0] != '-' && name[0] != '=', "bad flag name {}",
                         quote(name));
  tembra::errors::Assert(!flags_.contains(name), "flag redefined: {}", name);
  Flag flag{std::move(usage), defaultValue, std::make_unique<std::string>(defaultValue)};
  // Taken before the move into the map: moving the unique_ptr hands over ownership but leaves the
  // string at the same heap address, so the caller's pointer stays good.
  std::string* storage = flag.value.get();
  flags_.emplace(name, std::move(flag));
  return storage;
}

FlagSet::Result FlagSet::TryParse(const std::vector<std::string>& args, std::string* message) {
  auto fail = [&](std::string text) {
    if (message != nullptr) *message = std::move(text);
    return Result::kError;
  };
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags.
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Cuts at the first "=" only: "-set=a=b:c" gives the name "set" and the value "a=b:c".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup missed, so a defined flag called help or h takes a value like
      // the rest.
      if (name == "help" || name == "h") return Result::kHelp;
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue && i < args.size()) {
      value = args[i];
      ++i;
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    *it->second.value = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  std::string message;
  switch (TryParse(args, &message)) {
    case Result::kOk:
      return;
    case Result::kHelp:
      writeStderr(Usage());
      std::exit(0);
    case Result::kError:
      writeStderr(message + "\n" + Usage());
      std::exit(2);
  }
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    out += fmt::format("  -{} string\n    \t{}", name, flag.usage);
    // Prints the default saved at definition, not the current value, so values stored before a
    // parse error do not show in the listing.
    if (!flag.defaultValue.empty()) out += fmt::format(" (default {})", quote(flag.defaultValue));
    out += "\n";
  }
  return out;
}

std::string quote(std::string_view text) { return tembra::errors::Quote(text); }

}  // namespace orvane
