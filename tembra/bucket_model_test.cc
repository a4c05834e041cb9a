// Model-based randomized test of the tree: random puts into random nested
// buckets, bucket creation, commits, rollbacks, closing and reopening, compared
// after every step with an in-memory model. Runs under both free-list kinds and
// two page sizes. The seed is printed; TEMBRA_MODEL_SEED=<n> replays one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using errors::Error;

// What a bucket holds: plain pairs and nested buckets, one key space.
struct Model {
  std::map<std::string, std::string> kv;
  std::map<std::string, Model> sub;
};

// Every element of `b` in key order, as "key=value" or "key/".
std::vector<std::string> listing(Bucket* b, bool backward) {
  std::vector<std::string> out;
  Cursor c = b->Cursor();
  auto render = [](const CursorEntry& e) {
    return e.IsBucket ? std::string(e.Key) + "/" : std::string(e.Key) + "=" + std::string(e.Value);
  };
  if (!backward) {
    for (auto e = c.First(); e; e = c.Next()) out.push_back(render(*e));
  } else {
    for (auto e = c.Last(); e; e = c.Prev()) out.push_back(render(*e));
    std::reverse(out.begin(), out.end());
  }
  return out;
}

std::vector<std::string> listing(const Model& m) {
  std::map<std::string, std::string> all;
  for (const auto& [k, v] : m.kv) all[k] = k + "=" + v;
  for (const auto& [k, s] : m.sub) all[k] = k + "/";
  std::vector<std::string> out;
  for (auto& [k, line] : all) out.push_back(line);
  return out;
}

// Compares `b` with `m`, recursively; `path` names the bucket in messages.
void compare(Bucket* b, const Model& m, const std::string& path) {
  SCOPED_TRACE("bucket " + path);
  const auto want = listing(m);
  ASSERT_EQ(listing(b, false), want);
  ASSERT_EQ(listing(b, true), want);
  for (const auto& [k, v] : m.kv) ASSERT_EQ(b->Get(k), v) << k;
  for (const auto& [k, s] : m.sub) {
    ASSERT_EQ(b->Get(k), std::nullopt);
    Bucket* child = b->GetBucket(k);
    ASSERT_NE(child, nullptr) << k;
    compare(child, s, path + "/" + k);
  }
}

class BucketModelTest : public ::testing::TestWithParam<std::tuple<std::string, int>> {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "bucket_model_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    open();
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void open() {
    Options o = DefaultOptions;
    o.FreelistType = std::get<0>(GetParam());
    o.PageSize = std::get<1>(GetParam());
    auto r = DB::Open(dir_ + "/db", 0600, &o);
    ASSERT_TRUE(r) << r.error().Message();
    db_ = std::move(*r);
    // Every commit also runs the consistency check of the whole file.
    db_->StrictMode = true;
  }

  std::string dir_;
  std::unique_ptr<DB> db_;
};

TEST_P(BucketModelTest, RandomOperationsMatchTheModel) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("TEMBRA_MODEL_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("model seed: %llu (replay with TEMBRA_MODEL_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };

  auto randomKey = [&] {
    static const char* const stems[] = {"a", "b", "ab", "abc", "k", "key", "z", "\xff"};
    return std::string(stems[below(8)]) + std::to_string(below(150));
  };
  auto randomValue = [&] {
    const std::size_t r = below(100);
    const std::size_t len = r < 2 ? 3000 + below(6000) : r < 8 ? 400 + below(1200) : below(80);
    std::string v(len, '\0');
    for (auto& ch : v) ch = static_cast<char>('a' + below(26));
    return v;
  };

  Model committed;
  const int kSteps = 160;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);

  for (int step = 0; step < kSteps && std::chrono::steady_clock::now() < deadline; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (below(10) == 0) {
      ASSERT_FALSE(db_->Close());
      db_.reset();
      open();
    }

    Model working = committed;
    auto tx = db_->Begin(true);
    ASSERT_TRUE(tx) << tx.error().Message();
    const std::size_t ops = 1 + below(60);
    for (std::size_t op = 0; op < ops; ++op) {
      // A random bucket: descend while a coin says so and children exist.
      Bucket* b = (*tx)->root.get();
      Model* m = &working;
      std::string path;
      while (!m->sub.empty() && below(3) != 0) {
        auto it = m->sub.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(m->sub.size())));
        path += "/" + it->first;
        b = b->GetBucket(it->first);
        ASSERT_NE(b, nullptr) << path;
        m = &it->second;
      }
      const std::string key = randomKey();
      const bool isBucket = m->sub.count(key) != 0;
      const bool isPlain = m->kv.count(key) != 0;
      const std::size_t what = below(100);
      if (what < 65) {
        const std::string value = randomValue();
        const Error err = b->Put(key, value);
        if (isBucket) {
          ASSERT_EQ(err, errors::ErrIncompatibleValue) << path << " " << key;
        } else {
          ASSERT_FALSE(err) << err.Message();
          m->kv[key] = value;
        }
      } else if (what < 80) {
        auto r = b->CreateBucketIfNotExists(key);
        if (isPlain) {
          ASSERT_FALSE(r);
          ASSERT_EQ(r.error(), errors::ErrIncompatibleValue);
        } else {
          ASSERT_TRUE(r) << r.error().Message();
          ASSERT_EQ(*r, b->GetBucket(key));
          m->sub[key];
        }
      } else {
        const auto got = b->Get(key);
        if (isPlain) {
          ASSERT_EQ(got, m->kv[key]);
        } else {
          ASSERT_EQ(got, std::nullopt);
        }
      }
    }
    if (below(8) == 0) compare((*tx)->root.get(), working, "");

    if (below(5) == 0) {
      ASSERT_FALSE((*tx)->Rollback());
    } else {
      const Error err = (*tx)->Commit();
      ASSERT_FALSE(err) << err.Message();
      committed = std::move(working);
    }

    ASSERT_FALSE(db_->View([&](Tx& rtx) -> Error {
      compare(rtx.root.get(), committed, "");
      return {};
    }));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(FreelistsAndPageSizes, BucketModelTest,
                         ::testing::Combine(::testing::Values(std::string("array"),
                                                              std::string("hashmap")),
                                            ::testing::Values(1024, 4096)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace tembra
