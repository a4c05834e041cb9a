// Bucket tests over real database files: limits and errors, stored forms of
// nested buckets (inline or on pages), the nested-bucket walk, the header's
// sequence, reads and the ownership of written bytes.
#include "tembra/bucket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/logger.h"
#include "tembra/node.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using errors::Error;
using ::testing::ElementsAre;

class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bucket_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    reopen();
  }
  void TearDown() override {
    if (db) (void)db->Close();
    db.reset();
    std::filesystem::remove_all(dir_);
  }

  void reopen() {
    if (db) {
      ASSERT_FALSE(db->Close());
    }
    db.reset();
    Options o = DefaultOptions;
    o.PageSize = 4096;
    o.MmapReserve = reserve_;
    auto r = DB::Open(dir_ + "/db", 0600, &o);
    ASSERT_TRUE(r) << r.error().Message();
    db = std::move(*r);
  }

  std::unique_ptr<Tx> begin(bool writable) {
    auto r = db->Begin(writable);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  // The stored value of `name` in `b` as it stands (nested buckets too).
  static std::string rawValue(Bucket* b, std::string_view name) {
    Cursor c(b);
    auto kv = internals(c).seek(name);
    EXPECT_EQ(kv.key, name);
    return std::string(kv.value);
  }

  std::string dir_;
  // Options::MmapReserve of the next reopen(): -1 makes every growth remap.
  std::int64_t reserve_ = 0;
  std::unique_ptr<DB> db;
};

TEST_F(BucketTest, PutLimitsAndErrors) {
  // A readable 2^31-byte range that costs no memory: too-large values are
  // refused before their bytes are read.
  const std::size_t huge = std::size_t{1} << 31;
  void* m = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  const std::string_view big(static_cast<const char*>(m), huge - 1);  // 2^31 - 1 bytes

  auto tx = begin(true);
  auto b = tx->CreateBucketIfNotExists("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->CreateBucketIfNotExists("nested"));
  const std::string key32768(32768, 'k');
  const std::string key32769(32769, 'k');

  struct Case {
    const char* name;
    std::string_view key;
    std::string_view value;
    Error want;
  };
  const Case cases[] = {
      {"largest key", key32768, "v", Error()},
      {"key one byte too long", key32769, "v", errors::ErrKeyTooLarge},
      {"empty key", "", "v", errors::ErrKeyRequired},
      {"empty key before a too large value", "", big, errors::ErrKeyRequired},
      {"value one byte too long", "k", big, errors::ErrValueTooLarge},
      {"key naming a nested bucket", "nested", "v", errors::ErrIncompatibleValue},
      {"replacing a plain value", "k", "w", Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*b)->Put(c.key, c.value), c.want);
  }
  ::munmap(m, huge);
  EXPECT_EQ((*b)->Get("k"), "w");
  EXPECT_EQ((*b)->Get(key32768), "v");
  EXPECT_NE((*b)->GetBucket("nested"), nullptr);
  ASSERT_FALSE(tx->Commit());

  // A closed transaction refuses first; a read-only one refuses every write.
  EXPECT_EQ((*b)->Put("k", "v"), errors::ErrTxClosed);
  EXPECT_EQ((*b)->CreateBucketIfNotExists("x").error(), errors::ErrTxClosed);
  EXPECT_EQ((*b)->ForEachBucket([](std::string_view) { return Error(); }), errors::ErrTxClosed);
  EXPECT_EQ((*b)->GetBucket("nested"), nullptr);
  EXPECT_EQ((*b)->Get("k"), std::nullopt);

  auto ro = begin(false);
  Bucket* rb = ro->Bucket("b");
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->Put("k", "v"), errors::ErrTxNotWritable);
  EXPECT_EQ(rb->Put("", "v"), errors::ErrTxNotWritable);
  EXPECT_EQ(ro->CreateBucketIfNotExists("").error(), errors::ErrTxNotWritable);
  EXPECT_EQ(rb->Get("k"), "w");
  EXPECT_EQ(rb->Get(key32768), "v");
  ASSERT_FALSE(ro->Rollback());
  EXPECT_EQ(rb->Put("k", "v"), errors::ErrTxClosed);
}

