// Test helpers for black-box tests of the orvane-tool binary: run it with
// chosen arguments and options (the runner and the file helpers of
// tools/testutil/run_program.h), read its console lines, and keep files in a
// temporary directory (the engine tests' own). Shared by the tests of every
// command.
#pragma once

#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tembra/testutil/tempdir.h"
#include "tools/testutil/run_program.h"

namespace orvane::testutil {

// The path of the built binary.
inline const char* toolPath() { return ORVANE_TOOL_PATH; }

// The path of its test build, the one that reads the ORVANE_TEST_ settings
// of test_hooks.h.
inline const char* testToolPath() { return ORVANE_TEST_TOOL_PATH; }

// Runs the built orvane-tool with `args` after its path: the test build when
// `options.env` sets one of the ORVANE_TEST_ settings, else the shipped one.
inline RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  bool test = false;
  for (const auto& [name, value] : options.env) test = test || name.starts_with("ORVANE_TEST_");
  std::vector<std::string> argv{test ? testToolPath() : toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgramForTest(argv, options);
}

// Splits console output into its lines, each without its newline. A line that
// starts with the console time stamp "YYYY/MM/DD HH:MM:SS " loses it; a line
// without one is kept whole, so a missing stamp shows up in comparisons.
inline std::vector<std::string> logMessages(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, stamp)) line = m.suffix();
    lines.push_back(line);
  }
  return lines;
}

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope; `dir / "name"` is the path of a file in it.
class TempDir : public ::tembra::testutil::TempDir {
 public:
  std::string operator/(const std::string& name) const { return file(name); }
};

inline bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The permission bits (with set-id and sticky bits) of the file at `path`, or 0
// when it cannot be examined.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace orvane::testutil
