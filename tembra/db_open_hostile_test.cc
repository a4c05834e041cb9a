// Tests of Open on files another user may have left: what is not a regular
// file, empty and short files, symbolic links where the file is to be made,
// meta pages whose page ids no commit writes, and files of small pages that
// are shorter than the system's page.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using ::testing::HasSubstr;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<std::unique_ptr<DB>, errors::Error> open(const std::string& path, bool readOnly,
                                                       int pageSize = 4096) {
  Options o;
  o.ReadOnly = readOnly;
  o.PageSize = pageSize;
  return DB::Open(path, 0600, &o);
}

TEST(DBOpenHostile, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  testutil::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* kind;
  };
  for (const Case& c : {Case{fifo, "(a FIFO)"}, Case{"/dev/null", "(a character device)"},
                        Case{dir.file("dir"), "(a directory)"}}) {
    for (bool readOnly : {true, false}) {
      SCOPED_TRACE(c.path + (readOnly ? " read-only" : " writable"));
      // A FIFO without a writer would block an open without O_NONBLOCK for ever.
      auto db = open(c.path, readOnly);
      ASSERT_FALSE(db);
      // A directory does not even open for writing.
      if (c.path == dir.file("dir") && !readOnly) continue;
      EXPECT_TRUE(db.error().Is(errors::ErrInvalid)) << db.error().Message();
      EXPECT_THAT(db.error().Message(), HasSubstr(std::string("not a regular file ") + c.kind));
    }
  }
}

TEST(DBOpenHostile, EmptyAndShortFiles) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  std::ofstream(path, std::ios::binary).flush();

  // Read-only: nothing to read, and nothing is written.
  auto ro = open(path, true);
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().Is(errors::ErrInvalid));
  EXPECT_THAT(ro.error().Message(), HasSubstr("the file is empty"));

  // Writable: an empty file is a new database.
  {
    auto rw = open(path, false);
    ASSERT_TRUE(rw) << rw.error().Message();
    ASSERT_TRUE((*rw)->Close().ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 * 4096);

  // A file cut below its two meta pages is refused, saying so, and left alone.
  ASSERT_EQ(::truncate(path.c_str(), 4096 + 100), 0);
  for (bool readOnly : {true, false}) {
    auto db = open(path, readOnly);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Is(errors::ErrInvalid));
    EXPECT_THAT(db.error().Message(), HasSubstr("too few for two meta pages of 4096 bytes"));
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096 + 100);
}

TEST(DBOpenHostile, NothingIsCreatedThroughASymbolicLink) {
  testutil::TempDir dir;
  // A link where the new file is to be made, to a path that does not exist.
  const std::string target = dir.file("target.db");
  const std::string link = dir.file("link.db");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto db = open(link, false);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrnoError(EEXIST))) << db.error().Message();
  EXPECT_FALSE(exists(target));

  // A link to an existing database is followed.
  {
    auto made = open(target, false);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_TRUE((*made)->Update([](Tx& tx) -> errors::Error {
                  auto b = tx.CreateBucketIfNotExists("b");
                  if (!b) return b.error();
                  return (*b)->Put("k", "v");
                }).ok());
  }
  auto linked = open(link, false);
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_TRUE((*linked)->View([](Tx& tx) -> errors::Error {
                EXPECT_EQ(tx.Bucket("b")->Get("k"), "v");
                return {};
              }).ok());
}

// Rewrites meta page `which` of `path` with `change` and a checksum to match.
void rewriteMeta(const std::string& path, int which, const std::function<void(common::Meta&)>& change) {
  std::string page = testutil::ReadPage(path, static_cast<common::Pgid>(which), 1);
  common::Meta* m = common::Page(page.data()).Meta();
  change(*m);
  m->SetChecksum(m->Sum64());
  testutil::WritePage(path, static_cast<common::Pgid>(which), page);
}

TEST(DBOpenHostile, MetaWithAPageIdNoCommitWritesIsPassedOver) {
  struct Case {
    const char* name;
    std::function<void(common::Meta&)> change;
  };
  const Case cases[] = {
      {"root 0", [](common::Meta& m) { m.SetRootBucket(common::InBucket(0, 0)); }},
      {"root 1", [](common::Meta& m) { m.SetRootBucket(common::InBucket(1, 0)); }},
      {"root is the free-list page", [](common::Meta& m) { m.SetRootBucket(common::InBucket(2, 0)); }},
      {"root at the high-water mark", [](common::Meta& m) { m.SetRootBucket(common::InBucket(4, 0)); }},
      {"free list past the high-water mark", [](common::Meta& m) { m.SetFreelist(9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.file("db");
    { ASSERT_TRUE(open(path, false)); }
    // Meta 1 (txid 1) is current; with it damaged meta 0 (txid 0) is taken.
    rewriteMeta(path, 1, c.change);
    {
      auto db = open(path, true);
      ASSERT_TRUE(db) << db.error().Message();
      auto tx = (*db)->Begin(false);
      ASSERT_TRUE(tx);
      EXPECT_EQ((*tx)->ID(), 0);
      EXPECT_EQ((*tx)->Bucket("absent"), nullptr);
    }
    // With both damaged the file is invalid, not read.
    rewriteMeta(path, 0, c.change);
    auto db = open(path, true);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), errors::ErrInvalid) << db.error().Message();
  }
}

TEST(DBOpenHostile, SmallPagesOpenAgainWhileTheFileIsShorterThanTheSystemPage) {
  for (int pageSize : {128, 256, 512}) {
    for (bool commit : {false, true}) {
      SCOPED_TRACE(fmt::format("page size {}, commit {}", pageSize, commit));
      testutil::TempDir dir;
      const std::string path = dir.file("db");
      {
        Options o;
        o.PageSize = pageSize;
        o.NoGrowSync = true;  // the file keeps the pages it was written with
        auto db = DB::Open(path, 0600, &o);
        ASSERT_TRUE(db) << db.error().Message();
        if (commit) {
          ASSERT_TRUE((*db)->Update([](Tx& tx) -> errors::Error {
                        auto b = tx.CreateBucketIfNotExists("b");
                        if (!b) return b.error();
                        return (*b)->Put("k", "v");
                      }).ok());
        }
      }
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      ASSERT_LT(st.st_size, 4096);
      for (bool readOnly : {true, false}) {
        // Reopened without a page size option: the file's own is found.
        Options o;
        o.ReadOnly = readOnly;
        auto db = DB::Open(path, 0600, &o);
        ASSERT_TRUE(db) << db.error().Message();
        EXPECT_EQ((*db)->PageSize(), pageSize);
        if (commit) {
          EXPECT_TRUE((*db)->View([](Tx& tx) -> errors::Error {
                        EXPECT_EQ(tx.Bucket("b")->Get("k"), "v");
                        return {};
                      }).ok());
        }
      }
    }
  }
}

TEST(DBOpenHostile, SmallPagesAreFoundFromTheSecondMeta) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  { ASSERT_TRUE(open(path, false, 256)); }
  // Meta 0 unreadable: the page size comes from meta 1, 256 bytes in.
  testutil::WritePage(path, 0, std::string(80, '\0'));
  Options o;
  o.ReadOnly = true;
  auto db = DB::Open(path, 0600, &o);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->PageSize(), 256);
}

}  // namespace
}  // namespace tembra
