// Tests of many read-only transactions beside a writer whose allocations
// remap the file, and of closing beside open transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tembra/bucket.h"
#include "tembra/db.h"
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
        if (tx.meta->Validate()) problem = "invalid meta copy";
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

}  // namespace
}  // namespace tembra
