// A StrictMode commit runs the consistency check before its meta page write:
// a healthy commit goes through, a damaged view panics and stays uncommitted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/verify.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/fatal.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using errors::Error;

class StrictModeTest : public ::testing::Test {
 protected:
  std::unique_ptr<DB> open() {
    Options o = DefaultOptions;
    o.PageSize = 4096;
    auto r = DB::Open(path, 0600, &o);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return nullptr;
    (*r)->StrictMode = true;
    return std::move(*r);
  }

  static Error put(DB& db, const std::string& key) {
    return db.Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      return (*b)->Put(key, std::string(200, 'v'));
    });
  }

  testutil::TempDir dir;
  std::string path = dir.file("db");
};

TEST_F(StrictModeTest, HealthyCommitsGoThrough) {
  auto db = open();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(put(*db, "k" + std::to_string(i)));
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(testutil::CurrentMeta(path).Txid(), 21u);
}

TEST_F(StrictModeTest, DamagedViewPanicsWithEveryFindingAndDoesNotCommit) {
  {
    auto db = open();
    ASSERT_FALSE(put(*db, "a"));
    ASSERT_FALSE(db->Close());
  }
  // Two free pages are dropped from the stored list: lost to both the trees
  // and the list.
  const common::Pgids freed = testutil::StoredFreelist(path);
  ASSERT_GE(freed.size(), 2u);
  testutil::RewriteFreelist(path, common::Pgids(freed.begin() + 2, freed.end()));
  const common::Txid durable = testutil::CurrentMeta(path).Txid();

  auto db = open();
  try {
    (void)put(*db, "b");
    ADD_FAILURE() << "the commit did not panic";
  } catch (const common::FatalError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("check fail: page {}: unreachable unfreed\n"
                                                 "page {}: unreachable unfreed",
                                                 freed[0], freed[1]));
  }
  // The writer was released by the update's clean-up; nothing became durable.
  db->StrictMode = false;
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx);
  EXPECT_EQ((*tx)->ID(), static_cast<std::int64_t>(durable) + 1);
  EXPECT_EQ((*tx)->Bucket("b")->Get("b"), std::nullopt);
  ASSERT_FALSE((*tx)->Rollback());
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(testutil::CurrentMeta(path).Txid(), durable);
}

// A commit whose check failed has taken pages from the free list; however the
// caller ends the transaction afterwards, the list gets exactly those back, so
// the next commit stores no smaller list than before.
TEST_F(StrictModeTest, EndingTheTransactionAfterAFailedCheckGivesItsPagesBack) {
  {
    auto db = open();
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(put(*db, "k" + std::to_string(i)));
    ASSERT_FALSE(db->Close());
  }
  // One free page dropped from the stored list makes every strict check fail.
  const common::Pgids freed = testutil::StoredFreelist(path);
  ASSERT_GE(freed.size(), 2u);
  testutil::RewriteFreelist(path, common::Pgids(freed.begin() + 1, freed.end()));
  const std::string lost = fmt::format("page {}: unreachable unfreed", freed[0]);

  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Tx>&)> end;
  };
  const Case cases[] = {
      {"Rollback", [](std::unique_ptr<Tx>& tx) { ASSERT_FALSE(tx->Rollback()); }},
      {"destroyed", [](std::unique_ptr<Tx>& tx) { tx.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open();
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx);
    auto b = (*tx)->CreateBucketIfNotExists("b");
    ASSERT_TRUE(b);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE((*b)->Put("n" + std::to_string(i), "v"));
    EXPECT_THAT(testutil::PanicText([&] { (void)(*tx)->Commit(); }),
                ::testing::StartsWith("check fail: " + lost));
    c.end(*tx);

    db->StrictMode = false;
    ASSERT_FALSE(put(*db, "after"));
    auto ro = db->Begin(false);
    ASSERT_TRUE(ro);
    std::vector<std::string> findings;
    for (const Error& e : (*ro)->Check()) findings.push_back(e.Message());
    EXPECT_EQ(findings, std::vector<std::string>{lost});
    ASSERT_FALSE((*ro)->Rollback());
    ASSERT_FALSE(db->Close());
  }
}

}  // namespace
}  // namespace tembra
