// Tests across real processes: readers of other processes beside a writer
// whose commits grow the file, killed at random points, and the release of
// the pages that a killed reader's snapshot held.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t seedFromEnv() {
  if (const char* s = std::getenv("TEMBRA_PROCESS_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// A running db_actor, its standard output on a pipe. Killed when destroyed.
class Actor {
 public:
  explicit Actor(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    std::vector<std::string> all{TEMBRA_DB_ACTOR};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Actor() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // The next line of its output (without the line feed), or "" after `wait`.
  std::string Line(std::chrono::milliseconds wait = 20s) {
    const auto until = Clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // SIGKILL, then the status; nothing when it has ended already.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  // Waits for its end; its exit status, or -1 when a signal ended it.
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buf_;
};

// The consistency check's findings in a fresh read-only handle.
std::vector<std::string> checkFindings(const std::string& path) {
  Options o;
  o.ReadOnly = true;
  o.Timeout = 20s;
  auto db = DB::Open(path, 0600, &o);
  if (!db) return {"open: " + db.error().Message()};
  std::vector<std::string> out;
  errors::Error err = (*db)->View([&](Tx& tx) -> errors::Error {
    for (const errors::Error& f : tx.Check()) out.push_back(f.Message());
    return {};
  });
  if (err) out.push_back("view: " + err.Message());
  return out;
}

// A writer process commits and grows the file while reader processes take
// snapshots and verify the invariant that every commit keeps, and run the
// consistency check on them. Readers, and the writer once, are killed at
// random points and started again. No reader ever sees a broken snapshot,
// and the file is consistent afterwards.
TEST(DBProcesses, ReadersBesideAGrowingWriterKilledAtRandom) {
  const std::uint64_t seed = seedFromEnv();
  std::printf("process test seed: %llu (TEMBRA_PROCESS_SEED)\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  testutil::TempDir dir;
  const std::string path = dir.file("db");

  constexpr int kReaders = 3;
  constexpr auto kRun = 6s;
  const auto until = Clock::now() + kRun;
  auto writer = std::make_unique<Actor>(std::vector<std::string>{"writer", path, "60000"});
  ASSERT_EQ(writer->Line(), "ready");
  std::vector<std::unique_ptr<Actor>> readers;
  auto startReader = [&] {
    return std::make_unique<Actor>(std::vector<std::string>{"reader", path, "60000"});
  };
  for (int i = 0; i < kReaders; ++i) readers.push_back(startReader());
  for (auto& r : readers) ASSERT_EQ(r->Line(), "ready");

  bool writerKilled = false;
  int kills = 0;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    if (!writerKilled && Clock::now() > until - kRun / 2) {
      writerKilled = true;
      writer->Kill();
      writer = std::make_unique<Actor>(std::vector<std::string>{"writer", path, "60000"});
      ASSERT_EQ(writer->Line(), "ready") << "the writer did not start again";
      continue;
    }
    auto& victim = readers[rng() % readers.size()];
    victim->Kill();
    ++kills;
    EXPECT_EQ(victim->Wait(), -1);
    victim = startReader();
    ASSERT_EQ(victim->Line(), "ready");
  }
  // A reader that found a broken snapshot has ended by itself with 3.
  for (auto& r : readers) {
    r->Kill();
    EXPECT_EQ(r->Wait(), -1) << "a reader ended by itself (3: it saw a broken snapshot)";
  }
  writer->Kill();
  EXPECT_EQ(writer->Wait(), -1) << "the writer ended by itself";
  EXPECT_GT(kills, 5);
  EXPECT_EQ(checkFindings(path), std::vector<std::string>{});
}

// A reader process that holds an old snapshot pins the pages the writer
// frees after it, so the file grows under a writer that rewrites the same
// pairs; once the reader is killed its slot no longer counts, the pages are
// released, and the file stops growing.
TEST(DBProcesses, KilledReaderNoLongerPinsPages) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  Options o;
  o.NoSync = true;
  auto opened = DB::Open(path, 0600, &o);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  auto rewrite = [&](int commits) {
    for (int c = 0; c < commits; ++c) {
      ASSERT_FALSE(db.Update([&](Tx& tx) -> errors::Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b) return b.error();
        for (int i = 0; i < 200; i += 7) {
          if (errors::Error e = (*b)->Put(fmt::format("k{:04}", i), fmt::format("{:0100}", c))) {
            return e;
          }
        }
        return {};
      }));
    }
  };
  auto hwm = [&] {
    auto tx = db.Begin(false);
    const std::int64_t size = tx ? (*tx)->Size() : -1;
    if (tx) (void)(*tx)->Rollback();
    return size;
  };
  rewrite(50);
  const std::int64_t settled = hwm();

  Actor holder({"hold", path});
  const std::string ready = holder.Line();
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  rewrite(200);
  const std::int64_t pinned = hwm();
  EXPECT_GT(pinned, settled + 100 * db.PageSize()) << "the old snapshot pinned nothing";

  holder.Kill();
  rewrite(20);
  const std::int64_t released = hwm();
  rewrite(200);
  EXPECT_EQ(hwm(), released) << "the file went on growing after the reader was killed";
  EXPECT_EQ(checkFindings(path), std::vector<std::string>{});
  ASSERT_FALSE(db.Close());
}

}  // namespace
}  // namespace tembra
