// The db command: writes one key/value pair into a named top-level bucket of
// a database file, creating the file and the bucket when they are missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The command; `args` are the arguments after the word "db". Flags --db
// (the file) and --set ("bucket:key:value"), both required. Ends the process
// with a fatal line on every failure; returns after the "[OK]" line.
void runDB(const std::vector<std::string>& args);

// The three parts of a --set value.
struct SetSpec {
  std::string bucket;
  std::string key;
  std::string value;
};

// Splits a --set value at its first two ':' characters; everything after the
// second one is the value, colons included. Nothing when there are fewer than
// two ':'.
std::optional<SetSpec> splitSetValue(std::string_view set);

}  // namespace orvane
