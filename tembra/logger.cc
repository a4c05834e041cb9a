// The engine's default logger and the discarding logger.
#include "tembra/logger.h"

#include <sys/time.h>

#include <cstdlib>
#include <ctime>

#include "tembra/internal/common/verify.h"

namespace tembra {

// Writes level-tagged log lines to a stdio stream, or nowhere when the stream is null, as in the
// shared discarding logger. DefaultLogger's methods format the message, Line puts the level before
// it, and LineLogger::Output adds prefix and local time and writes the finished line. The Fatal
// and Panic methods log first and then exit or raise, with or without a stream.
Logger* getDiscardLogger() {
  static DefaultLogger discard(nullptr, "", 0);
  return &discard;
}

void LineLogger::Output(std::string_view text) {
  if (out_ == nullptr) return;
  std::string line = prefix_;
  if (flags_ & (Ldate | Ltime | Lmicroseconds)) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    const std::time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &tm);
    if (flags_ & Ldate) {
      fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday);
    }
    // Lmicroseconds alone also prints the time of day; 42 microseconds appear as ".000042".
    if (flags_ & (Ltime | Lmicroseconds)) {
      fmt::format_to(std::back_inserter(line), "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
      if (flags_ & Lmicroseconds) fmt::format_to(std::back_inserter(line), ".{:06}", tv.tv_usec);
      line.push_back(' ');
    }
  }
  line.append(text);
  // A text that already ends in a newline gets no second one, and an empty line still gets its
  // own.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The line is built before locking; write and flush share the lock, so lines from several
  // threads do not mix.
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

DefaultLogger::DefaultLogger() : lines_(stderr, "", LineLogger::LstdFlags) {}

DefaultLogger::DefaultLogger(std::FILE* out, std::string prefix, int flags)
    : lines_(out, std::move(prefix), flags) {}

void DefaultLogger::Line(std::string_view level, std::string_view message) {
  if (lines_.Writer() == nullptr) return;
  lines_.Output(fmt::format("{}: {}", level, message));
}

void DefaultLogger::Debug(std::string_view message) {
  // Tested before any formatting, so a disabled Debugf skips the cost of vformat.
  if (debug_) Line("DEBUG", message);
}
void DefaultLogger::Debugf(fmt::string_view format, fmt::format_args args) {
  if (debug_) Line("DEBUG", fmt::vformat(format, args));
}
void DefaultLogger::Error(std::string_view message) { Line("ERROR", message); }
void DefaultLogger::Errorf(fmt::string_view format, fmt::format_args args) {
  Line("ERROR", fmt::vformat(format, args));
}
void DefaultLogger::Fatal(std::string_view message) {
  Line("FATAL", message);
  std::exit(1);
}
void DefaultLogger::Fatalf(fmt::string_view format, fmt::format_args args) {
  Line("FATAL", fmt::vformat(format, args));
  std::exit(1);
}
void DefaultLogger::Info(std::string_view message) { Line("INFO", message); }
void DefaultLogger::Infof(fmt::string_view format, fmt::format_args args) {
  Line("INFO", fmt::vformat(format, args));
}
void DefaultLogger::Panic(std::string_view message) {
  Line("PANIC", message);
  common::Panic(std::string(message));
}
void DefaultLogger::Panicf(fmt::string_view format, fmt::format_args args) {
  // Formatted once, since the log line and the panic carry the same text; it is moved only after
  // Line has used it.
  std::string message = fmt::vformat(format, args);
  Line("PANIC", message);
  common::Panic(std::move(message));
}
void DefaultLogger::Warning(std::string_view message) { Line("WARN", message); }
void DefaultLogger::Warningf(fmt::string_view format, fmt::format_args args) {
  Line("WARN", fmt::vformat(format, args));
}

}  // namespace tembra
