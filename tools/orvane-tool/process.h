// Running external programs: an argument vector without a shell, standard
// input from the null device, output captured, discarded or shared with the
// tool, and the search of the PATH directories.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/errors/errors.h"

namespace orvane {

// Where a child's standard output or standard error goes.
enum class Output {
  kDiscard,  // the null device
  kCapture,  // collected and returned by runProgram (standard output only)
  kInherit,  // the tool's own descriptor, so the child's lines reach the terminal
};

// One run of an external program.
struct Command {
  // The program: a bare name is searched on PATH (see lookPath); a name that
  // contains "/" is used as it stands.
  std::string program;
  // The arguments after the program name (argv[1] onward; argv[0] is `program`).
  std::vector<std::string> args = {};
  Output stdoutMode = Output::kDiscard;
  // kCapture is not offered for standard error; it is treated as kDiscard.
  Output stderrMode = Output::kDiscard;
};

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
// the null device as standard input and the tool's environment and working
// directory, and waits for it to end.
//
// Returns the captured standard output (empty unless stdoutMode is kCapture)
// when the program exits with status 0. Errors, whose messages are the
// failure texts the commands show:
//   - the program is not found: the lookPath error;
//   - it cannot be started: "starting <path>: <system error text>";
//   - it exits with status N != 0: "exit status N";
//   - it is killed by a signal: "signal: <name>" (e.g. "signal: killed",
//     "signal: terminated"), with " (core dumped)" when a core was written.
[[nodiscard]] std::expected<std::string, tembra::errors::Error> runProgram(const Command& cmd);

// The text of a signal's name as the failure texts show it ("killed").
std::string signalName(int sig);

}  // namespace orvane
