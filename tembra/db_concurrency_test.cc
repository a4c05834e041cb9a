// Tests of many read-only transactions beside a writer whose allocations
// remap the file, and of closing beside open transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/testutil/fault_file.h"
#include "tembra/testutil/tempdir.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testutil::FaultFS;
using testutil::Op;

std::string key(int i) { return fmt::format("k{:06}", i); }

TEST(DBConcurrency, ReadersSeeWholeCommitsWhileTheWriterRemaps) {
  testutil::TempDir dir;
  FaultFS fs;
  Options o;
  o.PageSize = 4096;
  o.OpenFile = fs.Opener();
  auto opened = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;

  constexpr int kRounds = 30;
  constexpr int kPerRound = 100;
  constexpr int kReaders = 6;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::atomic<bool> writerDone{false};

  auto writer = std::async(std::launch::async, [&]() -> std::string {
    for (int r = 0; r < kRounds; ++r) {
      errors::Error err = db.Update([&](Tx& tx) -> errors::Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b) return b.error();
        for (int i = r * kPerRound; i < (r + 1) * kPerRound; ++i) {
          if (errors::Error e =
                  (*b)->Put(key(i), std::string(200, static_cast<char>('a' + r % 26))))
            return e;
        }
        return (*b)->Put("count", std::to_string((r + 1) * kPerRound));
      });
      if (err) {
        writerDone = true;
        return err.Message();
      }
    }
    writerDone = true;
    return "";
  });

  // Each reader checks that a view holds exactly one whole commit, and that
  // the views it sees never go back in time.
  auto reader = [&](int id) -> std::string {
    std::int64_t lastTxid = 0;
    for (int iter = 0; !writerDone && std::chrono::steady_clock::now() < deadline; ++iter) {
      std::string problem;
      errors::Error err = db.View([&](Tx& tx) -> errors::Error {
        if (internals(tx).meta()->Validate()) problem = "invalid meta copy";
        if (tx.ID() < lastTxid) problem = fmt::format("txid went back {} -> {}", lastTxid, tx.ID());
        lastTxid = tx.ID();
        Bucket* b = tx.Bucket("b");
        if (b == nullptr) return {};
        auto count = b->Get("count");
        if (!count) {
          problem = "no count";
          return {};
        }
        const int n = std::stoi(std::string(*count));
        if (!b->Get(key(n - 1)) || b->Get(key(n))) problem = fmt::format("partial commit at {}", n);
        if ((iter + id) % 8 == 0) {
          int seen = 0;
          auto c = b->Cursor();
          for (auto kv = c.First(); kv; kv = c.Next()) ++seen;
          if (seen != n + 1) problem = fmt::format("walk saw {} of {}", seen, n + 1);
        }
        return {};
      });
      if (err) return err.Message();
      if (!problem.empty()) return problem;
    }
    return "";
  };
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(std::async(std::launch::async, reader, i));

  ASSERT_EQ(writer.wait_until(deadline + 10s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "");
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_until(deadline + 10s), std::future_status::ready);
    EXPECT_EQ(r.get(), "");
  }
  EXPECT_GE(fs.Count(Op::Mmap), 4);  // the writer did remap beside the readers
  EXPECT_EQ(db.Stats().OpenTxN, 0);
}

TEST(DBConcurrency, CloseWaitsForOpenTransactions) {
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable);
    testutil::TempDir dir;
    auto db = DB::Open(dir.file("db"), 0600, nullptr);
    ASSERT_TRUE(db);
    auto tx = (*db)->Begin(writable);
    ASSERT_TRUE(tx);
    auto closing = std::async(std::launch::async, [&] { return (*db)->Close(); });
    EXPECT_EQ(closing.wait_for(150ms), std::future_status::timeout);
    ASSERT_TRUE((*tx)->Rollback().ok());
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(closing.get().ok());
  }
}

// Begins a read-write transaction whose commit must grow the mapping of a
// file opened with the smallest one.
errors::Error commitRemappingWrite(DB& db) {
  return db.Update([](Tx& tx) -> errors::Error {
    auto b = tx.CreateBucketIfNotExists("big");
    if (!b) return b.error();
    return (*b)->Put("v", std::string(1 << 20, 'v'));
  });
}