TEST_F(BucketTest, CreateBucketIfNotExists) {
  auto tx = begin(true);
  auto a = tx->CreateBucketIfNotExists("a");
  ASSERT_TRUE(a);
  auto again = tx->CreateBucketIfNotExists("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(tx->Bucket("a"), *a);
  EXPECT_EQ(tx->CreateBucketIfNotExists("").error(), errors::ErrBucketNameRequired);
  ASSERT_FALSE(internals(*tx).root()->Put("plain", "v"));
  EXPECT_EQ(tx->CreateBucketIfNotExists("plain").error(), errors::ErrIncompatibleValue);
  EXPECT_EQ(tx->Bucket("plain"), nullptr);
  EXPECT_EQ(tx->Bucket("absent"), nullptr);
  EXPECT_EQ(internals(*tx).root()->Get("a"), std::nullopt);  // a bucket is no plain value
  ASSERT_FALSE(tx->Commit());

  // Stored form of an empty bucket: 32 bytes, zero but the page flags.
  auto ro = begin(false);
  std::string want(32, '\0');
  want[24] = 0x02;
  EXPECT_EQ(rawValue(internals(*ro).root().get(), "a"), want);
  // Each read-only lookup gives a fresh record; the writer caches one.
  Bucket* r1 = ro->Bucket("a");
  Bucket* r2 = ro->Bucket("a");
  ASSERT_NE(r1, nullptr);
  EXPECT_NE(r1, r2);
  EXPECT_FALSE(internals(*r1).buckets().has_value());
  EXPECT_FALSE(internals(*r1).nodes().has_value());
  EXPECT_EQ(r1->FillPercent, 0.5);
  ASSERT_FALSE(ro->Rollback());

  auto rw = begin(true);
  auto existing = rw->CreateBucketIfNotExists("a");
  ASSERT_TRUE(existing);
  EXPECT_EQ(rw->Bucket("a"), *existing);
  EXPECT_TRUE(internals(*(*existing)).buckets().has_value() &&
              internals(*(*existing)).buckets()->empty());
  ASSERT_FALSE(rw->Rollback());
}

TEST_F(BucketTest, InlineUpToAQuarterPage) {
  // One key of 1 byte: the leaf image is 16 + 16 + 1 + vsize bytes.
  struct Case {
    std::size_t vsize;
    bool isInline;
  };
  for (Case c : {Case{991, true}, Case{992, false}}) {
    SCOPED_TRACE(c.vsize);
    const std::string name = "b" + std::to_string(c.vsize);
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists(name);
      if (!b) return b.error();
      return (*b)->Put("k", std::string(c.vsize, 'v'));
    }));
    reopen();
    ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
      const std::string raw = rawValue(internals(tx).root().get(), name);
      const auto header = common::InBucket::Read(raw.data());
      EXPECT_EQ(raw.size(), c.isInline ? 16u + 1024 : 16u);
      EXPECT_EQ(header.RootPage() == 0, c.isInline);
      EXPECT_EQ(tx.Bucket(name)->Get("k"), std::string(c.vsize, 'v'));
      return {};
    }));
  }
}

TEST_F(BucketTest, BucketHoldingABucketIsNeverInline) {
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto p = tx.CreateBucketIfNotExists("p");
    if (!p) return p.error();
    auto c = (*p)->CreateBucketIfNotExists("c");
    return c ? Error() : c.error();
  }));
  reopen();
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    const std::string raw = rawValue(internals(tx).root().get(), "p");
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_NE(common::InBucket::Read(raw.data()).RootPage(), 0u);
    Bucket* c = tx.Bucket("p")->GetBucket("c");
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(rawValue(tx.Bucket("p"), "c").size(), 32u);
    return {};
  }));
}

