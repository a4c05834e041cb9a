// Tests of the walks over a file whose pages a hostile writer linked: a
// bucket nested in itself and a subtree shared 100^6 times end every walk
// (the check, Stats, the free-page scan, a cursor's walk, compaction, the
// removal of a bucket) with a report naming the page, in time proportional
// to the file; the nesting of buckets is bounded; the write path frees no run
// its page does not need; splits respect the page header's element count.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/compact.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/inode.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/node.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/fatal.h"
#include "tembra/testutil/hostile_file.h"
#include "tembra/testutil/memtree.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"
#include "tembra/walk_guard.h"

namespace tembra {
namespace {

using common::Pgid;
using ::testing::HasSubstr;


std::string readAll(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  char buf[1 << 16];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  if (fd >= 0) ::close(fd);
  return out;
}

std::unique_ptr<DB> openDB(const std::string& path, bool readOnly) {
  Options o;
  o.ReadOnly = readOnly;
  auto db = DB::Open(path, 0600, &o);
  if (!db) ADD_FAILURE() << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

std::vector<std::string> findings(DB& db, std::vector<CheckOption> options = {}) {
  std::vector<std::string> out;
  EXPECT_TRUE(db.View([&](Tx& tx) -> errors::Error {
                  CheckQueue q = tx.Check(std::move(options));
                  for (auto f = q.Receive(); f; f = q.Receive()) out.push_back(f->Message());
                  return {};
                }).ok());
  return out;
}

// Runs `fn`, which must end with the engine's fatal error holding `want`.
void expectFatal(const std::function<void()>& fn, const std::string& want) {
  try {
    fn();
    ADD_FAILURE() << "no fatal error, wanted " << want;
  } catch (const common::FatalError& e) {
    EXPECT_THAT(e.what(), HasSubstr(want));
  }
}

TEST(HostileWalkTest, EveryWalkEndsAtASharedSubtreeOrALoop) {
  struct Case {
    const char* name;
    bool shared;
    std::string check;   // a finding the check reports
    std::string walks;   // what the other walks stop with
    std::string scan;    // what the free-page scan stops with
  };
  const Case cases[] = {
      {"a subtree shared 100^6 times", true, "page 5: multiple references (stack: [4 5])",
       "multiple references", "page 10: multiple references (stack: [4 5 6 7 8 9 10])"},
      {"a bucket nested in itself", false, "page 3: bucket nested in itself (buckets: [3])",
       "page 3: ", "page 3: bucket nested in itself (buckets: [3])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.file("db");
    testutil::WriteHostileFile(path, c.shared);
    const auto start = std::chrono::steady_clock::now();
    {
      auto db = openDB(path, true);
      ASSERT_TRUE(db);
      // The check reports, and enters each page once: some findings for each
      // element of the file, not for each path.
      const auto got = findings(*db);
      EXPECT_THAT(got, ::testing::Contains(c.check));
      EXPECT_LT(got.size(), 5000u);
      EXPECT_EQ(findings(*db, {WithAllDamage()}), got);

      ASSERT_TRUE(db->View([&](Tx& tx) -> errors::Error {
                      Bucket* b = tx.Bucket("b");
                      EXPECT_NE(b, nullptr);
                      expectFatal([&] { (void)tx.Root()->Stats(); }, c.walks);
                      // A cursor's walk, as a user makes it, and a guarded walk.
                      expectFatal(
                          [&] {
                            tembra::Cursor cur = b->Cursor();
                            for (auto e = cur.First(); e; e = cur.Next()) {
                              if (e->IsBucket) {
                                Bucket* child = b->GetBucket(e->Key);
                                WalkGuard g;
                                tembra::Cursor outer = g.Enter(*b);
                                (void)outer.First();
                                tembra::Cursor inner = g.Enter(*child);
                                (void)inner.First();
                              }
                            }
                          },
                          c.walks);
                      return {};
                    }).ok());
      // Compaction into a new file.
      Options o;
      auto dst = DB::Open(dir.file("dst"), 0600, &o);
      ASSERT_TRUE(dst);
      expectFatal([&] { (void)Compact(**dst, *db, 0); }, c.walks);
    }
    {
      // Removing the bucket frees each page once, or stops at the loop,
      // before anything is written.
      const std::string before = readAll(path);
      auto db = openDB(path, false);
      ASSERT_TRUE(db);
      expectFatal([&] { (void)db->Update([](Tx& tx) { return tx.DeleteBucket("b"); }); },
                  c.shared ? "multiple references" : "page 3: bucket nested in itself");
      db.reset();
      EXPECT_EQ(readAll(path), before);
    }
    // The free-page scan of a file that stores no free-page list meets the
    // same walk: the open fails, naming the page.
    testutil::WriteHostileFile(path, c.shared, /*freelist=*/false);
    Options o;
    o.ReadOnly = true;
    o.PreLoadFreelist = true;
    auto db = DB::Open(path, 0600, &o);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Is(errors::ErrInvalid));
    EXPECT_THAT(db.error().Message(), HasSubstr(c.scan));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST(HostileWalkTest, FreeingATreeStopsAtAChainDeeperThanAnyTree) {
  // 100 branch pages of one element each, every one naming the next: each
  // page once, but deeper than a walk may recurse.
  testutil::MemTree t(4096, true, 1000);
  for (Pgid id = 2; id < 102; ++id) t.branch(id, {{"a", id + 1}});
  t.leaf(102, {{"a", "v"}});
  internals(t.root()).InBucket().SetRootPage(2);
  expectFatal([&] { internals(t.root()).free(); }, "tree deeper than 64 levels");
}

TEST(HostileWalkTest, CheckAllGoesOnPastPagesThatFailTheirSelfCheck) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  {
    auto db = openDB(path, false);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Update([](Tx& tx) -> errors::Error {
                  for (const char* name : {"a", "b", "c"}) {
                    auto b = tx.CreateBucketIfNotExists(name);
                    if (!b) return b.error();
                    for (int i = 0; i < 200; ++i) {
                      if (auto err = (*b)->Put(fmt::format("{:04}", i), std::string(40, 'v'))) {
                        return err;
                      }
                    }
                  }
                  return {};
                }).ok());
  }
  // Damage the roots of "a" and "c": one self-identifies wrongly, the other
  // has flags of no kind.
  const Pgid root = testutil::CurrentMeta(path).RootBucket().RootPage();
  std::map<std::string, Pgid> roots;
  for (const auto& e : testutil::PageElements(path, root)) {
    roots[e.key] = common::InBucket::Read(e.value.data()).RootPage();
  }
  testutil::DamagePage(path, roots["a"], [](common::Page p) { p.SetId(p.Id() + 1000); });
  testutil::DamagePage(path, roots["c"], [](common::Page p) { p.SetFlags(0x40); });

  auto db = openDB(path, true);
  ASSERT_TRUE(db);
  // Without the option the first damaged page ends the check.
  const auto first = findings(*db);
  ASSERT_EQ(first.size(), 1u) << fmt::format("{}", fmt::join(first, "\n"));
  EXPECT_THAT(first[0], HasSubstr(fmt::format("Page expected to be: {}", roots["a"])));
  // With it, both are reported once, and the pages of "b" are checked: only
  // the pages below the damaged roots are left unreachable.
  const auto all = findings(*db, {WithAllDamage()});
  EXPECT_THAT(all, ::testing::Contains(HasSubstr(fmt::format("Page expected to be: {}", roots["a"]))));
  EXPECT_THAT(all, ::testing::Contains(
                       HasSubstr(fmt::format("page {}: has unexpected type/flags: 40", roots["c"]))));
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& f) { return f.starts_with("panic: "); }),
            2);
  for (const auto& f : all) {
    EXPECT_THAT(f, ::testing::AnyOf(HasSubstr("panic: "), HasSubstr("unreachable unfreed"))) << f;
  }
}

