// Test helpers shared by the black-box tests of the tool programs: run a
// program with chosen arguments, environment, working directory, standard
// input and kind of standard error, collect what it wrote and how it ended;
// read and write small files. Test-only: linked into test programs, never
// into a shipped binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvane::testutil {

// What a finished run left.
struct RunResult {
  int exitCode = -1;      // the exit status, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed by runProgramForTest after the time limit
  std::string out;        // standard output
  std::string err;        // standard error
};

struct RunOptions {
  // Variables set (or replaced) in the child's environment on top of the
  // test's own; the value kUnset removes the variable.
  std::map<std::string, std::string> env = {};
  // The child's working directory; empty keeps the test's own.
  std::string cwd = {};
  // The child is killed when it has not ended within this time.
  std::chrono::milliseconds timeout{30000};
  // The file the child's standard input reads.
  std::string stdinPath = "/dev/null";
  // Standard error on a pseudo-terminal instead of a pipe (for programs that
  // write to a terminal what they keep from a pipe); collected the same way.
  bool stderrTerminal = false;
};

// The value that removes a variable from the child's environment.
inline constexpr const char* kUnset = "\x01unset";

// Runs `argv` (argv[0] is the program path, used as it stands and as the
// child's argv[0]) and waits for it to end, at most `options.timeout`. A child
// that cannot start (no such program, no working directory, no standard input
// file) ends with status 127 or 126; a failure to set up the pipes leaves
// exitCode -1 and the reason in `err`.
RunResult runProgramForTest(const std::vector<std::string>& argv, const RunOptions& options = {});

// Writes `content` to `path` (create or truncate) with permission `mode`.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// The whole content of the file at `path`, or empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace orvane::testutil