TEST_F(BucketTest, ForEachBucketVisitsBucketsInOrderAndStopsOnError) {
  auto fill = [](Tx& tx) -> Error {
    for (const char* k : {"c", "a"}) {
      if (Error e = internals(tx).root()->Put(k, "v")) return e;
    }
    for (const char* k : {"d", "b"}) {
      if (auto b = tx.CreateBucketIfNotExists(k); !b) return b.error();
    }
    return {};
  };
  const Error stop = Error::New("stop");
  auto check = [&](Tx& tx) {
    std::vector<std::string> seen;
    EXPECT_FALSE(internals(tx).root()->ForEachBucket([&](std::string_view n) {
      seen.emplace_back(n);
      return Error();
    }));
    EXPECT_THAT(seen, ElementsAre("b", "d"));
    seen.clear();
    EXPECT_EQ(internals(tx).root()->ForEachBucket([&](std::string_view n) {
      seen.emplace_back(n);
      return n == "b" ? stop : Error();
    }),
              stop);
    EXPECT_THAT(seen, ElementsAre("b"));
  };
  // Over the writer's nodes, then over committed pages.
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    if (Error e = fill(tx)) return e;
    check(tx);
    return {};
  }));
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    check(tx);
    return {};
  }));
}

TEST_F(BucketTest, SequenceCarriedThroughSpills) {
  // Inline, then on pages, then inline again; the sequence stays.
  struct Step {
    const char* name;
    std::size_t vsize;
    bool isInline;
  };
  const Step steps[] = {{"inline", 10, true}, {"paged", 3000, false}, {"inline again", 10, true}};
  bool first = true;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("s");
      if (!b) return b.error();
      if (first) internals(*(*b)).InBucket().SetInSequence(42);
      return (*b)->Put("k", std::string(s.vsize, 'v'));
    }));
    first = false;
    reopen();
    ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
      const std::string raw = rawValue(internals(tx).root().get(), "s");
      const auto header = common::InBucket::Read(raw.data());
      EXPECT_EQ(header.InSequence(), 42u);
      EXPECT_EQ(header.RootPage() == 0, s.isInline);
      EXPECT_EQ(tx.Bucket("s")->String(), header.String());
      return {};
    }));
  }
}

TEST_F(BucketTest, BucketMovedToPagesDropsItsInlinePage) {
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    return b ? (*b)->Put("k", "v") : b.error();
  }));
  auto tx = begin(true);
  Bucket* b = tx->Bucket("b");
  ASSERT_TRUE(internals(*b).page());
  ASSERT_FALSE(b->Put("big", std::string(3000, 'v')));
  ASSERT_FALSE(internals(*internals(*tx).root()).spill());
  EXPECT_NE(b->RootPage(), 0u);
  EXPECT_FALSE(internals(*b).page());
  // The walk now goes through the bucket's pages, not an inline image.
  std::vector<common::Pgid> seen;
  internals(*b).forEachPageNode([&](common::Page p, node* n, int depth) {
    EXPECT_EQ(depth, 0);
    seen.push_back(p ? p.Id() : n->pgid);
  });
  EXPECT_EQ(seen, std::vector<common::Pgid>{b->RootPage()});
  ASSERT_FALSE(tx->Rollback());
}

TEST_F(BucketTest, WrittenBytesBelongToTheTransaction) {
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(std::string("own"));
    if (!b) return b.error();
    std::string key = "key";
    std::string value = "first";
    if (Error e = (*b)->Put(key, value)) return e;
    auto before = (*b)->Get("key");
    // The caller's buffers change and go away; the tree keeps its copies.
    key.assign("zzz");
    value.assign("XXXXX");
    EXPECT_EQ((*b)->Get("key"), "first");
    if (Error e = (*b)->Put(std::string("key"), std::string("second"))) return e;
    // A value read before a replacement stays readable until the end.
    EXPECT_EQ(before, "first");
    EXPECT_EQ((*b)->Get("key"), "second");
    EXPECT_EQ((*b)->Get("zzz"), std::nullopt);
    return {};
  }));
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("own")->Get("key"), "second");
    return {};
  }));
}