TEST(HostileWalkTest, BucketNestingIsBoundedAndItsPassesDoNotOverflowTheStack) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  auto db = openDB(path, false);
  ASSERT_TRUE(db);
  // MaxBucketDepth levels, each holding a pair, in one commit.
  ASSERT_TRUE(db->Update([](Tx& tx) -> errors::Error {
                Bucket* b = tx.Root();
                for (int depth = 1; depth <= MaxBucketDepth; ++depth) {
                  auto child = b->CreateBucketIfNotExists("n");
                  if (!child) return child.error();
                  b = *child;
                  if (auto err = b->Put("k", "v")) return err;
                }
                EXPECT_EQ(b->CreateBucketIfNotExists("n").error(), ErrNestingTooDeep);
                EXPECT_EQ(b->CreateBucket("n").error(), ErrNestingTooDeep);
                // Existing buckets are found as before; nothing changed.
                EXPECT_EQ(b->Get("k"), "v");
                return {};
              }).ok());
  EXPECT_EQ(findings(*db), std::vector<std::string>{});
  ASSERT_TRUE(db->View([](Tx& tx) -> errors::Error {
                EXPECT_EQ(tx.Root()->Stats().BucketN, MaxBucketDepth + 1);
                return {};
              }).ok());
  // Changing the deepest bucket spills every level again.
  ASSERT_TRUE(db->Update([](Tx& tx) -> errors::Error {
                Bucket* b = tx.Root();
                for (int depth = 1; depth <= MaxBucketDepth; ++depth) b = b->GetBucket("n");
                return b->Put("k2", "v");
              }).ok());
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.DeleteBucket("n"); }).ok());
  EXPECT_EQ(findings(*db), std::vector<std::string>{});
}

