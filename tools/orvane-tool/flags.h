// A set of string-valued command-line flags, parsed in exit-on-error mode.
//
// Syntax: a flag is "-name" or "--name", its value either joined by "="
// ("-name=value", which may give an empty value) or the next argument
// ("-name value", whatever that argument looks like). Parsing stops at the
// first argument that is not a flag ("", "-" or anything not starting with a
// dash) or after a lone "--"; what is left is returned by Args(). A flag given
// twice keeps its last value.
//
// Errors, each written as one line followed by the usage listing:
//   "flag provided but not defined: -NAME", "flag needs an argument: -NAME",
//   "bad flag syntax: ARG" (a name that is empty or starts with "-" or "=").
// "-h", "-help", "--h" and "--help" (unless defined as flags) ask for the
// usage listing alone.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class FlagSet {
 public:
  // The outcome of TryParse.
  enum class Result { kOk, kHelp, kError };

  // `name` is shown in the usage listing ("Usage of NAME:").
  explicit FlagSet(std::string name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a string flag and returns its value's storage, owned by the set and
  // valid as long as the set; it holds `defaultValue` until parsing sets it.
  // REQUIRES: `name` is not yet defined, not empty, and starts with neither
  // "-" nor "=".
  std::string* String(const std::string& name, std::string defaultValue, std::string usage);

  // Parses `args`. On a flag error writes the problem line and the usage
  // listing to standard error and ends the process with status 2; on a help
  // request writes the usage listing and ends it with status 0.
  void Parse(const std::vector<std::string>& args);

  // Parses `args` without writing or exiting. On kError, `*message` (when not
  // null) receives the problem line without its newline.
  Result TryParse(const std::vector<std::string>& args, std::string* message = nullptr);

  // The usage listing: "Usage of NAME:" and, per flag in ascending order of
  // name, "  -NAME string" and "    \tUSAGE" with " (default \"...\")" when the
  // default is not empty. Every line ends with a newline.
  std::string Usage() const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string usage;
    std::string defaultValue;
    std::unique_ptr<std::string> value;
  };

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Quotes `text` in double quotes with backslash escapes (the same "%q" routine
// as the engine's): \" \\ \a \b \f \n \r \t \v, other control bytes and bytes
// of invalid UTF-8 as \xNN, C1 controls as \u00NN; printable characters (UTF-8
// included) as they stand.
std::string quote(std::string_view text);

}  // namespace orvane
