// The progress line (see progress.h).
#include "tools/tembra/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tembra::cli {
namespace {

// 1234567 -> "1.2M"; below 10000 the number itself.
std::string human(double n) {
  static constexpr const char* kSuffix[] = {"", "k", "M", "G", "T", "P"};
  if (n < 10000) return fmt::format("{:.0f}", n);
  int i = 0;
  // The bound of 5 keeps `i` within the six suffixes. For example, 12345 is divided once and gives
  // "12.3k".
  while (n >= 1000 && i < 5) {
    n /= 1000;
    ++i;
  }
  return fmt::format("{:.1f}{}", n, kSuffix[i]);
}

}  // namespace

// For 500 of 2000 bytes after 2 seconds this gives 25%, 250 bytes/s and 1500 / 250 = 6s left. A
// count past the total shows 100% and 0s left.
std::string Progress::Line(const std::string& what, const std::string& unit, std::int64_t done,
                           std::int64_t total, double seconds) {
  std::string line = fmt::format("{}: {}", what, done);
  if (total > 0) line += fmt::format("/{}", total);
  line += " " + unit;
  if (total > 0) {
    line += fmt::format(" ({}%)", done >= total ? 100 : done * 100 / total);
  }
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  line += fmt::format(", {} {}/s", human(rate), unit);
  if (total > 0 && rate > 0) {
    double left = static_cast<double>(total > done ? total - done : 0) / rate;
    line += fmt::format(", {:.0f}s left", left);
  }
  return line;
}

Progress::Progress(std::string what, std::string unit, std::int64_t total)
    : what_(std::move(what)), unit_(std::move(unit)), total_(total),
      start_(std::chrono::steady_clock::now()) {
  // Without a terminal no thread starts, so `task_` stays unjoinable and the destructor returns at
  // once.
  if (::isatty(STDERR_FILENO) != 1) return;
  task_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!task_.joinable()) return;
  {
    // Changed under the mutex so that the task cannot miss it between testing `stop_` and going to
    // sleep; the wait then ends early instead of lasting its full 500 ms.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  task_.join();
  // After the join this thread alone writes the line, so the final count is shown even for work
  // shorter than one interval.
  show();
  std::fputc('\n', stderr);
}

void Progress::show() {
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Back to the start of the line, the new text, the rest of the old one erased.
  fmt::print(stderr, "\r{}\x1b[K",
             Line(what_, unit_, done_->load(std::memory_order_relaxed), total_, seconds));
  std::fflush(stderr);
}

void Progress::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    show();
    cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; });
  }
}

}  // namespace tembra::cli
