// Tests of compaction: live content is copied exactly, dead pages are left behind.
#include "tembra/compact.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/fatal.h"
#include "tembra/tx.h"
#include "tembra/tx_check.h"

namespace tembra {
namespace {

namespace fs = std::filesystem;

// Compacts source databases built in a fresh temporary directory and compares copy and source as
// text. Fill makes a source with much dead space, Contents renders all buckets, sequences and
// pairs through Render so that one string comparison covers the whole tree, Findings runs the
// consistency check, and LastTxid lets a test count commits. An errors::Error converts to true
// when it holds an error, so the assertions wrap database calls in ASSERT_FALSE or EXPECT_FALSE to
// demand success. The last tests cover refused destinations, a missing source and a source whose
// bucket tree loops.
class CompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the template
    // has to be a mutable string; afterwards it holds the name of the directory created.
    std::string tmpl = (fs::temp_directory_path() / "tembra-compact-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::unique_ptr<DB> Open(const std::string& path, bool readOnly = false) {
    Options o = DefaultOptions;
    o.ReadOnly = readOnly;
    auto db = DB::Open(path, 0600, &o);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a database. A failed open returns nullptr, which callers check with
    // ASSERT_TRUE.
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Renders every bucket (with its sequence) and pair, depth first in key order:
  // "[name seq=S]{key=value,...}".
  static std::string Render(Bucket& b) {
    std::string out;
    tembra::Cursor c = b.Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      if (e->IsBucket) {
        Bucket* child = b.GetBucket(e->Key);
        // The recursion closes each child before its next sibling, so an empty bucket still leaves
        // a trace, as in "[deep seq=3]{}". The sequence is part of the text, so a copy that lost
        // it would not compare equal.
        out += "[" + std::string(e->Key) + " seq=" +
               std::to_string(child->Sequence()) + "]{" + Render(*child) + "}";
      } else {
        out += std::string(e->Key) + "=" + std::string(e->Value) + ",";
      }
    }
    return out;
  }
  static std::string Contents(DB& db) {
    std::string out;
    EXPECT_FALSE(db.View([&](Tx& tx) {
      // Rendering starts at the root bucket, whose elements are the top-level buckets, so these
      // get their names and sequences printed by the same branch as nested ones.
      out = Render(*internals(tx).root());
      return errors::Error{};
    }));
    return out;
  }
  // The consistency check's findings on the current state.
  static std::vector<std::string> Findings(DB& db) {
    std::vector<std::string> out;
    EXPECT_FALSE(db.View([&](Tx& tx) {
      CheckQueue q = tx.Check();
      // The queue is drained inside the View callback, while the transaction being checked is
      // still open; an empty result from Receive ends the loop.
      for (auto e = q.Receive(); e; e = q.Receive()) out.push_back(e->Message());
      return errors::Error{};
    }));
    return out;
  }
  static std::int64_t LastTxid(DB& db) {
    std::int64_t id = -1;
    EXPECT_FALSE(db.View([&](Tx& tx) {
      id = tx.ID();
      return errors::Error{};
    }));
    return id;
  }

