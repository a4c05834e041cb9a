// The db command.
#include "tools/orvane-tool/db_command.h"

#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/flags.h"

namespace orvane {

std::optional<SetSpec> splitSetValue(std::string_view set) {
  size_t first = set.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = set.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return SetSpec{std::string(set.substr(0, first)),
                 std::string(set.substr(first + 1, second - first - 1)),
                 std::string(set.substr(second + 1))};
}

void runDB(const std::vector<std::string>& args) {
  FlagSet flags("db");
  std::string* dbPath = flags.String("db", "", "Path to StovarDB file");
  std::string* set = flags.String("set", "", "bucket:key:json-value");
  flags.Parse(args);

  if (dbPath->empty() || set->empty()) fatalLine("--db and --set are required");
  std::optional<SetSpec> spec = splitSetValue(*set);
  if (!spec) fatalLine("Invalid --set format. Use bucket:key:json-value");

  fatalLine("Failed to open StovarDB: the database engine is not built yet");
}

}  // namespace orvane
