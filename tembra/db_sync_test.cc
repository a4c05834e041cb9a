// Tests of DB::Sync: the explicit flush that makes NoSync commits durable.
#include "tembra/db.h"

#include <gtest/gtest.h>

#include "tembra/bucket.h"
#include "tembra/testutil/fault_file.h"
#include "tembra/testutil/tempdir.h"

namespace tembra {
namespace {

using testutil::FaultFS;
using testutil::Op;

TEST(DBSyncTest, FlushesDataOfNoSyncCommits) {
  testutil::TempDir dir;
  FaultFS fs;
  Options o = DefaultOptions;
  o.NoSync = true;
  o.OpenFile = fs.Opener();
  auto db = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();

  // Creating the file during Open performs a flush of its own, so the counts restart here and the
  // zero expected below speaks for the commit alone.
  fs.ResetCounts();
  ASSERT_FALSE((*db)->Update([](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return (*b)->Put("k", "v");
  }));
  EXPECT_EQ(fs.Count(Op::Datasync), 0);  // the commit did not flush
  EXPECT_FALSE((*db)->Sync());
  EXPECT_EQ(fs.Count(Op::Datasync), 1);

  const errors::Error injected = testutil::InjectedError("datasync");
  // One datasync has already been counted, so the 1 means the next call from here on, not the
  // first since the reset.
  fs.FailNth(Op::Datasync, 1, injected);
  EXPECT_EQ((*db)->Sync(), injected);

  ASSERT_FALSE((*db)->Close());
  EXPECT_EQ((*db)->Sync(), ErrDatabaseNotOpen);
}

TEST(DBSyncTest, WorksOnReadOnlyHandle) {
  testutil::TempDir dir;
  // The temporary handle dies at the end of this statement, so the file exists and its writer's
  // lock is gone before the read-only open.
  ASSERT_TRUE(DB::Open(dir.file("db"), 0600, nullptr).has_value());
  Options o = DefaultOptions;
  o.ReadOnly = true;
  auto db = DB::Open(dir.file("db"), 0600, &o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_FALSE((*db)->Sync());
}

}  // namespace
}  // namespace tembra
