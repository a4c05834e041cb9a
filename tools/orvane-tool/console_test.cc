// Tests of the console log: the line format and the fatal line's exit status.
#include "tools/orvane-tool/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

// Sends standard error to a file while alive and gives its content back.
class CapturedStderr {
 public:
  // Standard error is duplicated before dup2 replaces it, so descriptor 2 can be pointed back at
  // its old target later.
  CapturedStderr() : path_(dir_ / "stderr") {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string take() {
    // Restoring first sends later test output to the real standard error. The file needs no flush,
    // because the console code uses write(2) directly.
    restore();
    return testutil::readFile(path_);
  }

 private:
  void restore() {
    // The -1 mark makes a second call do nothing, so the destructor is harmless after take().
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // Must stay declared before path_, whose initialiser uses it.
  testutil::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST(Console, TimestampIsLocalTimeInTheFixedLayout) {
  std::time_t before = std::time(nullptr);
  std::string stamp = logTimestamp();
  std::time_t after = std::time(nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stamp, m,
                               std::regex(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )")))
      << stamp;
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so "2024/03" becomes 124 and 2.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  std::time_t parsed = std::mktime(&tm);  // interprets the fields as local time
  EXPECT_GE(parsed, before - 1);
  EXPECT_LE(parsed, after + 1);
}

TEST(Console, LinesGetTheStampAndExactlyOneNewline) {
  CapturedStderr err;
  logLine("[INFO] first");
  logLine("second\n");
  logf("{} {}", "third", 3);
  logLine("");
  // An inner newline starts no new stamp: one call, one stamp, two lines of text.
  logLine("two\nlines");
  std::string text = err.take();
  EXPECT_EQ(testutil::logMessages(text),
            (std::vector<std::string>{"[INFO] first", "second", "third 3", "", "two", "lines"}));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)")))
      << "an empty message is a stamp and a newline: " << text;
}

TEST(ConsoleDeathTest, FatalLineWritesTheLineAndExitsWithOne) {
  // The statement runs in a child process, since fatalf ends the process that calls it.
  EXPECT_EXIT(fatalf("Failed to {}: {}", "go", "why"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to go: why\n$");
}

}  // namespace
}  // namespace orvane