TEST_F(BucketTest, ManyKeysSplitAndReadBack) {
  // Enough for branch pages in the root bucket and in a nested one, with some
  // values spanning several pages.
  auto value = [](int i) { return std::string(i % 97 == 0 ? 9000 : 40 + i % 50, 'a' + i % 26); };
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("n");
    if (!b) return b.error();
    for (int i = 0; i < 3000; ++i) {
      const std::string k = fmt::format("{:06d}", (i * 7919) % 3000);
      if (Error e = internals(tx).root()->Put(k, value(i))) return e;
      if (Error e = (*b)->Put(k, value(i))) return e;
    }
    return {};
  }));
  reopen();
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    for (Bucket* b : {internals(tx).root().get(), tx.Bucket("n")}) {
      EXPECT_NE(b->RootPage(), 0u);
      Cursor c = b->Cursor();
      int n = 0;
      std::string prev;
      for (auto e = c.First(); e; e = c.Next()) {
        if (e->IsBucket) continue;
        EXPECT_LT(prev, e->Key);
        prev = std::string(e->Key);
        ++n;
      }
      EXPECT_EQ(n, 3000);
      for (int i = 0; i < 3000; i += 37) {
        EXPECT_EQ(b->Get(fmt::format("{:06d}", (i * 7919) % 3000)), value(i));
      }
    }
    return {};
  }));
}

TEST_F(BucketTest, LargeTransactionSplitsWhilePuttingAndCommitsAValidTree) {
  // 20,000 puts in scattered order, into the root bucket and into a new inline
  // bucket, with every third key deleted again and some values replaced, all in
  // one transaction: its nodes split while putting, and it still sees every
  // key, in order.
  constexpr int kKeys = 20000;
  auto key = [](int i) { return fmt::format("{:06d}", i); };
  auto value = [](int i, int round) { return std::string(10 + (i + round) % 90, 'a' + i % 26); };
  auto live = [](int i) { return i % 3 != 0; };
  auto tx = begin(true);
  auto n = tx->CreateBucketIfNotExists("n");
  ASSERT_TRUE(n);
  for (Bucket* b : {internals(*tx).root().get(), *n}) {
    for (int j = 0; j < kKeys; ++j) {
      const int i = j * 7919 % kKeys;
      ASSERT_FALSE(b->Put(key(i), value(i, 0)));
    }
    for (int i = 0; i < kKeys; i += 3) ASSERT_FALSE(b->Delete(key(i)));
    for (int i = 1; i < kKeys; i += 5) {
      if (live(i)) {
        ASSERT_FALSE(b->Put(key(i), value(i, 1)));
      }
    }
  }
  auto expectContent = [&](Bucket* b) {
    Cursor c = b->Cursor();
    int i = 0;
    for (auto e = c.First(); e; e = c.Next()) {
      if (e->IsBucket) continue;
      while (!live(i)) ++i;
      ASSERT_EQ(e->Key, key(i));
      ASSERT_EQ(e->Value, value(i, i % 5 == 1 ? 1 : 0));
      ++i;
    }
    EXPECT_EQ(i, kKeys);  // the last key, 019999, is live
    EXPECT_EQ(b->Get(key(4)), value(4, 0));
    EXPECT_EQ(b->Get(key(3)), std::nullopt);
  };
  expectContent(internals(*tx).root().get());
  expectContent(*n);
  EXPECT_GT(tx->Stats().GetSplit(), 0);
  ASSERT_FALSE(tx->Commit());

  reopen();
  auto ro = begin(false);
  expectContent(internals(*ro).root().get());
  expectContent(ro->Bucket("n"));
  std::vector<std::string> findings;
  for (const Error& f : ro->Check()) findings.push_back(f.Message());
  EXPECT_THAT(findings, ElementsAre());
  ASSERT_FALSE(ro->Rollback());
}

