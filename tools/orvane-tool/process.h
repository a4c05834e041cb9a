// Running external programs: an argument vector without a shell, standard
// input from the null device or a given file, output captured, discarded,
// written to a given file or shared with the tool, a time bound on every run,
// and the search of the PATH directories.
#pragma once

#include <chrono>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/errors/errors.h"
#include "tools/orvane-tool/test_hooks.h"

namespace orvane {

// Where a child's standard output or standard error goes.
enum class Output {
  kDiscard,  // the null device
  kCapture,  // collected and returned by runProgram (standard output only)
  kInherit,  // the tool's own descriptor, so the child's lines reach the terminal
  kFile,     // the descriptor Command::stdoutFile (standard output only)
};

// The bound of a command that names none.
inline constexpr std::chrono::milliseconds kDefaultCommandTimeout = std::chrono::minutes(10);

// How long a program may take to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kDefaultKillGrace = std::chrono::seconds(5);


// The most a captured standard output may hold by default.
inline constexpr size_t kDefaultMaxOutput = 1 << 20;

// A user and group to run a program as.
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// One run of an external program.
struct Command {
  // The program: a bare name is searched on PATH (see lookPath); a name that
  // contains "/" is used as it stands.
  std::string program;
  // The arguments after the program name (argv[1] onward; argv[0] is `program`).
  std::vector<std::string> args = {};
  Output stdoutMode = Output::kDiscard;
  // kCapture and kFile are not offered for standard error; they are treated
  // as kDiscard.
  Output stderrMode = Output::kDiscard;
  // With stdoutMode kFile, the open descriptor the program's standard output
  // is written to; the caller keeps it open until runProgram returns.
  int stdoutFile = -1;
  // The open descriptor the program reads as its standard input (from the
  // descriptor's current offset), or -1 for the null device.
  int stdinFile = -1;
  // The longest the program may run (see runProgram); in the test build
  // shortened by kTestTimeoutVariable (test_hooks.h).
  std::chrono::milliseconds timeout = kDefaultCommandTimeout;
  // Time between SIGTERM and SIGKILL when the program is ended early.
  std::chrono::milliseconds killGrace = kDefaultKillGrace;
  // With stdoutMode kCapture, the most that is read: a program that writes
  // more is ended and the run fails ("output larger than N bytes").
  size_t maxOutput = kDefaultMaxOutput;
  // The largest file the program may write (RLIMIT_FSIZE), also through a
  // descriptor it was given (stdoutFile): past it a write fails and the
  // program gets SIGXFSZ. Nothing: no limit of the tool's.
  std::optional<uint64_t> maxFileSize = std::nullopt;
  // The program runs as this user and group, without supplementary groups
  // (set before exec, for good); nothing: as the tool.
  std::optional<RunAs> runAs = std::nullopt;
  // An open directory that is the program's working directory, or -1 for
  // the tool's own.
  int workDir = -1;
};

// Thrown by runProgram when the tool itself received one of the signals that
// end it (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1) while the program ran, once the program has been ended and reaped. The front end's
// main catches it and calls endBySignal, so that the tool ends as that signal
// would have ended it, after the destructors on the way (temporary files,
// descriptors) have run. It is not a std::exception: nothing but main catches it.
class InterruptedBySignal {
 public:
  explicit InterruptedBySignal(int sig) : signal_(sig) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

// Ends the process as `sig` ends it by default (the signal's default action
// restored, the signal unblocked and raised); exit status 128 + sig if that
// does not end it.
[[noreturn]] void endBySignal(int sig);

// Searches the directories of the PATH environment variable, in order, for an
// executable regular file called `name` and returns the path of the first
// match (directory + "/" + name, cleaned lexically: "/usr/bin/" and
// "/usr/./bin" give "/usr/bin/NAME"). An unset or empty PATH names no directory;
// an empty entry stands for the current directory. A `name` containing "/" is
// checked as it stands, without a search.
//
// Errors:
//   - no match: `exec: "<name>": executable file not found in $PATH`;
//   - the first match lies in a relative directory (an empty entry, "." or
//     any entry not starting with "/"): `exec: "<name>": found in relative
//     $PATH directory, not used`. A program is never taken from a directory
//     that depends on the working directory, even when a later entry holds one.
[[nodiscard]] std::expected<std::string, tembra::errors::Error> lookPath(std::string_view name);

// Starts `cmd` (no shell: the argument vector is passed as it stands), with
// the null device (or stdinFile) as standard input and the tool's environment
// and working directory (or workDir), and waits for it to end, at most for
// its bound. The program dies with the tool: it gets SIGKILL when the tool
// ends, however it ends (PR_SET_PDEATHSIG; the kernel clears it when the
// program is set-user-ID, like sudo).
//
// Ending a program early: when the bound passes, when it writes more than
// maxOutput, or when the tool receives SIGTERM, SIGINT, SIGHUP, SIGQUIT or
// SIGUSR1 (those the tool does not ignore), the program gets SIGTERM
// and, if it is still running killGrace later (or at a second such signal),
// SIGKILL; runProgram always waits until it is reaped. After a bound, the run
// fails as below; after a signal to the tool, runProgram throws
// InterruptedBySignal. Only the program itself is signalled, not programs it
// started: it keeps the tool's process group, so that it may still prompt on
// the terminal. While it runs, the calling thread blocks those signals and
// SIGCHLD (the front end has no other thread that could take them).
//
// Returns the captured standard output (empty unless stdoutMode is kCapture)
// when the program exits with status 0. Errors, whose messages are the
// failure texts the commands show:
//   - the program is not found: the lookPath error;
//   - it cannot be started (or set up: working directory, user, limit):
//     "starting <path>: <system error text>";
//   - it wrote more than maxOutput: "output larger than N bytes";
//   - it exits with status N != 0: "exit status N";
//   - it is killed by a signal: "signal: <name>" (e.g. "signal: killed",
//     "signal: terminated"), with " (core dumped)" when a core was written;
//   - its bound passed: "timed out after <bound>" (see formatDuration).
[[nodiscard]] std::expected<std::string, tembra::errors::Error> runProgram(const Command& cmd);

// The text of a signal's name as the failure texts show it ("killed").
std::string signalName(int sig);

// A duration as the failure texts show it: "0s", "250ms", "1.5s", "10m0s",
// "1h0m0s" (hours, minutes and seconds with the milliseconds as a decimal
// fraction without trailing zeros; below one second, milliseconds).
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace orvane
