// The progress line of long work, shown on standard error only when it is a
// terminal: "WHAT: DONE/TOTAL UNIT (P%), RATE UNIT/s, Ns left", rewritten in
// place at least once a second by a task of its own, from the first moment.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tembra::cli {

class Progress {
 public:
  // `what` names the work, `unit` what is counted ("pages", "bytes", ...);
  // `total` is the amount expected, 0 when unknown (no percentage and no time
  // left then). Does nothing at all when standard error is not a terminal.
  Progress(std::string what, std::string unit, std::int64_t total);
  // Stops the task and ends the line with its last state.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The counter the work raises; read by the progress task.
  std::atomic<std::int64_t>& counter() { return *done_; }
  // The same counter, for work that may outlive this object's scope.
  const std::shared_ptr<std::atomic<std::int64_t>>& sharedCounter() const { return done_; }

  // The line for `done` of `total` after `seconds` (exposed for tests).
  static std::string Line(const std::string& what, const std::string& unit, std::int64_t done,
                          std::int64_t total, double seconds);

 private:
  void run();
  void show();

  std::string what_, unit_;
  std::int64_t total_;
  std::shared_ptr<std::atomic<std::int64_t>> done_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // Guarded by mu_.
  std::thread task_;
};

}  // namespace tembra::cli