TEST_F(BucketTest, FillPercentPacksPagesForTheTransaction) {
  // 2000 pairs in key order; how full the leaf pages end up, by fill percent.
  struct Case {
    double fill;  // 0: the default
    double minUse, maxUse;
  };
  const Case cases[] = {{0, 0.45, 0.65}, {0.9, 0.85, 0.95}, {1.0, 0.95, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill);
    const std::string name = fmt::format("fill{}", c.fill);
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists(name);
      if (!b) return b.error();
      EXPECT_EQ((*b)->FillPercent, DefaultFillPercent);
      if (c.fill > 0) (*b)->FillPercent = c.fill;
      for (int i = 0; i < 2000; ++i) {
        if (Error e = (*b)->Put(fmt::format("{:06d}", i), std::string(50, 'v'))) return e;
      }
      return {};
    }));
    ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket(name);
      // The next transaction opens the bucket at the default again.
      EXPECT_EQ(b->FillPercent, DefaultFillPercent);
      const BucketStats st = b->Stats();
      const double use = static_cast<double>(st.LeafInuse) / static_cast<double>(st.LeafAlloc);
      EXPECT_GE(use, c.minUse);
      EXPECT_LE(use, c.maxUse);
      EXPECT_EQ(st.KeyN, 2000);
      return {};
    }));
  }
}

TEST_F(BucketTest, SpillWritesLargeNodesAndNewRoots) {
  auto tx = begin(true);
  // One element larger than a page: its leaf spans contiguous pages.
  ASSERT_TRUE(tx->CreateBucketIfNotExists("big"));
  ASSERT_FALSE(tx->Bucket("big")->Put("k", std::string(10000, 'v')));
  // Enough keys for the root bucket's leaf to split under a new root.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(internals(*tx).root()->Put(fmt::format("key{:04d}", i), std::string(100, 'v')));
  }
  ASSERT_FALSE(tx->Commit());

  auto ro = begin(false);
  const common::Pgid bigRoot = ro->Bucket("big")->RootPage();
  ASSERT_NE(bigRoot, 0u);
  EXPECT_EQ(internals(*ro).page(bigRoot).Overflow(), 2u);  // 16 + 16 + 1 + 10000 bytes: 3 pages

  // The new root is spilled after its children, so its page comes last.
  common::Page root = internals(*ro).page(internals(*ro).root()->RootPage());
  ASSERT_TRUE(root.IsBranchPage());
  ASSERT_GT(root.Count(), 1);
  for (auto e : root.BranchPageElements()) EXPECT_LT(e.Pgid(), root.Id());
  EXPECT_EQ(internals(*ro).root()->Get("key0199"), std::string(100, 'v'));
  ASSERT_FALSE(ro->Rollback());
}

