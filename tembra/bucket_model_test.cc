// Model-based randomized test of the tree: random puts and deletes in random
// nested buckets, bucket creation and removal, sequences, cursor walks in both
// directions from random positions (deleting under the cursor on the way),
// commits, rollbacks, closing and reopening, compared with an in-memory model.
// Every commit runs the consistency check of the whole file. A second test
// keeps a steady put/delete workload and watches the file's size. Both run
// under both free-list kinds and two page sizes. The seed is printed;
// TEMBRA_MODEL_SEED=<n> replays one.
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
#include "tembra/internal/access.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using errors::Error;

// What a bucket holds: plain pairs and nested buckets, one key space.
struct Model {
  std::map<std::string, std::string> kv;
  std::map<std::string, Model> sub;
  std::uint64_t seq = 0;
};

// Elements and buckets of `m` and everything nested in it, `m` included.
std::pair<std::int64_t, std::int64_t> counts(const Model& m) {
  std::int64_t keys = static_cast<std::int64_t>(m.kv.size() + m.sub.size());
  std::int64_t buckets = 1;
  for (const auto& [k, s] : m.sub) {
    auto [kn, bn] = counts(s);
    keys += kn;
    buckets += bn;
  }
  return {keys, buckets};
}

std::string render(const CursorEntry& e) {
  return e.IsBucket ? std::string(e.Key) + "/" : std::string(e.Key) + "=" + std::string(e.Value);
}

// Every element of `b` in key order, as "key=value" or "key/".
std::vector<std::string> listing(Bucket* b, bool backward) {
  std::vector<std::string> out;
  Cursor c = b->Cursor();
  if (!backward) {
    for (auto e = c.First(); e; e = c.Next()) out.push_back(render(*e));
  } else {
    for (auto e = c.Last(); e; e = c.Prev()) out.push_back(render(*e));
    std::reverse(out.begin(), out.end());
  }
  return out;
}

// Every element of `m` by key, rendered as listing() renders it.
std::map<std::string, std::string> elements(const Model& m) {
  std::map<std::string, std::string> all;
  for (const auto& [k, v] : m.kv) all[k] = k + "=" + v;
  for (const auto& [k, s] : m.sub) all[k] = k + "/";
  return all;
}

