// Files committed without a stored free-page list: the list is rebuilt by the
// free-page scan when the file opens and when a failed commit rolls back, and
// a handle that stores lists again gives the file one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/fault_file.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"
#include "tembra/tx_check.h"

namespace tembra {
namespace {

using common::Pgids;
using errors::Error;

class FreePagesTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<DB> open(bool noFreelistSync, OpenFileFunc openFile = {}) {
    Options o = DefaultOptions;
    o.PageSize = 4096;
    o.NoFreelistSync = noFreelistSync;
    o.FreelistType = GetParam();
    o.OpenFile = std::move(openFile);
    auto r = DB::Open(path, 0600, &o);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  // Rewrites keys of bucket "b" with values of `size` bytes: each round frees
  // the pages of the round before.
  static Error fill(DB& db, int round, std::size_t size) {
    return db.Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (int i = 0; i < 40; ++i) {
        if (Error err = (*b)->Put("key" + std::to_string(i), std::string(size, 'a' + round))) {
          return err;
        }
      }
      return {};
    });
  }

  // Every free and pending id of the handle's list, ascending.
  static Pgids listed(DB& db) {
    Pgids ids(internals(db).freelist()->Count());
    internals(db).freelist()->Copyall(ids);
    return ids;
  }

  static std::vector<std::string> findings(DB& db) {
    auto tx = db.Begin(false);
    EXPECT_TRUE(tx);
    std::vector<std::string> out;
    for (const Error& e : (*tx)->Check()) out.push_back(e.Message());
    EXPECT_FALSE((*tx)->Rollback());
    return out;
  }

  testutil::TempDir dir;
  std::string path = dir.file("db");
};

TEST_P(FreePagesTest, ScanRebuildsTheListAndAStoringHandleStoresItAgain) {
  Pgids before;
  {
    auto db = open(true);
    for (int round = 0; round < 4; ++round) ASSERT_FALSE(fill(*db, round, 300 - 50 * round));
    before = listed(*db);
    ASSERT_FALSE(db->Close());
  }
  ASSERT_FALSE(before.empty());
  EXPECT_FALSE(testutil::CurrentMeta(path).IsFreelistPersisted());

  {
    auto db = open(true);
    EXPECT_EQ(listed(*db), before);  // loaded through the scan
    EXPECT_EQ(internals(*db).freepages(), before);
    EXPECT_EQ(findings(*db), std::vector<std::string>{});
    ASSERT_FALSE(fill(*db, 5, 10));
    ASSERT_FALSE(db->Close());
  }
  EXPECT_FALSE(testutil::CurrentMeta(path).IsFreelistPersisted());

  const common::Txid txid = testutil::CurrentMeta(path).Txid();
  {
    auto db = open(false);  // commits once during Open to store a list
    ASSERT_FALSE(db->Close());
  }
  const common::Meta m = testutil::CurrentMeta(path);
  EXPECT_TRUE(m.IsFreelistPersisted());
  EXPECT_EQ(m.Txid(), txid + 1);
  auto db = open(false);
  EXPECT_EQ(findings(*db), std::vector<std::string>{});
  ASSERT_FALSE(db->Close());
}

TEST_P(FreePagesTest, FailedCommitRebuildsTheListByTheScan) {
  testutil::FaultFS fs;
  auto db = open(true, fs.Opener());
  for (int round = 0; round < 3; ++round) ASSERT_FALSE(fill(*db, round, 300));
  const Pgids before = listed(*db);

  fs.FailNth(testutil::Op::WriteAt, 1, testutil::InjectedError("write"));
  EXPECT_TRUE(fill(*db, 3, 500));  // rolled back after allocating and freeing

  EXPECT_EQ(listed(*db), before);
  EXPECT_EQ(findings(*db), std::vector<std::string>{});
  ASSERT_FALSE(fill(*db, 4, 200));
  EXPECT_EQ(findings(*db), std::vector<std::string>{});
  ASSERT_FALSE(db->Close());
}

// The scan of a damaged tree fails the open with the scan's own text; the
// walk meets the damage either as a finding or as a fatal error of its task.
TEST_P(FreePagesTest, ScanOfADamagedTreeFailsTheOpen) {
  {
    auto db = open(true);
    ASSERT_FALSE(fill(*db, 0, 10));
    ASSERT_FALSE(db->Close());
  }
  // The root leaf holds bucket "b" alone.
  const common::Pgid broot = [&] {
    const common::Pgid root = testutil::CurrentMeta(path).RootBucket().RootPage();
    for (const auto& e : testutil::PageElements(path, root)) {
      if (e.key == "b") return common::InBucket::Read(e.value.data()).RootPage();
    }
    return common::Pgid{0};
  }();
  ASSERT_NE(broot, 0u) << "bucket b is expected on pages";
  const std::string pristine = testutil::ReadPage(path, broot);

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string want;  // the start of the error's message
  };
  const Case cases[] = {
      {"an equal twin key",
       [&] { testutil::OverwriteKey(path, broot, 1, testutil::PageElements(path, broot)[0].key); },
       "freepages: failed to get all reachable pages (key[1]="},
      {"a page that names another id",
       [&] { testutil::DamagePage(path, broot, [&](common::Page p) { p.SetId(broot + 1); }); },
       fmt::format("freepages: failed to get all reachable pages (assertion failed: Page "
                   "expected to be: {}, but self identifies as {})",
                   broot, broot + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WritePage(path, broot, pristine);
    c.damage();
    Options o = DefaultOptions;
    o.NoFreelistSync = true;
    o.FreelistType = GetParam();
    auto db = DB::Open(path, 0600, &o);
    ASSERT_FALSE(db) << "opened";
    EXPECT_TRUE(db.error().Is(ErrInvalid)) << db.error().Message();
    EXPECT_TRUE(db.error().Message().starts_with(c.want)) << db.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FreePagesTest, ::testing::Values("array", "hashmap"));

}  // namespace
}  // namespace tembra