TEST_F(BucketTest, PagesStayWithinTheElementSpan) {
  // A stand-in span of 10,000 bytes in place of the 32-bit limit: two large
  // values and a small key cannot share a page, however few they are.
  auto tx = begin(true);
  auto b = tx->CreateBucketIfNotExists("n");
  ASSERT_TRUE(b);
  internals(*(*b)).maxElementSpan() = 10000;
  ASSERT_FALSE((*b)->Put("a", std::string(6000, 'a')));
  ASSERT_FALSE((*b)->Put("b", std::string(6000, 'b')));
  ASSERT_FALSE((*b)->Put("c", "small"));
  ASSERT_FALSE(tx->Commit());

  // One element alone beyond the span: the commit fails and keeps nothing.
  tx = begin(true);
  b = tx->CreateBucketIfNotExists("n");
  ASSERT_TRUE(b);
  internals(*(*b)).maxElementSpan() = 10000;
  ASSERT_FALSE((*b)->Put("d", std::string(10000, 'd')));
  const Error err = tx->Commit();
  EXPECT_TRUE(err.Is(errors::ErrValueTooLarge)) << err.Message();

  reopen();
  auto ro = begin(false);
  Bucket* n = ro->Bucket("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Get("a"), std::string(6000, 'a'));
  EXPECT_EQ(n->Get("b"), std::string(6000, 'b'));
  EXPECT_EQ(n->Get("c"), "small");
  EXPECT_EQ(n->Get("d"), std::nullopt);
  EXPECT_EQ(n->Stats().LeafPageN, 2);
  std::vector<std::string> findings;
  for (const Error& f : ro->Check()) findings.push_back(f.Message());
  EXPECT_THAT(findings, ElementsAre());
  ASSERT_FALSE(ro->Rollback());
}

// Puts above every key skip the descent and go to the end of the last leaf:
// the contents must stay those a model map holds when the order breaks, the
// last key is replaced, the last leaf loses its keys or ends with a nested
// bucket, both within the transaction and after its commit.
TEST_F(BucketTest, PutsAtTheRightEdgeKeepTheOrder) {
  struct Op {
    char kind;  // 'p' put, 'd' delete, 'b' nested bucket
    int from, to, step;  // keys from, from + step, ... while below `to`
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"ascending", {{'p', 0, 3000, 1}}},
      {"ascending, a key below, ascending",
       {{'p', 0, 1500, 1}, {'p', 700, 701, 1}, {'p', 1500, 3000, 1}}},
      {"the last key replaced", {{'p', 0, 1000, 1}, {'p', 999, 1000, 1}, {'p', 1000, 2000, 1}}},
      {"descending after ascending", {{'p', 2000, 3000, 1}, {'p', 1999, 0, -1}}},
      {"the last keys deleted", {{'p', 0, 2000, 1}, {'d', 1000, 2000, 1}, {'p', 1500, 2500, 1}}},
      {"all keys deleted", {{'p', 0, 2000, 1}, {'d', 0, 2000, 1}, {'p', 0, 600, 1}}},
      {"a nested bucket last",
       {{'p', 0, 1000, 1}, {'b', 1000, 1001, 1}, {'p', 1000, 1001, 1}, {'p', 1001, 2000, 1}}},
  };
  auto key = [](int i) { return fmt::format("k{:05d}", i); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    auto tx = begin(true);
    auto b = tx->CreateBucket(c.name);
    ASSERT_TRUE(b);
    std::map<std::string, std::string> want;
    std::map<std::string, bool> nested;
    for (const Op& op : c.ops) {
      for (int i = op.from; op.step > 0 ? i < op.to : i > op.to; i += op.step) {
        const std::string k = key(i), v = fmt::format("v{}-{}", i, want.size());
        if (op.kind == 'b') {
          ASSERT_TRUE((*b)->CreateBucket(k));
          nested[k] = true;
        } else if (op.kind == 'd') {
          ASSERT_FALSE((*b)->Delete(k));
          want.erase(k);
        } else if (nested.contains(k)) {
          EXPECT_EQ((*b)->Put(k, v), errors::ErrIncompatibleValue);
        } else {
          ASSERT_FALSE((*b)->Put(k, v));
          want[k] = v;
        }
      }
    }
    auto contents = [&](Bucket* bk) {
      std::map<std::string, std::string> got;
      Cursor cur = bk->Cursor();
      for (auto e = cur.First(); e; e = cur.Next()) {
        if (!e->IsBucket) got[std::string(e->Key)] = std::string(e->Value);
      }
      return got;
    };
    EXPECT_EQ(contents(*b), want);
    ASSERT_FALSE(tx->Commit());
    auto ro = begin(false);
    EXPECT_EQ(contents(ro->Bucket(c.name)), want);
    std::vector<std::string> findings;
    for (const Error& f : ro->Check()) findings.push_back(f.Message());
    EXPECT_THAT(findings, ElementsAre());
    ASSERT_FALSE(ro->Rollback());
  }
}