  // A file whose live content is small but which grew large: 400 values of
  // 8 KiB, then every one replaced with a short value; 2000 pairs of which
  // all but 20 are deleted; a large bucket deleted whole; also nested buckets,
  // an empty bucket and sequences.
  void Fill(DB& db) {
    const std::string big(8192, 'x');
    ASSERT_FALSE(db.Update([&](Tx& tx) {
      // Each bucket receives 2000 values of 1000 bytes, about 2 MB. The next transaction empties
      // one almost entirely and removes the other whole.
      for (const char* name : {"sparse", "dropped"}) {
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b) return b.error();
        for (int i = 0; i < 2000; ++i) {
          if (auto err = (*b)->Put(fmt::format("d{:05}", i), std::string(1000, 'd'))) return err;
        }
      }
      return errors::Error{};
    }));
    ASSERT_FALSE(db.Update([&](Tx& tx) {
      Bucket* b = tx.Bucket("sparse");
      for (int i = 0; i < 2000; ++i) {
        // Keeps d00000, d00100 and so on up to d01900, 20 pairs in all.
        if (i % 100 == 0) continue;
        if (auto err = b->Delete(fmt::format("d{:05}", i))) return err;
      }
      return tx.DeleteBucket("dropped");
    }));
    // The rounds commit separately, so the 400 values of 8192 bytes (3,276,800 bytes) reach the
    // file before the second round replaces them with short ones such as "vk0000".
    for (int round = 0; round < 2; ++round) {
      ASSERT_FALSE(db.Update([&](Tx& tx) {
        auto b = tx.CreateBucketIfNotExists("big");
        if (!b) return b.error();
        for (int i = 0; i < 400; ++i) {
          auto key = fmt::format("k{:04}", i);
          if (auto err = (*b)->Put(key, round == 0 ? big : "v" + key)) return err;
        }
        return errors::Error{};
      }));
    }
    ASSERT_FALSE(db.Update([&](Tx& tx) {
      auto outer = tx.CreateBucketIfNotExists("nested");
      if (!outer) return outer.error();
      if (auto err = (*outer)->SetSequence(9)) return err;
      if (auto err = (*outer)->Put("plain", "value")) return err;
      auto inner = (*outer)->CreateBucketIfNotExists("inner");
      if (!inner) return inner.error();
      if (auto err = (*inner)->SetSequence(7)) return err;
      for (int i = 0; i < 50; ++i) {
        if (auto err = (*inner)->Put(fmt::format("i{:03}", i), std::string(100, 'a' + i % 26)))
          return err;
      }
      auto deep = (*inner)->CreateBucketIfNotExists("deep");
      if (!deep) return deep.error();
      // The buckets deep and empty hold no pairs, so their existence and sequence are all a copy
      // can carry over. A walk that created buckets only when it met a pair would lose them.
      if (auto err = (*deep)->SetSequence(3)) return err;
      auto empty = tx.CreateBucketIfNotExists("empty");
      if (!empty) return empty.error();
      if (auto err = (*empty)->SetSequence(42)) return err;
      return errors::Error{};
    }));
  }

  fs::path dir_;
};

TEST_F(CompactTest, CopiesLiveContentIntoSmallerFile) {
  struct Case {
    std::int64_t txMaxSize;
    bool oneCommit;  // whether everything lands in a single commit
  };
  // Fill leaves 29,759 bytes of live keys, values and bucket names, far below 1 << 20, so that
  // limit is as good as none. At 512 each of the 20 pairs in sparse (6 + 1000 bytes) passes the
  // limit alone, which forces well over 10 commits.
  for (const Case& tc : {Case{0, true}, Case{-1, true}, Case{1 << 20, true}, Case{512, false}}) {
    SCOPED_TRACE(tc.txMaxSize);
    auto srcPath = Path("src.db");
    auto dstPath = Path("dst.db");
    // Every case reuses the same two paths, so files of the previous case must go first; otherwise
    // old content and transaction IDs would carry over.
    fs::remove(srcPath);
    fs::remove(dstPath);
    auto src = Open(srcPath);
    ASSERT_TRUE(src);
    Fill(*src);
    auto dst = Open(dstPath);
    ASSERT_TRUE(dst);
    const std::int64_t before = LastTxid(*dst);

    ASSERT_FALSE(Compact(*dst, *src, tc.txMaxSize));

    const std::string want = Contents(*src);
    EXPECT_NE(want.find("[deep seq=3]{}"), std::string::npos);
    EXPECT_NE(want.find("[empty seq=42]{}"), std::string::npos);
    // The leading comma shows that another pair precedes d01900, and the closing ",}" that it is
    // the last one in its bucket. Checking the source text first keeps the comparison with the
    // copy from passing on two equally wrong renderings.
    EXPECT_NE(want.find(",d01900=" + std::string(1000, 'd') + ",}"), std::string::npos);
    EXPECT_EQ(want.find("dropped"), std::string::npos);
    EXPECT_EQ(want.find("d01901"), std::string::npos);
    EXPECT_EQ(Contents(*dst), want);
    EXPECT_EQ(Findings(*dst), std::vector<std::string>{});
    // Reading through View commits nothing, so the difference counts only the commits made by
    // Compact.
    const std::int64_t commits = LastTxid(*dst) - before;
    if (tc.oneCommit) {
      EXPECT_EQ(commits, 1);
    } else {
      EXPECT_GT(commits, 10);
    }
    ASSERT_FALSE(src->Close());
    ASSERT_FALSE(dst->Close());
    EXPECT_LT(fs::file_size(dstPath) * 10, fs::file_size(srcPath));

    // The copy holds its content across a reopen.
    auto again = Open(dstPath, /*readOnly=*/true);
    ASSERT_TRUE(again);
    EXPECT_EQ(Contents(*again), want);
  }
}

