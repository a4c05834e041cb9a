// A copy taken in a read-only transaction while another thread keeps
// committing is the snapshot of that transaction, and the transaction's check
// sees its own consistent view.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"
#include "tembra/tx_check.h"
#include "tembra/tx_copy.h"

namespace tembra {
namespace {

using errors::Error;
using KV = std::map<std::string, std::string>;

KV dump(Tx& tx) {
  KV out;
  if (Bucket* b = tx.Bucket("b")) {
    Cursor c = b->Cursor();
    for (auto e = c.First(); e; e = c.Next()) out[std::string(e->Key)] = std::string(e->Value);
  }
  return out;
}

Error writeRound(DB& db, int round) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    for (int i = 0; i < 50; ++i) {
      const int k = (round * 7 + i * 13) % 400;
      if (Error err = (*b)->Put(fmt::format("key{:03}", k), fmt::format("{:0>300}", round))) {
        return err;
      }
    }
    return {};
  });
}

TEST(CopyConcurrencyTest, CopyDuringCommitsIsTheReadersSnapshot) {
  testutil::TempDir dir;
  Options o = DefaultOptions;
  o.PageSize = 4096;
  o.NoSync = true;
  // Large enough that no commit remaps: a remap would wait for the reader.
  o.InitialMmapSize = 64 << 20;
  auto opened = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  for (int round = 0; round < 10; ++round) ASSERT_FALSE(writeRound(db, round));

  auto tx = db.Begin(false);
  ASSERT_TRUE(tx);
  const KV snapshot = dump(**tx);

  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 10; round < 2000 && !stop && std::chrono::steady_clock::now() < deadline;
         ++round) {
      if (writeRound(db, round)) return;
      ++commits;
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, writer};

  // Copies taken while the writer runs, each after at least one more commit.
  // Pages that were free when the reader began may be reused meanwhile, so the
  // copies need not agree byte for byte; each must be the snapshot.
  std::vector<std::string> copies;
  for (int i = 0; i < 3; ++i) {
    const int seen = commits.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (commits.load() == seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    std::ostringstream out;
    OstreamWriter w(out);
    const WriteToResult r = (*tx)->WriteTo(w);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, (*tx)->Size());
    copies.push_back(out.str());
  }
  // The reader's own view stays consistent too: pages the writer freed since
  // the reader began are still reachable to it and are not taken as free.
  std::vector<std::string> readerFindings;
  for (const Error& e : (*tx)->Check()) readerFindings.push_back(e.Message());
  EXPECT_EQ(readerFindings, std::vector<std::string>{});
  ASSERT_FALSE((*tx)->Rollback());
  stop = true;
  writer.join();
  EXPECT_GT(commits.load(), 0);

  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir.file("copy" + std::to_string(i));
    {
      std::ofstream f(path, std::ios::binary);
      f << copies[i];
    }
    auto copyDb = DB::Open(path, 0600, &o);
    ASSERT_TRUE(copyDb) << copyDb.error().Message();
    auto ctx = (*copyDb)->Begin(false);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(dump(**ctx), snapshot);
    std::vector<std::string> findings;
    for (const Error& e : (*ctx)->Check()) findings.push_back(e.Message());
    EXPECT_EQ(findings, std::vector<std::string>{});
    ASSERT_FALSE((*ctx)->Rollback());
    ASSERT_FALSE((*copyDb)->Close());
  }
  ASSERT_FALSE(db.Close());
}

}  // namespace
}  // namespace tembra