// Without an address-space reservation (so every growth remaps): a thread
// holds reader R1 (and R0, begun earlier); a writer's remap waits for R1, and
// a third reader R2 waits behind the remap. The thread that holds R1
// can still sync and end R0; once it ends R1 everyone goes on.
TEST(DBConcurrency, SyncAndEndingAReaderDoNotWaitBehindARemap) {
  struct Case {
    const char* name;
    std::function<errors::Error(std::unique_ptr<Tx>& r0, DB& db)> call;
    bool endsR0;
  };
  const Case cases[] = {
      {"Sync", [](std::unique_ptr<Tx>&, DB& db) { return db.Sync(); }, false},
      {"R0 rolled back", [](std::unique_ptr<Tx>& r0, DB&) { return r0->Rollback(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Options o;
    o.PageSize = 4096;
    o.MmapReserve = -1;
    auto opened = DB::Open(dir.file("db"), 0600, &o);
    ASSERT_TRUE(opened) << opened.error().Message();
    DB& db = **opened;
    auto r0 = db.Begin(false);
    auto r1 = db.Begin(false);
    ASSERT_TRUE(r0 && r1);

    auto writer = std::async(std::launch::async, [&] { return commitRemappingWrite(db); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (internals(db).mmaplock().waitingWriters() == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(internals(db).mmaplock().waitingWriters(), 1) << "the writer's remap never waited";
    auto r2 = std::async(std::launch::async, [&] { return db.Begin(false); });
    // Time for R2 to reach its wait behind the remap.
    std::this_thread::sleep_for(50ms);

    auto done = std::async(std::launch::async, [&] { return c.call(*r0, db); });
    const bool returned = done.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the call waited behind the remap";
    // The end of R1 (and R0) lets the writer, then R2 (and a waiting call) go
    // on. Each ends on a thread of its own: a reader's end that waits behind
    // the remap must not keep the other from ending.
    auto endR1 = std::async(std::launch::async, [&] { return (*r1)->Rollback(); });
    auto endR0 = std::async(std::launch::async, [&]() -> errors::Error {
      return c.endsR0 ? errors::Error{} : (*r0)->Rollback();
    });
    ASSERT_EQ(endR1.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(endR0.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(endR1.get());
    EXPECT_FALSE(endR0.get());
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(writer.get());
    ASSERT_EQ(r2.wait_for(10s), std::future_status::ready);
    auto tx2 = r2.get();
    ASSERT_TRUE(tx2) << tx2.error().Message();
    ASSERT_FALSE((*tx2)->Rollback());
    ASSERT_FALSE(db.Close());
  }
}

// Without an address-space reservation: a thread that holds a reader and
// commits a write that must remap gets an error naming the cause, not a wait
// for itself; without the reader the same write commits.
TEST(DBConcurrency, WriterThreadHoldingAReaderIsRefusedTheRemap) {
  testutil::TempDir dir;
  Options o;
  o.PageSize = 4096;
  o.MmapReserve = -1;
  auto opened = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  std::unique_ptr<Tx> reader;
  std::mutex readerMu;
  auto attempt = std::async(std::launch::async, [&] {
    {
      auto r = db.Begin(false);
      if (!r) return r.error();
      std::lock_guard<std::mutex> g(readerMu);
      reader = std::move(*r);
    }
    return commitRemappingWrite(db);
  });
  if (attempt.wait_for(1s) != std::future_status::ready) {
    ADD_FAILURE() << "the commit waited for its own thread's reader";
    std::lock_guard<std::mutex> g(readerMu);
    if (reader) (void)reader->Rollback();
  }
  errors::Error err = attempt.get();
  EXPECT_TRUE(err.Is(ErrRemapWaitsForOwnReader)) << err.Message();
  EXPECT_EQ(err.Message(), "mmap allocate error: " + ErrRemapWaitsForOwnReader.Message());
  {
    std::lock_guard<std::mutex> g(readerMu);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Bucket("big"), nullptr);
    ASSERT_FALSE(reader->Rollback());
  }
  // Another thread's reader does not count; with none the write goes through.
  EXPECT_FALSE(commitRemappingWrite(db));
  ASSERT_FALSE(db.Close());
}

// With the mapping growing in place: a reader held open (on the writer's own
// thread, and on another) while the writer grows the file many times over.
// No commit waits for the readers, the mapping never moves, and the readers
// still read their snapshot afterwards.
TEST(DBConcurrency, WriterGrowingBesideOpenReadersNeverWaits) {
  testutil::TempDir dir;
  FaultFS fs;
  Options o;
  o.PageSize = 4096;
  o.OpenFile = fs.Opener();
  auto opened = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  ASSERT_FALSE(db.Update([](Tx& tx) -> errors::Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return (*b)->Put("snap", "old");
  }));
  const char* mapped = internals(db).data();
  const std::int64_t before = internals(db).datasz();

  // A reader on another thread, held until the writer is done.
  std::promise<void> began, release;
  auto other = std::async(std::launch::async, [&]() -> std::string {
    auto r = db.Begin(false);
    if (!r) return r.error().Message();
    began.set_value();
    release.get_future().wait();
    auto v = (*r)->Bucket("b")->Get("snap");
    std::string got = v ? std::string(*v) : "missing";
    (void)(*r)->Rollback();
    return got;
  });
  began.get_future().wait();
  auto own = db.Begin(false);
  ASSERT_TRUE(own);

  // 40 commits of 256 KiB each: the mapping grows from 32 KiB past 8 MiB.
  auto writer = std::async(std::launch::async, [&]() -> std::string {
    for (int i = 0; i < 40; ++i) {
      errors::Error err = db.Update([&](Tx& tx) -> errors::Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b) return b.error();
        if (errors::Error e = (*b)->Put("snap", fmt::format("new{}", i))) return e;
        return (*b)->Put(key(i), std::string(256 << 10, 'x'));
      });
      if (err) return err.Message();
    }
    return "";
  });
  // Far above what 40 such commits take; a wait for the readers never ends.
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready) << "the writer waited for a reader";
  EXPECT_EQ(writer.get(), "");
  EXPECT_GE(internals(db).datasz(), 8 * before);
  EXPECT_EQ(internals(db).data(), mapped);
  EXPECT_GE(fs.Count(Op::Mmap), 5);

  // The same thread also commits a growing write while its reader is open.
  EXPECT_FALSE(commitRemappingWrite(db));

  auto v = (*own)->Bucket("b")->Get("snap");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "old");
  EXPECT_EQ((*own)->Bucket("b")->Get(key(0)), std::nullopt);
  ASSERT_FALSE((*own)->Rollback());
  release.set_value();
  EXPECT_EQ(other.get(), "old");
  ASSERT_FALSE(db.Close());
}

// A read-only handle beside the writer's (the way another process reads, here
// through a second open file of this one): several threads read snapshots
// from it, each taking a slot of the table, while the writer commits and grows
// the file; each snapshot is whole, and the beside handle grows its own
// mapping as later snapshots need more of the file.
TEST(DBConcurrency, ThreadsOfAHandleBesideTheWriterReadWholeSnapshots) {
  testutil::TempDir dir;
  Options o;
  o.PageSize = 4096;
  o.NoSync = true;
  auto opened = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  ASSERT_FALSE(db.Update([](Tx& tx) -> errors::Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return (*b)->Put("count", "0");
  }));
  Options ro;
  ro.ReadOnly = true;
  ro.Timeout = 5s;
  auto beside = DB::Open(dir.file("db"), 0600, &ro);
  ASSERT_TRUE(beside) << beside.error().Message();
  ASSERT_TRUE(internals(*(*beside)).beside());
  const std::int64_t mappedBefore = internals(*(*beside)).datasz();

  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&]() -> std::string {
    for (int r = 1; r <= 60; ++r) {
      errors::Error err = db.Update([&](Tx& tx) -> errors::Error {
        Bucket* b = tx.Bucket("b");
        for (int i = (r - 1) * 20; i < r * 20; ++i) {
          if (errors::Error e = b->Put(key(i), std::string(1000, 'v'))) return e;
        }
        return b->Put("count", std::to_string(r * 20));
      });
      if (err) {
        done = true;
        return err.Message();
      }
    }
    done = true;
    return "";
  });
  auto reader = [&]() -> std::string {
    for (int iter = 0; iter < 100000 && !done; ++iter) {
      std::string problem;
      errors::Error err = (*beside)->View([&](Tx& tx) -> errors::Error {
        Bucket* b = tx.Bucket("b");
        const int n = std::stoi(std::string(*b->Get("count")));
        int seen = 0;
        auto c = b->Cursor();
        for (auto kv = c.First(); kv; kv = c.Next()) ++seen;
        if (seen != n + 1) problem = fmt::format("txid {}: saw {} of {}", tx.ID(), seen, n + 1);
        return {};
      });
      if (err) return err.Message();
      if (!problem.empty()) return problem;
    }
    return "";
  };
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::async(std::launch::async, reader));
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "");
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(r.get(), "");
  }
  // A snapshot taken after the last commit sees all of it.
  ASSERT_FALSE((*beside)->View([&](Tx& tx) -> errors::Error {
    EXPECT_EQ(tx.Bucket("b")->Get("count"), "1200");
    return {};
  }));
  EXPECT_GT(internals(*(*beside)).datasz(), mappedBefore);
  ASSERT_FALSE((*beside)->Close());
  ASSERT_FALSE(db.Close());
}

}  // namespace
}  // namespace tembra