TEST_F(CompactTest, PacksThePagesOfTheCopyFull) {
  // A bucket loaded in random order at the default fill; its copy is written
  // in key order and packed at fill 1.0, nested buckets too.
  auto src = Open(Path("src.db"));
  ASSERT_TRUE(src);
  ASSERT_FALSE(src->Update([&](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    auto nested = (*b)->CreateBucketIfNotExists("nested");
    if (!nested) return nested.error();
    for (int i = 0; i < 3000; ++i) {
      // 7919 shares no factor with 3000, so i * 7919 % 3000 visits each number from 0 to 2999
      // once, in scattered order: 0, 1919, 838, 2757 and so on. The largest product, 23,749,081,
      // fits in an int.
      const std::string k = fmt::format("k{:05}", i * 7919 % 3000);
      if (auto err = (*b)->Put(k, std::string(40, 'v'))) return err;
      if (auto err = (*nested)->Put(k, std::string(40, 'v'))) return err;
    }
    return errors::Error{};
  }));
  auto dst = Open(Path("dst.db"));
  ASSERT_TRUE(dst);
  ASSERT_FALSE(Compact(*dst, *src, 0));

  // Bytes in use per leaf byte: below 0.75 at 0.5, above 0.95 at 1.0.
  auto leafUse = [](DB& db) {
    double use = 0;
    EXPECT_FALSE(db.View([&](Tx& tx) {
      const BucketStats st = tx.Bucket("b")->Stats();
      // The division needs doubles; on integers a partly filled leaf would give 0.
      use = static_cast<double>(st.LeafInuse) / static_cast<double>(st.LeafAlloc);
      return errors::Error{};
    }));
    return use;
  };
  EXPECT_LT(leafUse(*src), 0.75);
  EXPECT_GT(leafUse(*dst), 0.95);
  EXPECT_EQ(Contents(*dst), Contents(*src));
  EXPECT_EQ(Findings(*dst), std::vector<std::string>{});
  ASSERT_FALSE(src->Close());
  ASSERT_FALSE(dst->Close());
}

TEST_F(CompactTest, CompactFileReportsSizes) {
  auto srcPath = Path("src.db");
  std::string want;
  {
    // This scope destroys the source's DB object before CompactFile opens the same path itself.
    auto src = Open(srcPath);
    ASSERT_TRUE(src);
    Fill(*src);
    want = Contents(*src);
  }
  auto dstPath = Path("dst.db");
  auto res = CompactFile(dstPath, srcPath, 4096);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->SrcSize, static_cast<std::int64_t>(fs::file_size(srcPath)));
  EXPECT_EQ(res->DstSize, static_cast<std::int64_t>(fs::file_size(dstPath)));
  EXPECT_LT(res->DstSize * 10, res->SrcSize);
  auto dst = Open(dstPath, /*readOnly=*/true);
  ASSERT_TRUE(dst);
  EXPECT_EQ(Contents(*dst), want);
}

