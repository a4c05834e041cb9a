// Tests of the default logger's lines, the discarding logger and the cost rule.
#include "tembra/logger.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tembra/errors/errors.h"
#include "tembra/internal/common/verify.h"

namespace {

// A value that records whether it was ever formatted.
struct Probe {
  // The flag belongs to the test and must outlive the Probe. Being a pointer, it can be set
  // through the const Probe that format receives.
  bool* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  // Parsing of the "{}" specification is inherited from the string_view formatter; only the output
  // step is replaced, so the flag is set just when a value is really rendered.
  auto format(const Probe& p, fmt::format_context& ctx) const {
    *p.formatted = true;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace tembra {
namespace {

// An in-memory stream that collects what a logger writes.
class Capture {
 public:
  Capture() : file_(::open_memstream(&buf_, &size_)) {}
  ~Capture() {
    // The stream must be closed before the buffer is freed, since closing still flushes into it.
    // The buffer is allocated by open_memstream and is the caller's to free.
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    // open_memstream brings buf_ and size_ up to date only on a flush or close, so reading them
    // without this could miss lines.
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  // Declared after buf_ and size_ so that their initialisers run before open_memstream is given
  // their addresses.
  std::FILE* file_;
};

TEST(DefaultLoggerTest, LevelLines) {
  struct Case {
    bool debug;
    std::string want;
  };
  const Case cases[] = {
      {false, "INFO: opened 3 pages\nWARN: copy: short\nERROR: failed: timeout\n"},
      {true,
       "DEBUG: tx 7\nINFO: opened 3 pages\nWARN: copy: short\nERROR: failed: timeout\n"
       "DEBUG: plain\n"},
  };
  for (const Case& c : cases) {
    Capture out;
    DefaultLogger impl(out.file(), "", 0);
    if (c.debug) impl.EnableDebug();
    Logger* log = &impl;
    log->Debugf("tx {}", 7);
    log->Infof("opened {} pages", 3);
    log->Warningf("copy: {}", "short");
    log->Errorf("failed: {}", errors::ErrTimeout);
    log->Debug("plain");
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST(DefaultLoggerTest, PlainFormsJoinValues) {
  Capture out;
  DefaultLogger log(out.file(), "", 0);
  log.EnableDebug();
  // A blank goes only between 1 and 2, the one neighbouring pair without text, which gives "a1
  // 2b3".
  log.Info("a", 1, 2, "b", 3);
  log.Warning(std::string("text"));
  log.Error(errors::ErrTxClosed);
  // With no values the joined message is empty, yet the line is still written as "DEBUG: " and a
  // newline.
  log.Debug();
  EXPECT_EQ(out.Text(), "INFO: a1 2b3\nWARN: text\nERROR: tx closed\nDEBUG: \n");
}

TEST(DefaultLoggerTest, PrefixAndTimeStamp) {
  struct Case {
    int flags;
    std::string pattern;
  };
  const Case cases[] = {
      {LineLogger::LstdFlags, "p> 9999/99/99 99:99:99 INFO: m\n"},
      {LineLogger::Ltime | LineLogger::Lmicroseconds, "p> 99:99:99.999999 INFO: m\n"},
      {0, "p> INFO: m\n"},
  };
  for (const Case& c : cases) {
    Capture out;
    DefaultLogger log(out.file(), "p> ", c.flags);
    log.Infof("m");
    // Every digit of the line stands as '9' in the pattern.
    std::string shape = out.Text();
    // A date such as 2009/01/23 becomes 9999/99/99, so the comparison checks the layout and not
    // the clock.
    for (char& ch : shape) ch = (ch >= '0' && ch <= '9') ? '9' : ch;
    EXPECT_EQ(shape, c.pattern) << out.Text();
  }
}

TEST(DefaultLoggerTest, PanicWritesThenRaises) {
  Capture out;
  DefaultLogger log(out.file(), "", 0);
  try {
    log.Panicf("boom {}", 3);
    FAIL() << "no panic";
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "boom 3");
  }
  EXPECT_EQ(out.Text(), "PANIC: boom 3\n");
}

TEST(DefaultLoggerDeathTest, FatalWritesThenExits) {
  // The statement runs in a child process, so the exit does not end the test run. The pattern is
  // searched for in the child's standard error, where the default logger writes, and may follow a
  // time stamp.
  EXPECT_EXIT(
      {
        DefaultLogger log;
        log.Fatalf("bye {}", 2);
      },
      testing::ExitedWithCode(1), "FATAL: bye 2");
}

TEST(DiscardLoggerTest, SameObjectAndNothingFormatted) {
  ASSERT_NE(getDiscardLogger(), nullptr);
  EXPECT_EQ(getDiscardLogger(), getDiscardLogger());

  bool formatted = false;
  Logger* discard = getDiscardLogger();
  discard->Errorf("x {}", Probe{&formatted});
  discard->Info("x", Probe{&formatted});
  discard->Infof("no values");
  discard->Debug("plain");
  EXPECT_FALSE(formatted);

  Capture out;
  DefaultLogger real(out.file(), "", 0);
  // The same probe through a writing logger sets the flag, which shows that the earlier false
  // result was meaningful.
  real.Errorf("x {}", Probe{&formatted});
  EXPECT_TRUE(formatted);
  EXPECT_EQ(out.Text(), "ERROR: x probe\n");
}

// Panic and Fatal never return, also on the discarding logger (which writes
// nothing); only the other operations are skipped there.
TEST(DiscardLoggerTest, PanicAndFatalStillDoNotReturn) {
  Logger* discard = getDiscardLogger();
  const std::function<void()> panics[] = {
      [&] { discard->Panicf("lost {}", 7); },
      [&] { discard->Panic("lost ", 7); },
  };
  for (const auto& call : panics) {
    try {
      call();
      // Records the failure without leaving the loop, so the other panic form is still tried.
      ADD_FAILURE() << "returned";
    } catch (const common::FatalError& e) {
      EXPECT_STREQ(e.what(), "lost 7");
    }
  }
  // The anchored empty pattern requires that the child wrote nothing to standard error before
  // exiting with status 1.
  EXPECT_EXIT(discard->Fatalf("bye {}", 1), testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace tembra
