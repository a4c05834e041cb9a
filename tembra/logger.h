// The engine's logging interface, its line-writing implementation and the
// discarding logger that stands for "no logging".
//
// Format strings are {fmt} format strings: where a log text reads "%d", "%s",
// "%v" or "%w", the engine writes "{}" (an errors::Error prints its message).
// The plain forms (Debug, Info, ...) take a list of values and join their "{}"
// renderings, with a blank between two operands when neither is text.
//
// Cost rule: every formatting helper on Logger first compares `this` with
// getDiscardLogger() and returns at once when they are equal, so logging to
// the discarding logger formats nothing. Engine code that would do other work
// for a log line (gather values, arrange a completion line) makes the same one
// comparison itself. Fatal and Panic are the exception: they never return, so
// on the discarding logger too they end the process or raise the fatal error
// (writing nothing).
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tembra {

// The platform names filled into log lines that begin "[GOOS: %s, GOARCH: %s]".
inline constexpr std::string_view PlatformOS = "linux";
inline constexpr std::string_view PlatformArch = "amd64";

class Logger;

// The discarding logger: the same object on every call, never null.
Logger* getDiscardLogger();

// The engine's logging interface: twelve operations, in this order. The
// virtual forms take the message text (plain forms) or a {fmt} format string
// with its type-erased arguments (forms ending in f). The templates below are
// what engine code calls; they check formats at compile time.
// Implementations must be safe to call from several threads at once; an
// implementation that overrides the virtual forms adds `using Logger::Infof;`
// (and so on) so that the checked forms stay callable on the derived type.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::string_view message) = 0;
  virtual void Debugf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Error(std::string_view message) = 0;
  virtual void Errorf(fmt::string_view format, fmt::format_args args) = 0;
  // Writes the line, then ends the process with exit status 1.
  virtual void Fatal(std::string_view message) = 0;
  virtual void Fatalf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Infof(fmt::string_view format, fmt::format_args args) = 0;
  // Writes the line, then raises common::FatalError carrying the message.
  virtual void Panic(std::string_view message) = 0;
  virtual void Panicf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Warningf(fmt::string_view format, fmt::format_args args) = 0;

  // Compile-time-checked forms.
  // `Skippable`: the discarding logger may skip the call (false for the two
  // operations that do not return).
#define TEMBRA_LOGGER_FORMS(Plain, Formatted, Skippable)                                          \
  template <typename... Args>                                                                     \
  requires(sizeof...(Args) != 1 || !std::is_convertible_v<const Args&..., std::string_view>) void \
  Plain(const Args&... values) {                                                                  \
    if (Skippable && this == getDiscardLogger()) return;                                          \
    const std::string message = Join(values...);                                                  \
    Plain(std::string_view(message));                                                             \
  }                                                                                               \
  template <typename... Args>                                                                     \
  void Formatted(fmt::format_string<Args...> format, Args&&... args) {                            \
    if (Skippable && this == getDiscardLogger()) return;                                          \
    Formatted(fmt::string_view(format), fmt::format_args(fmt::make_format_args(args...)));        \
  }
  TEMBRA_LOGGER_FORMS(Debug, Debugf, true)
  TEMBRA_LOGGER_FORMS(Error, Errorf, true)
  TEMBRA_LOGGER_FORMS(Fatal, Fatalf, false)
  TEMBRA_LOGGER_FORMS(Info, Infof, true)
  TEMBRA_LOGGER_FORMS(Panic, Panicf, false)
  TEMBRA_LOGGER_FORMS(Warning, Warningf, true)
#undef TEMBRA_LOGGER_FORMS

 private:
  template <typename T>
  static constexpr bool IsText =
      std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>;

  // Joins values: a blank between two operands when neither is text.
  template <typename... Args>
  static std::string Join(const Args&... values) {
    std::string out;
    [[maybe_unused]] bool prevText = true;
    [[maybe_unused]] bool first = true;
    (
        [&] {
          constexpr bool text = IsText<Args>;
          if (!first && !text && !prevText) out.push_back(' ');
          fmt::format_to(std::back_inserter(out), "{}", values);
          prevText = text;
          first = false;
        }(),
        ...);
    return out;
  }
};

// A line logger in the manner of a standard library logger: writes each line
// with a prefix and an optional local time stamp to a stream, one line per
// call, serialised by a mutex. A null stream drops everything.
class LineLogger {
 public:
  // Flags: the local date "2009/01/23", the local time "01:23:23", and the
  // time with microseconds "01:23:23.123123".
  static constexpr int Ldate = 1;
  static constexpr int Ltime = 2;
  static constexpr int Lmicroseconds = 4;
  static constexpr int LstdFlags = Ldate | Ltime;

  LineLogger(std::FILE* out, std::string prefix, int flags)
      : out_(out), prefix_(std::move(prefix)), flags_(flags) {}

  // Writes prefix, time stamp, text and a newline when text has none.
  void Output(std::string_view text);

  std::FILE* Writer() const { return out_; }
  const std::string& Prefix() const { return prefix_; }
  int Flags() const { return flags_; }

 private:
  std::mutex mu_;
  std::FILE* out_;
  const std::string prefix_;
  const int flags_;
};

// The engine's Logger: writes "LEVEL: message" lines ("DEBUG", "INFO",
// "ERROR", "WARN", and "FATAL", "PANIC" for the two operations the engine does
// not use) through its line logger. Debug lines are written only when debug
// is enabled.
class DefaultLogger : public Logger {
 public:
  // Writes to standard error with the standard time stamp, debug off.
  DefaultLogger();
  // Writes to `out` (null: drops everything) with `prefix` and LineLogger
  // flags; debug off.
  DefaultLogger(std::FILE* out, std::string prefix, int flags);

  void EnableDebug() { debug_ = true; }
  bool DebugEnabled() const { return debug_; }

  using Logger::Debug;
  using Logger::Debugf;
  using Logger::Error;
  using Logger::Errorf;
  using Logger::Fatal;
  using Logger::Fatalf;
  using Logger::Info;
  using Logger::Infof;
  using Logger::Panic;
  using Logger::Panicf;
  using Logger::Warning;
  using Logger::Warningf;

  void Debug(std::string_view message) override;
  void Debugf(fmt::string_view format, fmt::format_args args) override;
  void Error(std::string_view message) override;
  void Errorf(fmt::string_view format, fmt::format_args args) override;
  [[noreturn]] void Fatal(std::string_view message) override;
  [[noreturn]] void Fatalf(fmt::string_view format, fmt::format_args args) override;
  void Info(std::string_view message) override;
  void Infof(fmt::string_view format, fmt::format_args args) override;
  [[noreturn]] void Panic(std::string_view message) override;
  [[noreturn]] void Panicf(fmt::string_view format, fmt::format_args args) override;
  void Warning(std::string_view message) override;
  void Warningf(fmt::string_view format, fmt::format_args args) override;

  LineLogger& Lines() { return lines_; }

 private:
  void Line(std::string_view level, std::string_view message);

  LineLogger lines_;
  bool debug_ = false;
};

}  // namespace tembra