std::vector<std::string> listing(const Model& m) {
  const auto all = elements(m);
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
    ASSERT_EQ(child->Sequence(), s.seq) << k;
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
    return std::string(stems[below(8)]) + std::to_string(below(400));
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
    // Phases of 40 steps alternate: trees grow, then most puts turn into
    // deletes so that nodes merge and trees lose levels.
    const bool shrinking = (step / 40) % 2 == 1;
    const std::size_t ops = 1 + below(120);
    for (std::size_t op = 0; op < ops; ++op) {
      // A random bucket: descend while a coin says so and children exist (a
      // third of the time, so that the top trees grow deep).
      Bucket* b = internals(*(*tx)).root().get();
      Model* m = &working;
      std::string path;
      while (!m->sub.empty() && below(3) == 0) {
        auto it = m->sub.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(m->sub.size())));
        path += "/" + it->first;
        b = b->GetBucket(it->first);
        ASSERT_NE(b, nullptr) << path;
        m = &it->second;
      }
      std::string key = randomKey();
      std::size_t what = below(100);
      if (shrinking && what < 45 && below(4) != 0) what = 45 + below(10);
      // Removals aim at existing elements half of the time (most of the time
      // while shrinking).
      if ((what >= 45 && what < 55) && !m->kv.empty() && below(shrinking ? 5 : 2) != 0) {
        auto it = m->kv.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(m->kv.size())));
        key = it->first;
      } else if ((what >= 66 && what < 70) && !m->sub.empty() && below(2) == 0) {
        auto it = m->sub.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(m->sub.size())));
        key = it->first;
      }
      const bool isBucket = m->sub.count(key) != 0;
      const bool isPlain = m->kv.count(key) != 0;
      if (what < 45) {
        const std::string value = randomValue();
        const Error err = b->Put(key, value);
        if (isBucket) {
          ASSERT_EQ(err, errors::ErrIncompatibleValue) << path << " " << key;
        } else {
          ASSERT_FALSE(err) << err.Message();
          m->kv[key] = value;
        }
      } else if (what < 55) {
        const Error err = b->Delete(key);
        if (isBucket) {
          ASSERT_EQ(err, errors::ErrIncompatibleValue) << path << " " << key;
        } else {
          ASSERT_FALSE(err) << err.Message();
          m->kv.erase(key);
        }
      } else if (what < 63) {
        auto r = b->CreateBucketIfNotExists(key);
        if (isPlain) {
          ASSERT_FALSE(r);
          ASSERT_EQ(r.error(), errors::ErrIncompatibleValue);
        } else {
          ASSERT_TRUE(r) << r.error().Message();
          ASSERT_EQ(*r, b->GetBucket(key));
          m->sub[key];
        }
      } else if (what < 66) {
        auto r = b->CreateBucket(key);
        if (isPlain || isBucket) {
          ASSERT_FALSE(r);
          ASSERT_EQ(r.error(), isPlain ? errors::ErrIncompatibleValue : errors::ErrBucketExists);
        } else {
          ASSERT_TRUE(r) << r.error().Message();
          ASSERT_EQ(*r, b->GetBucket(key));
          m->sub[key];
        }
      } else if (what < 70) {
        const Error err = b->DeleteBucket(key);
        if (isBucket) {
          ASSERT_FALSE(err) << err.Message();
          ASSERT_EQ(b->GetBucket(key), nullptr);
          m->sub.erase(key);
        } else {
          ASSERT_EQ(err, isPlain ? errors::ErrIncompatibleValue : errors::ErrBucketNotFound);
        }
      } else if (what < 75 && m != &working) {
        // Sequences of nested buckets (the root's is not part of the file).
        if (below(4) == 0) {
          const std::uint64_t v = rng() % 1000;
          ASSERT_FALSE(b->SetSequence(v));
          m->seq = v;
        } else {
          auto r = b->NextSequence();
          ASSERT_TRUE(r);
          ASSERT_EQ(*r, ++m->seq);
        }
      } else if (what < 88) {
        // A walk from a random position in a random direction. Some walks
        // delete plain pairs under the cursor, or put and delete through the
        // bucket between two steps; the walk goes on from the key it stood on.
        const bool forward = below(2) == 0;
        const bool changing = below(3) == 0;
        auto all = elements(*m);
        using It = std::map<std::string, std::string>::iterator;
        auto stepFrom = [&](const std::string& k) -> It {
          if (forward) return all.upper_bound(k);
          auto it = all.lower_bound(k);
          return it == all.begin() ? all.end() : std::prev(it);
        };
        Cursor c = b->Cursor();
        auto e = c.Seek(key);
        It it = all.lower_bound(key);
        if (!forward) {
          if (e) {
            e = c.Prev();
            it = stepFrom(key);
          } else {
            e = c.Last();
            it = all.empty() ? all.end() : std::prev(all.end());
          }
        }
        for (std::size_t n = below(40); n > 0; --n) {
          if (it == all.end()) {
            ASSERT_FALSE(e) << path << " walk from " << key << ": " << render(*e);
            break;
          }
          ASSERT_TRUE(e) << path << " walk from " << key << ": want " << it->second;
          ASSERT_EQ(render(*e), it->second) << path << " walk from " << key;
          const std::string cur = it->first;
          const std::size_t change = changing ? below(4) : 4;
          if (change == 0) {
            const Error err = c.Delete();
            if (e->IsBucket) {
              ASSERT_EQ(err, errors::ErrIncompatibleValue);
            } else {
              ASSERT_FALSE(err) << err.Message();
              m->kv.erase(cur);
              all.erase(cur);
            }
          } else if (change == 1) {
            // A pair next to the current one, on either side.
            const std::string k2 = below(2) == 0 ? cur + "0" : cur.substr(0, cur.size() - 1);
            if (!k2.empty() && m->sub.count(k2) == 0) {
              const std::string v = randomValue();
              ASSERT_FALSE(b->Put(k2, v));
              m->kv[k2] = v;
              all[k2] = k2 + "=" + v;
            }
          } else if (change == 2) {
            const std::string k2 = randomKey();
            if (m->sub.count(k2) == 0) {
              ASSERT_FALSE(b->Delete(k2));
              m->kv.erase(k2);
              all.erase(k2);
            }
          }
          it = stepFrom(cur);
          e = forward ? c.Next() : c.Prev();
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
    if (below(8) == 0) compare(internals(*(*tx)).root().get(), working, "");

    if (below(5) == 0) {
      ASSERT_FALSE((*tx)->Rollback());
    } else {
      const Error err = (*tx)->Commit();
      ASSERT_FALSE(err) << err.Message();
      committed = std::move(working);
    }

    ASSERT_FALSE(db_->View([&](Tx& rtx) -> Error {
      compare(internals(rtx).root().get(), committed, "");
      const BucketStats st = internals(rtx).root()->Stats();
      const auto [keys, buckets] = counts(committed);
      EXPECT_EQ(st.KeyN, keys);
      EXPECT_EQ(st.BucketN, buckets);
      return {};
    }));
    if (HasFatalFailure()) return;
  }
}

// A steady workload: every transaction deletes the oldest keys and puts as
// many new ones, so the live data keeps one size. Freed pages are reused, so
// the file stops growing once the free list has settled: the second half of
// the run adds far less than the first half built.
TEST_P(BucketModelTest, SteadyPutDeleteKeepsTheFileBounded) {
  const int kLive = 600;
  const int kPerTx = 60;
  const int kTxs = 120;
  const std::string value(std::get<1>(GetParam()) / 8, 'v');
  auto key = [](int i) { return "k" + std::to_string(i * 7919 % 100003); };

  ASSERT_FALSE(db_->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucket("steady");
    if (!b) return b.error();
    for (int i = 0; i < kLive; ++i) {
      if (Error err = (*b)->Put(key(i), value)) return err;
    }
    return {};
  }));

  std::int64_t half = 0;
  int oldest = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (int t = 0; t < kTxs && std::chrono::steady_clock::now() < deadline; ++t) {
    ASSERT_FALSE(db_->Update([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("steady");
      for (int i = 0; i < kPerTx; ++i, ++oldest) {
        if (Error err = b->Delete(key(oldest))) return err;
        if (Error err = b->Put(key(oldest + kLive), value)) return err;
      }
      return {};
    }));
    if (t == kTxs / 2) {
      auto tx = db_->Begin(false);
      ASSERT_TRUE(tx);
      half = (*tx)->Size();
    }
  }
  ASSERT_GT(half, 0) << "the run did not reach its middle in time";

  ASSERT_FALSE(db_->View([&](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("steady");
    EXPECT_EQ(b->Stats().KeyN, kLive);
    EXPECT_EQ(b->Get(key(oldest)), value);
    EXPECT_EQ(b->Get(key(oldest - 1)), std::nullopt);
    // Without reuse every transaction would add its rewritten pages.
    EXPECT_LT(tx.Size(), half + half / 4) << "size at the middle: " << half;
    return {};
  }));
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
