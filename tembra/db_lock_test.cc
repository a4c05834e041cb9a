// Tests of the file lock between processes: a second process really holds
// the database open while this one tries to open it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/readers.h"
#include "tembra/testutil/tempdir.h"

namespace tembra {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `ms` for one byte on `fd`; returns it, or 0 on timeout or end.
char readByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

// A child process that opens the database and holds it until released (at
// most 20 seconds). `foreign`: it only takes the exclusive file lock, as a
// writer of another implementation would, with no table of readers.
class Holder {
 public:
  Holder(const std::string& path, bool readOnly, bool foreign = false) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char c = 'n';
      std::unique_ptr<DB> db;
      if (foreign) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) c = 'y';
      } else {
        Options o;
        o.ReadOnly = readOnly;
        auto opened = DB::Open(path, 0600, &o);
        if (opened) {
          c = 'y';
          db = std::move(*opened);
        }
      }
      (void)!::write(ready[1], &c, 1);
      (void)readByte(release[0], 20000);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
    opened_ = readByte(ready_, 10000) == 'y';
  }
  ~Holder() { release(); }

  bool opened() const { return opened_; }

  void release() {
    if (pid_ <= 0) return;
    (void)!::write(release_, "x", 1);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(ready_);
    ::close(release_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, release_ = -1;
  bool opened_ = false;
};

class DBLock : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(path, 0600, nullptr);
    ASSERT_TRUE(db) << db.error().Message();
  }
  std::expected<std::unique_ptr<DB>, errors::Error> open(bool readOnly,
                                                         std::chrono::nanoseconds timeout) {
    Options o;
    o.ReadOnly = readOnly;
    o.Timeout = timeout;
    return DB::Open(path, 0600, &o);
  }

  testutil::TempDir dir;
  const std::string path = dir.file("db");
};

TEST_F(DBLock, SecondWriterTimesOutAfterTheTimeout) {
  Holder other(path, false);
  ASSERT_TRUE(other.opened());
  const auto start = Clock::now();
  auto db = open(false, std::chrono::seconds(1));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), ErrTimeout);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  other.release();
  EXPECT_TRUE(open(false, std::chrono::seconds(1)));
}

TEST_F(DBLock, ReadOnlyOpensShareTheFile) {
  Holder other(path, true);
  ASSERT_TRUE(other.opened());
  auto db = open(true, std::chrono::seconds(1));
  ASSERT_TRUE(db) << db.error().Message();
  auto tx = (*db)->Begin(false);
  EXPECT_TRUE(tx);
  // A writer is kept out by the readers.
  auto writer = open(false, std::chrono::milliseconds(200));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), ErrTimeout);
}

// A writer of this engine lets read-only handles of other processes read
// beside it: they open at once, holding no file lock.
TEST_F(DBLock, ReadOnlyOpenBesideAWriterOfThisEngineReadsAtOnce) {
  Holder other(path, false);
  ASSERT_TRUE(other.opened());
  const auto start = Clock::now();
  auto db = open(true, std::chrono::seconds(5));
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(internals(*(*db)).beside());
  auto tx = (*db)->Begin(false);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_GE((*tx)->ID(), 1);
  EXPECT_NE(internals(*(*tx)).readerSlot(), -1);
  // A second writer still waits for the first one.
  auto writer = open(false, std::chrono::milliseconds(200));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), ErrTimeout);
}

// A writer of another implementation holds the file lock and publishes no
// table: a read-only open waits for it, or times out.
TEST_F(DBLock, ReadOnlyOpenBesideAWriterOfAnotherKindWaitsForIt) {
  Holder other(path, false, /*foreign=*/true);
  ASSERT_TRUE(other.opened());
  auto timed = open(true, std::chrono::milliseconds(300));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), ErrTimeout);
  auto waiting = std::async(std::launch::async, [&] { return open(true, {}); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  other.release();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto db = waiting.get();
  EXPECT_TRUE(db) << db.error().Message();
}

// Every read transaction beside a writer holds a slot of the lock file while
// it is open: with all of them held, admission fails with the table's error,
// and an ended transaction's slot serves the next one.
TEST_F(DBLock, ReadersBesideAWriterShareAFixedTableOfSlots) {
  auto writer = open(false, std::chrono::seconds(1));
  ASSERT_TRUE(writer) << writer.error().Message();
  auto beside = open(true, std::chrono::seconds(1));
  ASSERT_TRUE(beside) << beside.error().Message();
  ASSERT_TRUE(internals(*(*beside)).beside());
  std::vector<std::unique_ptr<Tx>> open;
  for (int i = 0; i < kReaderSlots; ++i) {
    auto tx = (*beside)->Begin(false);
    ASSERT_TRUE(tx) << i << ": " << tx.error().Message();
    open.push_back(std::move(*tx));
  }
  auto full = (*beside)->Begin(false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ErrReaderTableFull);
  EXPECT_EQ(full.error().Message(),
            "reader table full: all 512 slots of the lock file are held by readers");
  ASSERT_FALSE(open.back()->Rollback());
  open.pop_back();
  auto again = (*beside)->Begin(false);
  EXPECT_TRUE(again) << again.error().Message();
}

}  // namespace
}  // namespace tembra