TEST_F(CompactTest, Errors) {
  auto srcPath = Path("src.db");
  auto otherPath = Path("other.db");
  for (const auto& p : {srcPath, otherPath}) {
    auto db = Open(p);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Update([](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("b");
      return b ? errors::Error{} : b.error();
    }));
  }
  const auto otherSize = fs::file_size(otherPath);

  // An existing destination is never touched.
  auto res = CompactFile(otherPath, srcPath, 0);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "compact: destination " + otherPath + " exists");
  EXPECT_EQ(fs::file_size(otherPath), otherSize);

  // Nor is a destination that appears after the check: here the open call
  // itself makes it first.
  const std::string late = Path("late.db");
  Options o = DefaultOptions;
  // CompactFile uses this hook for both files, so it acts only on the destination path. The
  // temporary ofstream creates an empty file and closes it at once, after the existence check has
  // passed; the O_EXCL that CompactFile adds to the first open then makes OpenOsFile fail.
  o.OpenFile = [late](const std::string& path, int flags, mode_t mode) {
    if (path == late && !fs::exists(late)) std::ofstream{late};
    return OpenOsFile(path, flags, mode);
  };
  EXPECT_FALSE(CompactFile(late, srcPath, 0, &o).has_value());
  EXPECT_EQ(fs::file_size(late), 0u);  // an empty file would otherwise become a database

  // A missing source creates no destination.
  auto missing = CompactFile(Path("new.db"), Path("missing.db"), 0);
  EXPECT_FALSE(missing.has_value());
  // CompactFile reads the source's size before it opens either database, so it returns before the
  // destination could be created.
  EXPECT_FALSE(fs::exists(Path("new.db")));

  auto src = Open(srcPath);
  ASSERT_TRUE(src);
  EXPECT_EQ(Compact(*src, *src, 0).Message(),
            "compact: source and destination are the same database");
  auto readOnly = Open(otherPath, /*readOnly=*/true);
  ASSERT_TRUE(readOnly);
  // The source's read transaction begins without trouble; the error comes from starting the write
  // transaction on the destination.
  EXPECT_EQ(Compact(*readOnly, *src, 0), ErrDatabaseReadOnly);
}

TEST_F(CompactTest, ABucketNestedInItselfIsFatal) {
  const std::string srcPath = Path("loop.db");
  {
    auto db = Open(srcPath);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Update([](Tx& tx) {
      auto a = tx.CreateBucketIfNotExists("a");
      if (!a) return a.error();
      auto x = (*a)->CreateBucketIfNotExists("x");
      if (!x) return x.error();
      for (int i = 0; i < 40; ++i) {
        if (auto err = (*x)->Put(fmt::format("{:02}", i), std::string(100, 'x'))) return err;
      }
      return errors::Error{};
    }));
    // The steps below read and change the file directly by its path, so the database is closed
    // first.
    ASSERT_FALSE(db->Close());
  }
  // x's stored root becomes a's own root page.
  const common::Pgid top = testutil::CurrentMeta(srcPath).RootBucket().RootPage();
  common::Pgid a = 0;
  for (const auto& e : testutil::PageElements(srcPath, top)) {
    // The value of a bucket element starts with the bucket's header, which holds its root page.
    // Zero stands for an inline bucket or for no match, and the assertion after the loop rules out
    // both.
    if (e.key == "a") a = common::InBucket::Read(e.value.data()).RootPage();
  }
  ASSERT_NE(a, 0u);
  testutil::DamagePage(srcPath, a, [&](common::Page p) {
    common::leafPageElement e = p.LeafPageElement(0);
    // x is the only key in a, so it has to be element 0 of a's root page; the check guards against
    // overwriting something else.
    ASSERT_EQ(e.Key(), "x");
    common::StoreAt(const_cast<char*>(e.Value().data()), a);
  });
  auto src = Open(srcPath, /*readOnly=*/true);
  auto dst = Open(Path("dst.db"));
  ASSERT_TRUE(src && dst);
  // The walk starts with roots [top] and pushes a when it enters bucket a. Opening x then yields
  // root page a again, which is already in the list, so the message names page a and lists top
  // before a.
  testutil::ExpectFatal([&] { (void)Compact(*dst, *src, 0); },
                        fmt::format("page {0}: bucket nested in itself (buckets: [{1} {0}])", a,
                                    top));
}

}  // namespace
}  // namespace tembra