TEST_F(BucketTest, RemapKeepsNodeBytesAndInlinePagesReadable) {
  reserve_ = -1;
  reopen();
  auto value = [](int i, char c) { return std::string(100 + i % 7, c); };
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    if (auto in = (*b)->CreateBucketIfNotExists("inline"); !in) return in.error();
    for (int i = 0; i < 300; ++i) {
      if (Error e = (*b)->Put(fmt::format("{:04d}", i), value(i, 'a'))) return e;
    }
    return (*b)->GetBucket("inline")->Put("k", "v");
  }));
  reopen();
  // Nodes read from the mapping and a value large enough to make the commit
  // remap the file.
  auto tx = begin(true);
  Bucket* b = tx->Bucket("b");
  for (int i = 0; i < 300; i += 10) ASSERT_FALSE(b->Put(fmt::format("{:04d}", i), value(i, 'b')));
  ASSERT_FALSE(internals(*tx).root()->Put("huge", std::string(8 << 20, 'h')));
  ASSERT_FALSE(tx->Commit());
  EXPECT_GT(internals(*tx).stats().GetNodeDeref(), 0);

  auto check = [&](Tx& t) {
    Bucket* bb = t.Bucket("b");
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(bb->Get(fmt::format("{:04d}", i)), value(i, i % 10 == 0 ? 'b' : 'a')) << i;
    }
    EXPECT_EQ(bb->GetBucket("inline")->Get("k"), "v");
    EXPECT_EQ(internals(t).root()->Get("huge")->size(), std::size_t{8} << 20);
  };
  ASSERT_FALSE(db->View([&](Tx& t) -> Error {
    check(t);
    return {};
  }));

  // A remap in the middle of a transaction: materialised nodes and an opened
  // inline bucket that still views the old mapping stay readable.
  reopen();
  auto rw = begin(true);
  Bucket* rb = rw->Bucket("b");
  ASSERT_FALSE(rb->Put("0005", value(5, 'a')));
  ASSERT_EQ(rb->GetBucket("inline")->RootPage(), 0u);
  const std::int64_t before = internals(*db).datasz();
  ASSERT_TRUE(internals(*rw).allocate(static_cast<int>(before / 4096) + 16));
  ASSERT_GT(internals(*db).datasz(), before);
  check(*rw);
  ASSERT_FALSE(rw->Rollback());
}

// A growth in place moves nothing: the writer's nodes keep viewing the
// mapping, none is copied, and they read the same bytes afterwards.
TEST_F(BucketTest, GrowthInPlaceCopiesNoNodeBytes) {
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    for (int i = 0; i < 300; ++i) {
      if (Error e = (*b)->Put(fmt::format("{:04d}", i), std::string(100, 'a'))) return e;
    }
    return {};
  }));
  reopen();
  auto rw = begin(true);
  Bucket* rb = rw->Bucket("b");
  ASSERT_FALSE(rb->Put("0005", "changed"));
  const char* mapped = internals(*db).data();
  const std::int64_t before = internals(*db).datasz();
  ASSERT_TRUE(internals(*rw).allocate(static_cast<int>(before / 4096) + 16));
  ASSERT_GT(internals(*db).datasz(), before);
  EXPECT_EQ(internals(*db).data(), mapped);
  EXPECT_EQ(internals(*rw).stats().GetNodeDeref(), 0);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(rb->Get(fmt::format("{:04d}", i)), i == 5 ? "changed" : std::string(100, 'a')) << i;
  }
  ASSERT_FALSE(rw->Rollback());
}

// After a remap has copied what the nodes viewed, nodes read later view the new
// mapping, and splits while putting hand those views to new siblings and to
// branches that were already copied: a second remap must find them all.
TEST_F(BucketTest, SecondRemapFindsViewsSpreadBySplits) {
  reserve_ = -1;
  reopen();
  auto key = [](int i) { return fmt::format("k{:05d}", i); };
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    (*b)->FillPercent = 1.0;
    for (int i = 0; i < 4000; i += 2) {
      if (Error e = (*b)->Put(key(i), "v")) return e;
    }
    return {};
  }));
  reopen();

  auto tx = begin(true);
  Bucket* b = tx->Bucket("b");
  auto remap = [&] {
    const std::int64_t before = internals(*db).datasz();
    ASSERT_TRUE(internals(*tx).allocate(static_cast<int>(before / 4096) + 16));
    ASSERT_GT(internals(*db).datasz(), before);
  };
  // The first leaf and the branches above it are copied by the first remap.
  ASSERT_FALSE(b->Put(key(1), "w"));
  remap();
  // Leaves read now fill up between their stored keys and split.
  for (int i = 1001; i < 4000; i += 2) ASSERT_FALSE(b->Put(key(i), "w"));
  EXPECT_GT(internals(*tx).stats().GetSplit(), 0);
  remap();
  for (int i = 0; i < 4000; ++i) {
    const bool put = i % 2 == 1 && (i == 1 || i > 1000);
    ASSERT_EQ(b->Get(key(i)), put ? std::optional<std::string_view>("w")
                                  : i % 2 == 0 ? std::optional<std::string_view>("v")
                                               : std::nullopt)
        << i;
  }
  Cursor c = b->Cursor();
  int n = 0;
  for (auto e = c.First(); e; e = c.Next()) ++n;
  EXPECT_EQ(n, 2000 + 1 + 1500);
  ASSERT_FALSE(tx->Rollback());
}

