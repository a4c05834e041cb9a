// A Logger for tests that keeps every line as "LEVEL: message".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/logger.h"

namespace tembra::testutil {

// Captures log calls in memory so that a test can inspect them afterwards. The overrides hand a
// level tag and the text to add(), which appends one string to lines_; the readers work on that
// same vector under the same mutex, so threads may log while another one looks. Fatal and Panic
// are recorded like the rest and return to their caller.
class RecordingLogger : public Logger {
 public:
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

  void Debug(std::string_view m) override { add("DEBUG", m); }
  // Formatting runs before add() takes the lock, so a format error throws with nothing recorded.
  void Debugf(fmt::string_view f, fmt::format_args a) override { add("DEBUG", fmt::vformat(f, a)); }
  void Error(std::string_view m) override { add("ERROR", m); }
  void Errorf(fmt::string_view f, fmt::format_args a) override { add("ERROR", fmt::vformat(f, a)); }
  void Fatal(std::string_view m) override { add("FATAL", m); }
  void Fatalf(fmt::string_view f, fmt::format_args a) override { add("FATAL", fmt::vformat(f, a)); }
  void Info(std::string_view m) override { add("INFO", m); }
  void Infof(fmt::string_view f, fmt::format_args a) override { add("INFO", fmt::vformat(f, a)); }
  void Panic(std::string_view m) override { add("PANIC", m); }
  void Panicf(fmt::string_view f, fmt::format_args a) override { add("PANIC", fmt::vformat(f, a)); }
  // The stored tag is "WARN", so a search for "WARNING: " misses these lines.
  void Warning(std::string_view m) override { add("WARN", m); }
  void Warningf(fmt::string_view f, fmt::format_args a) override {
    add("WARN", fmt::vformat(f, a));
  }

  // Every line so far, in order.
  std::vector<std::string> Lines() const {
    // The copy is made under the lock and stays unchanged by later logging or Reset().
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // True when some line contains `text`.
  bool Has(std::string_view text) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_) {
      // The level prefix is searched too: "ERROR: disk" matches a line starting that way.
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Reset() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  void add(std::string_view level, std::string_view message) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::string(level) + ": " + std::string(message));
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tembra::testutil
