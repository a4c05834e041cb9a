// A reader's consistency check of a file that stores no free-page list, while
// another thread keeps committing: the check must not touch the handle's list
// as the writer changes it, and must report nothing on a healthy file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"
#include "tembra/tx_check.h"

namespace tembra {
namespace {

using errors::Error;
using Strings = std::vector<std::string>;

// Rewrites 60 keys of bucket "b": each round frees the pages of the one before
// and takes pages from the free list, so the list changes at every commit.
Error writeRound(DB& db, int round) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    for (int i = 0; i < 60; ++i) {
      const int k = (round * 11 + i * 7) % 300;
      if (Error err = (*b)->Put(fmt::format("key{:03}", k), std::string(200 + round % 50, 'v'))) {
        return err;
      }
    }
    return {};
  });
}

Strings readerFindings(DB& db) {
  auto tx = db.Begin(false);
  if (!tx) return {"begin: " + tx.error().Message()};
  Strings out;
  for (const Error& e : (*tx)->Check()) out.push_back(e.Message());
  EXPECT_FALSE((*tx)->Rollback());
  return out;
}

class CheckConcurrencyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CheckConcurrencyTest, ReaderChecksOfAFileWithoutStoredListWhileCommitsGoOn) {
  testutil::TempDir dir;
  Options o = DefaultOptions;
  o.PageSize = 4096;
  o.NoSync = true;
  o.NoFreelistSync = true;
  o.FreelistType = GetParam();
  // Large enough that no commit remaps: a remap would wait for the readers.
  o.InitialMmapSize = 64 << 20;
  auto opened = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  for (int round = 0; round < 5; ++round) ASSERT_FALSE(writeRound(db, round));

  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 5; round < 5000 && !stop && std::chrono::steady_clock::now() < deadline;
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

  // Checks beside the writer, until enough commits have gone by.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int checks = 0;
  while (checks < 200 && (checks < 5 || commits.load() < 20) &&
         std::chrono::steady_clock::now() < deadline) {
    SCOPED_TRACE(checks);
    ASSERT_EQ(readerFindings(db), Strings{});
    ++checks;
  }
  stop = true;
  writer.join();
  EXPECT_GT(commits.load(), 0);

  // With the writer gone the reader compares its tree with the handle's list.
  EXPECT_EQ(readerFindings(db), Strings{});
  ASSERT_FALSE(db.Close());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckConcurrencyTest, ::testing::Values("array", "hashmap"));

}  // namespace
}  // namespace tembra