TEST_F(BucketTest, WritesAreLogged) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  DefaultLogger logger(out, "", 0);
  logger.EnableDebug();
  ASSERT_FALSE(db->Close());
  Options o = DefaultOptions;
  o.Logger = &logger;
  auto r = DB::Open(dir_ + "/db", 0600, &o);
  ASSERT_TRUE(r);
  db = std::move(*r);
  std::rewind(out);
  ASSERT_EQ(ftruncate(fileno(out), 0), 0);

  auto tx = begin(true);
  auto b = tx->CreateBucketIfNotExists("b\"1");
  ASSERT_TRUE(b);
  ASSERT_FALSE((*b)->Put(std::string("k\n\xff\x01\0", 5), "v"));
  EXPECT_EQ((*b)->Put("", "v"), errors::ErrKeyRequired);
  EXPECT_EQ(tx->CreateBucketIfNotExists("").error(), errors::ErrBucketNameRequired);
  ASSERT_FALSE((*b)->Delete("k"));
  EXPECT_EQ(tx->CreateBucket("b\"1").error(), errors::ErrBucketExists);
  ASSERT_FALSE(tx->DeleteBucket("b\"1"));
  ASSERT_TRUE(tx->CreateBucket("c"));
  EXPECT_EQ(tx->DeleteBucket("d"), errors::ErrBucketNotFound);
  ASSERT_FALSE(tx->Rollback());

  std::fflush(out);
  std::rewind(out);
  std::vector<std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) {
    std::string line(buf);
    if (line.find("ucket") == std::string::npos && line.find("Putting") == std::string::npos &&
        line.find("Deleting") == std::string::npos) {
      continue;  // the transaction's own lines
    }
    lines.push_back(line.substr(0, line.size() - 1));
  }
  std::fclose(out);
  EXPECT_THAT(
      lines,
      ElementsAre(R"(DEBUG: Creating bucket if not exist "b\"1")",
                  R"(DEBUG: Creating bucket if not exist "b\"1" successfully)",
                  R"(DEBUG: Putting key "k\n\xff\x01\x00")",
                  R"(DEBUG: Putting key "k\n\xff\x01\x00" successfully)",
                  R"(DEBUG: Putting key "")", R"(ERROR: Putting key "" failed: key required)",
                  R"(DEBUG: Creating bucket if not exist "")",
                  R"(ERROR: Creating bucket if not exist "" failed: bucket name required)",
                  R"(DEBUG: Deleting key "k")", R"(DEBUG: Deleting key "k" successfully)",
                  R"(DEBUG: Creating bucket "b\"1")",
                  R"(ERROR: Creating bucket "b\"1" failed: bucket already exists)",
                  R"(DEBUG: Deleting bucket "b\"1")", R"(DEBUG: Deleting bucket "b\"1" successfully)",
                  R"(DEBUG: Creating bucket "c")", R"(DEBUG: Creating bucket "c" successfully)",
                  R"(DEBUG: Deleting bucket "d")",
                  R"(ERROR: Deleting bucket "d" failed: bucket not found)"));
  ASSERT_FALSE(db->Close());
  db.reset();
}

}  // namespace
}  // namespace tembra
