// Console log lines and fatal lines on standard error.
#include "tools/orvane-tool/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace orvane {

namespace {

// Writes all of `text` to file descriptor 2; a single write(2) unless the
// kernel accepts less, in which case the rest follows.
void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report to.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string formatLine(std::string_view message) {
  std::string line = logTimestamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

std::string logTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void logLine(std::string_view message) { writeAll(formatLine(message)); }

void fatalLine(std::string_view message) {
  writeAll(formatLine(message));
  std::exit(1);
}

void writeStderr(std::string_view text) { writeAll(text); }

}  // namespace orvane