TEST(HostileWalkTest, AnOverflowCountLongerThanItsPageNeedsIsNotFreed) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  {
    auto db = openDB(path, false);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Update([](Tx& tx) -> errors::Error {
                  for (const char* name : {"a", "b"}) {
                    auto b = tx.CreateBucketIfNotExists(name);
                    if (!b) return b.error();
                    for (int i = 0; i < 100; ++i) {
                      if (auto err = (*b)->Put(fmt::format("{:04}", i), std::string(100, 'v'))) {
                        return err;
                      }
                    }
                  }
                  return {};
                }).ok());
  }
  const Pgid root = testutil::CurrentMeta(path).RootBucket().RootPage();
  const Pgid hwm = testutil::CurrentMeta(path).Pgid();
  Pgid leaf = 0;
  for (const auto& e : testutil::PageElements(path, root)) {
    if (e.key == "a") leaf = testutil::PageElements(path, common::InBucket::Read(e.value.data()).RootPage()).at(0).child;
  }
  ASSERT_NE(leaf, 0u);
  struct Case {
    const char* name;
    std::uint32_t overflow;
    std::string want;
  };
  const Case cases[] = {
      // Within the high-water mark, over the pages of other trees.
      {"over live pages", static_cast<std::uint32_t>(hwm - leaf - 2),
       fmt::format("page {}: its {} overflow pages are more than", leaf, hwm - leaf - 2)},
      {"past the high-water mark", static_cast<std::uint32_t>(hwm),
       fmt::format("page {}: its {} overflow pages pass the high-water mark", leaf, hwm)},
  };
  const std::string intact = testutil::ReadPage(path, 0, static_cast<std::uint32_t>(hwm));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WritePage(path, 0, intact);
    testutil::DamagePage(path, leaf, [&](common::Page p) { p.SetOverflow(c.overflow); });
    const std::string damaged = testutil::ReadPage(path, 0, static_cast<std::uint32_t>(hwm));
    auto db = openDB(path, false);
    ASSERT_TRUE(db);
    // A put into that leaf frees it on commit.
    expectFatal([&] {
      (void)db->Update([](Tx& tx) { return tx.Bucket("a")->Put("0000", "new"); });
    }, c.want);
    db.reset();
    EXPECT_EQ(testutil::ReadPage(path, 0, static_cast<std::uint32_t>(hwm)), damaged);
  }
}

TEST(HostileWalkTest, SplitsKeepEveryPageWithinItsHeadersElementCount) {
  // At 4 MiB pages, 99,000 small elements fill a page by size but not by the
  // 16-bit count of its header: the merge of the commit's rebalance gathers
  // them into one node, which the split must cut by count.
  testutil::TempDir dir;
  Options o;
  o.PageSize = 4 << 20;
  o.NoSync = true;
  auto db = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> errors::Error {
                auto b = tx.CreateBucketIfNotExists("b");
                if (!b) return b.error();
                for (int i = 0; i < 100000; ++i) {
                  if (auto err = (*b)->Put(fmt::format("{:06}", i), "v")) return err;
                }
                for (int i = 0; i < 100000; i += 100) {
                  if (auto err = (*b)->Delete(fmt::format("{:06}", i))) return err;
                }
                return {};
              }).ok());
  EXPECT_EQ(findings(**db), std::vector<std::string>{});
  ASSERT_TRUE((*db)->View([](Tx& tx) -> errors::Error {
                EXPECT_EQ(tx.Bucket("b")->Stats().KeyN, 99000);
                EXPECT_EQ(tx.Bucket("b")->Get("000001"), "v");
                EXPECT_EQ(tx.Bucket("b")->Get("000100"), std::nullopt);
                // Every leaf counts at most MaxElementsPerPage elements.
                tembra::Cursor c = tx.Bucket("b")->Cursor();
                internals(c).first();
                std::size_t leaves = 0;
                do {
                  EXPECT_LE(static_cast<std::size_t>(internals(c).stack().back().count()),
                            MaxElementsPerPage);
                  ++leaves;
                  internals(c).stack().back().index = internals(c).stack().back().count() - 1;
                } while (internals(c).next().key.data() != nullptr);
                EXPECT_GE(leaves, 2u);
                return {};
              }).ok());
}

}  // namespace
}  // namespace tembra
