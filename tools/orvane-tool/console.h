// The console log of the front end: time-stamped lines on standard error.
//
// Every line goes to standard error as one write(2) call, unbuffered, and
// starts with the local date and time "YYYY/MM/DD HH:MM:SS " (every field but
// the year two digits with a leading zero). A newline is appended when the
// message does not end with one. There is no other prefix: a severity, where a
// message has one, is part of the message text ("[INFO] ", "[WARN] ", "[OK] ").
//
// A fatal line is a log line followed by the end of the process with exit
// status 1. It ends the process at once: destructors of objects that are alive
// on the stack do not run (the operating system releases files and locks).
//
// Errors (tembra::errors::Error) format with "{}" as their message text, so a
// "%v" or "%w" of a message is written "{}".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// The time-stamp prefix for the current local time, "2024/03/05 07:04:09 ".
std::string logTimestamp();

// Writes `message` as one console line.
void logLine(std::string_view message);

// Writes `message` as one console line, then ends the process with status 1.
[[noreturn]] void fatalLine(std::string_view message);

// logf(format, args...): formats with {fmt} and writes one console line.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// fatalf(format, args...): formats with {fmt}, writes one console line, then
// ends the process with status 1.
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` to standard error as it stands (no time stamp), retrying short
// writes. Used for the flag errors and usage listings, which carry no prefix.
void writeStderr(std::string_view text);

}  // namespace orvane
