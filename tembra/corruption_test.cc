// Randomized damage: random bytes of random pages of a real database file are
// changed, then the file is opened, read through with cursors in both
// directions, checked, and written to. Each step must work, return an error or
// raise the engine's fatal error; it must never read outside the file's pages
// (the sanitizer builds run this test too). The seed is printed;
// TEMBRA_CORRUPTION_SEED=<n> replays one run and TEMBRA_CORRUPTION_ROUNDS=<n>
// sets how many damaged files it tries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/common/verify.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using errors::Error;

constexpr int kPage = 1024;
constexpr int kDefaultRounds = 300;
// Far more time than the rounds need, also in the sanitizer builds.
constexpr auto kTimeLimit = std::chrono::seconds(60);
constexpr auto kTimePerRound = std::chrono::milliseconds(100);
// The test database nests buckets three deep; a damaged file may nest a bucket
// inside itself, which the walk below must not follow for ever.
constexpr int kMaxNesting = 8;
// Far more elements than the test database holds.
constexpr std::size_t kMaxSteps = 200000;

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  if (const char* s = std::getenv(name); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return fallback;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Error putMany(Bucket* b, const std::string& prefix, int n, std::size_t size) {
  for (int i = 0; i < n; ++i) {
    const std::string v(size + static_cast<std::size_t>(i % 5) * 9, static_cast<char>('a' + i % 26));
    if (Error e = b->Put(prefix + std::to_string(1000 + i), v)) return e;
  }
  return {};
}

// A database with many leaves under branch pages, values over several pages,
// inline and paged nested buckets three deep, and free pages.
Error build(Tx& tx) {
  auto flat = tx.CreateBucketIfNotExists("flat");
  if (!flat) return flat.error();
  if (Error e = putMany(*flat, "f", 400, 20)) return e;
  auto big = tx.CreateBucketIfNotExists("big");
  if (!big) return big.error();
  if (Error e = putMany(*big, "b", 6, 2500)) return e;
  auto nest = tx.CreateBucketIfNotExists("nest");
  if (!nest) return nest.error();
  for (int i = 0; i < 4; ++i) {
    auto child = (*nest)->CreateBucketIfNotExists("n" + std::to_string(i));
    if (!child) return child.error();
    if (Error e = putMany(*child, "c", i % 2 == 0 ? 2 : 60, 15)) return e;
    auto deep = (*child)->CreateBucketIfNotExists("deep");
    if (!deep) return deep.error();
    if (Error e = putMany(*deep, "d", i < 2 ? 3 : 50, 10)) return e;
  }
  return {};
}

// Reads every element of `b` and of the buckets nested in it, forwards and
// backwards, and looks each key up again.
void readAll(Bucket* b, int depth, std::size_t& steps) {
  if (depth > kMaxNesting) return;
  std::vector<std::string> names;
  Cursor c = b->Cursor();
  for (auto e = c.First(); e && steps < kMaxSteps; e = c.Next(), ++steps) {
    if (e->IsBucket) {
      names.emplace_back(e->Key);
    } else {
      (void)b->Get(e->Key);
    }
  }
  for (auto e = c.Last(); e && steps < kMaxSteps; e = c.Prev(), ++steps) {
  }
  (void)c.Seek("f1200");
  for (const std::string& name : names) {
    if (Bucket* child = b->GetBucket(name)) readAll(child, depth + 1, steps);
  }
}

Error writeSome(Tx& tx) {
  for (const char* name : {"flat", "big", "nest", "fresh"}) {
    auto b = tx.CreateBucketIfNotExists(name);
    if (!b) return b.error();
    if (Error e = putMany(*b, "w", 30, 40)) return e;
  }
  return {};
}

// Runs `step`; an error value or the engine's fatal error is an accepted end.
template <typename F>
void tolerate(F step) {
  try {
    step();
  } catch (const common::FatalError&) {
  }
}

TEST(CorruptionTest, DamagedPagesNeverLeadOutsideThePage) {
  const std::uint64_t seed = envNumber("TEMBRA_CORRUPTION_SEED", std::random_device{}());
  const std::uint64_t rounds = envNumber("TEMBRA_CORRUPTION_ROUNDS", kDefaultRounds);
  std::printf("corruption seed: %llu (TEMBRA_CORRUPTION_SEED), rounds: %llu\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds));

  testutil::TempDir dir;
  const std::string base = dir.file("base");
  const std::string work = dir.file("work");
  Options opts;
  opts.PageSize = kPage;
  opts.NoSync = true;
  {
    auto db = DB::Open(base, 0600, &opts);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Update(build));
    // Replaced values leave free pages.
    ASSERT_FALSE((*db)->Update([](Tx& tx) { return putMany(tx.Bucket("flat"), "f", 200, 35); }));
    ASSERT_FALSE((*db)->Close());
  }
  const std::string pristine = readFile(base);
  const std::size_t pages = pristine.size() / kPage;
  ASSERT_GT(pages, 40u);

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit +
                        kTimePerRound * static_cast<std::int64_t>(rounds);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stopped after " << round << " rounds";
    std::mt19937_64 rng(seed + round);
    SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));

    // 1 to 3 pages, each with 1 to 8 changed bytes, half of them in the page
    // header and the first element headers.
    std::string bytes = pristine;
    const int damaged = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < damaged; ++k) {
      const std::size_t page = rng() % pages;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) {
        const std::size_t off = rng() % 2 == 0 ? rng() % 64 : rng() % kPage;
        bytes[page * kPage + off] = static_cast<char>(rng());
      }
    }
    writeFile(work, bytes);

    Options o = opts;
    o.FreelistType = rng() % 2 == 0 ? FreelistArrayType : FreelistMapType;
    o.NoFreelistSync = rng() % 4 == 0;
    std::unique_ptr<DB> db;
    tolerate([&] {
      auto d = DB::Open(work, 0600, &o);
      if (d) db = std::move(*d);
    });
    if (!db) continue;
    tolerate([&] {
      (void)db->View([](Tx& tx) -> Error {
        std::size_t steps = 0;
        readAll(tx.root.get(), 0, steps);
        return {};
      });
    });
    tolerate([&] {
      (void)db->View([](Tx& tx) -> Error {
        for (const Error& e : tx.Check()) (void)e;
        return {};
      });
    });
    tolerate([&] { (void)db->Update(writeSome); });
    tolerate([&] { (void)db->Close(); });
  }
}

}  // namespace
}  // namespace tembra
