// Deleting from buckets over real database files: the errors of the new
// operations, rebalance at commit (the tree shrinks, freed pages are reused),
// removal of whole buckets with everything nested in them, deleting under a
// cursor, sequences, statistics and the element walks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using errors::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Zero-padding to six digits makes byte order equal numeric order, so loops over i meet the keys
// in stored order. Each key below 1000000 is exactly 9 bytes, such as key000005, and
// StatsOfStoredForms builds its byte sums on that length.
std::string key(int i) { return fmt::format("key{:06d}", i); }

// Overflow pages count too, so the sum can be set against free list counts. A bucket stored inline
// has no pages of its own and gives 0.
std::int64_t pages(const BucketStats& s) {
  return s.BranchPageN + s.BranchOverflowN + s.LeafPageN + s.LeafOverflowN;
}

// Turns the errors into text so that a failing matcher prints the messages themselves.
std::vector<std::string> findings(Tx& tx) {
  std::vector<std::string> out;
  for (const Error& f : tx.Check()) out.push_back(f.Message());
  return out;
}

class BucketDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = DefaultOptions;
    // The page size is fixed because StatsOfStoredForms multiplies by 4096 and other tests need
    // trees of a certain depth.
    o.PageSize = 4096;
    auto r = DB::Open(dir_.file("db"), 0600, &o);
    ASSERT_TRUE(r) << r.error().Message();
    db = std::move(*r);
    // Every commit runs the consistency check; a finding is a fatal error.
    db->StrictMode = true;
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed open, and db is null then.
    if (db) (void)db->Close();
  }

  std::unique_ptr<Tx> begin(bool writable) {
    // EXPECT is used because ASSERT needs a function returning void. A failure is recorded and the
    // caller gets a null pointer.
    auto r = db->Begin(writable);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  // Puts keys [from, to) with `valueSize`-byte values into `name` (created when
  // missing) and commits.
  void fill(const std::string& name, int from, int to, std::size_t valueSize = 100) {
    // An Error converts to true when it holds an error, so ASSERT_FALSE demands success here and
    // throughout. A failure leaves only this helper; the calling test runs on.
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists(name);
      if (!b) return b.error();
      for (int i = from; i < to; ++i) {
        if (Error err = (*b)->Put(key(i), std::string(valueSize, 'v'))) return err;
      }
      return {};
    }));
  }

  // Reads in a transaction of its own, so it shows committed state only. A missing bucket fails
  // the test and yields zeroed statistics.
  BucketStats stats(const std::string& name) {
    BucketStats s;
    EXPECT_FALSE(db->View([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket(name);
      EXPECT_NE(b, nullptr);
      if (b != nullptr) s = b->Stats();
      return {};
    }));
    return s;
  }

  std::int64_t size() {
    auto tx = begin(false);
    return tx ? tx->Size() : 0;
  }

  // Declared before db so that it is destroyed after it: the database object goes first, then the
  // directory holding its file.
  testutil::TempDir dir_;
  std::unique_ptr<DB> db;
};

TEST_F(BucketDeleteTest, ErrorsOfEachOperation) {
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    if (auto c = (*b)->CreateBucket("nested"); !c) return c.error();
    return (*b)->Put("plain", "v");
  }));

  // The reader and the writer are open side by side, so one table can mix both kinds of handle.
  // Both see the bucket committed above.
  auto ro = begin(false);
  Bucket* rb = ro->Bucket("b");
  ASSERT_NE(rb, nullptr);
  auto rw = begin(true);
  Bucket* wb = rw->Bucket("b");
  ASSERT_NE(wb, nullptr);
  Cursor onBucket = wb->Cursor();
  ASSERT_TRUE(onBucket.Seek("nested"));
  Cursor roCursor = rb->Cursor();
  // "nested" sorts before "plain", so this cursor also stands on a bucket. Its Delete must still
  // report ErrTxNotWritable, which means the writable check comes before the check of the
  // element's kind.
  ASSERT_TRUE(roCursor.First());

  struct Case {
    const char* what;
    std::function<Error()> op;
    Error want;
  };
  // Reduces a result of any value type to its Error, empty on success, so that calls returning a
  // value fit the same table as calls returning an Error.
  auto err = [](const auto& r) { return r ? Error{} : r.error(); };
  // The operations share the two open transactions, and each must leave the data as it was or
  // later rows would see something else. Deleting a missing key counts as success, while deleting
  // a missing bucket is an error.
  const std::vector<Case> cases = {
      {"Delete read-only", [&] { return rb->Delete("plain"); }, errors::ErrTxNotWritable},
      {"DeleteBucket read-only", [&] { return rb->DeleteBucket("nested"); },
       errors::ErrTxNotWritable},
      {"Tx::DeleteBucket read-only", [&] { return ro->DeleteBucket("b"); },
       errors::ErrTxNotWritable},
      {"CreateBucket read-only", [&] { return err(rb->CreateBucket("x")); },
       errors::ErrTxNotWritable},
      {"SetSequence read-only", [&] { return rb->SetSequence(3); }, errors::ErrTxNotWritable},
      {"NextSequence read-only", [&] { return err(rb->NextSequence()); },
       errors::ErrTxNotWritable},
      {"Cursor::Delete read-only", [&] { return roCursor.Delete(); }, errors::ErrTxNotWritable},
      {"Delete of a bucket", [&] { return wb->Delete("nested"); }, errors::ErrIncompatibleValue},
      {"Cursor::Delete of a bucket", [&] { return onBucket.Delete(); },
       errors::ErrIncompatibleValue},
      {"DeleteBucket of a plain pair", [&] { return wb->DeleteBucket("plain"); },
       errors::ErrIncompatibleValue},
      {"DeleteBucket missing", [&] { return wb->DeleteBucket("missing"); },
       errors::ErrBucketNotFound},
      {"DeleteBucket empty name", [&] { return wb->DeleteBucket(""); },
       errors::ErrBucketNotFound},
      {"Tx::DeleteBucket missing", [&] { return rw->DeleteBucket("missing"); },
       errors::ErrBucketNotFound},
      {"CreateBucket existing", [&] { return err(wb->CreateBucket("nested")); },
       errors::ErrBucketExists},
      {"Tx::CreateBucket existing", [&] { return err(rw->CreateBucket("b")); },
       errors::ErrBucketExists},
      {"CreateBucket on a plain pair", [&] { return err(wb->CreateBucket("plain")); },
       errors::ErrIncompatibleValue},
      {"CreateBucket empty name", [&] { return err(wb->CreateBucket("")); },
       errors::ErrBucketNameRequired},
      {"Delete missing key", [&] { return wb->Delete("missing"); }, Error{}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(), c.want) << c.what;

  // Nothing changed.
  EXPECT_EQ(wb->Get("plain"), "v");
  // Both elements must have survived the failed deletes, including those aimed at the wrong kind.
  EXPECT_NE(wb->GetBucket("nested"), nullptr);

  // The commit may remap the file, which waits for open readers.
  ASSERT_FALSE(ro->Rollback());
  ASSERT_FALSE(rw->Commit());
  // The transaction objects stay alive here, only ended, so the old handles can still be called.
  // "plain" and "nested" still exist, and onBucket gave ErrIncompatibleValue while open, so
  // ErrTxClosed shows that the closed check comes first.
  const std::vector<Case> closed = {
      {"Delete", [&] { return wb->Delete("plain"); }, errors::ErrTxClosed},
      {"DeleteBucket", [&] { return wb->DeleteBucket("nested"); }, errors::ErrTxClosed},
      {"Tx::DeleteBucket", [&] { return rw->DeleteBucket("b"); }, errors::ErrTxClosed},
      {"CreateBucket", [&] { return err(wb->CreateBucket("x")); }, errors::ErrTxClosed},
      {"SetSequence", [&] { return wb->SetSequence(1); }, errors::ErrTxClosed},
      {"NextSequence", [&] { return err(wb->NextSequence()); }, errors::ErrTxClosed},
      {"Cursor::Delete", [&] { return onBucket.Delete(); }, errors::ErrTxClosed},
      {"ForEach", [&] { return wb->ForEach([](auto, auto) { return Error{}; }); },
       errors::ErrTxClosed},
      {"Tx::ForEach", [&] { return rw->ForEach([](auto, auto) { return Error{}; }); },
       errors::ErrTxClosed},
  };
  for (const Case& c : closed) EXPECT_EQ(c.op(), c.want) << "closed: " << c.what;
  // Cursor moves and Stats have no error to return, so a closed transaction shows as no element
  // and as zeroed statistics.
  EXPECT_FALSE(onBucket.First());
  EXPECT_FALSE(roCursor.Seek("plain"));
  EXPECT_EQ(wb->Stats(), BucketStats{});
}

TEST_F(BucketDeleteTest, DeletingMostKeysShrinksTheTreeAndFreedPagesAreReused) {
  // A constant known at compile time, which the captureless lambdas below can read. Each of the
  // four rules keeps n / 20 = 200 keys; the middle run, for example, is 2000 to 2199.
  const int n = 4000;
  // Which keys stay: spread out, or one run at the start, in the middle or at
  // the end (whole subtrees empty then).
  struct Case {
    const char* what;
    std::function<bool(int)> keep;
  };
  const std::vector<Case> cases = {
      {"every 20th", [](int i) { return i % 20 == 0; }},
      {"the first run", [](int i) { return i < n / 20; }},
      {"a middle run", [](int i) { return i >= n / 2 && i < n / 2 + n / 20; }},
      {"the last run", [](int i) { return i >= n - n / 20; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own bucket, and the earlier ones stay in the file, so a fault in reusing
    // freed pages could also damage them and be found by the strict check.
    const std::string name = std::string("big ") + c.what;
    fill(name, 0, n);
    const BucketStats before = stats(name);
    ASSERT_EQ(before.KeyN, n);
    // A pair takes 16 + 9 + 100 = 125 bytes, so a page holds at most 32 and 4000 pairs need at
    // least 125 leaves. Three levels are required so that merging has to work on branches as well
    // as leaves.
    ASSERT_GE(before.Depth, 3);

    std::vector<std::string> want;
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket(name);
      // All deletes share one transaction, so the commit has to rebalance many thinned or empty
      // nodes at once. want is filled in ascending order, the order the walks are compared with.
      for (int i = 0; i < n; ++i) {
        if (c.keep(i)) {
          want.push_back(key(i));
        } else if (Error err = b->Delete(key(i))) {
          return err;
        }
      }
      return {};
    }));
    const BucketStats after = stats(name);
    EXPECT_EQ(after.KeyN, static_cast<std::int64_t>(want.size()));
    EXPECT_LT(after.Depth, before.Depth);
    // 200 of 4000 pairs is 5 percent of the data. The bound of a tenth of the pages leaves room
    // for partly filled pages but fails if thinned leaves are not merged.
    EXPECT_LT(pages(after) * 10, pages(before)) << pages(after) << " of " << pages(before);

    // The remaining keys read back in order, both ways.
    ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket(name);
      std::vector<std::string> fwd, bwd;
      Cursor cur = b->Cursor();
      for (auto e = cur.First(); e; e = cur.Next()) fwd.emplace_back(e->Key);
      // Inserting at the front turns the backward walk into ascending order, so both walks compare
      // with the same list.
      for (auto e = cur.Last(); e; e = cur.Prev()) bwd.insert(bwd.begin(), std::string(e->Key));
      EXPECT_EQ(fwd, want);
      EXPECT_EQ(bwd, want);
      EXPECT_EQ(b->Get(want[1]), std::string(100, 'v'));
      // Key 1001 is dropped by all four rules: it is no multiple of 20 and lies outside the runs
      // 0-199, 2000-2199 and 3800-3999.
      EXPECT_EQ(b->Get(key(n / 4 + 1)), std::nullopt);
      return {};
    }));
  }

  // Later writes of about half the free space left take pages from the free
  // list: the file's used size does not grow.
  const std::int64_t used = size();
  const Stats free1 = db->Stats();
  // Guards the premise of the next checks: with too few free pages the file would have to grow for
  // a good reason. Pending pages are freed ones not yet released for use.
  ASSERT_GT(free1.FreePageN + free1.PendingPageN, 200);
  fill("other", 0, n / 4);
  EXPECT_EQ(size(), used);
  // Compared with free plus pending, since pages pending at the first snapshot may have moved to
  // the free count by the second.
  EXPECT_LT(db->Stats().FreePageN, free1.FreePageN + free1.PendingPageN);
}

TEST_F(BucketDeleteTest, DeletingEverythingLeavesAnEmptyRootLeaf) {
  fill("b", 0, 1000);
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    Cursor c = b->Cursor();
    // Deletes from the back, so each Prev has to step from a place whose element is gone, across
    // leaves that empty one after another.
    for (auto e = c.Last(); e; e = c.Prev()) {
      if (Error err = c.Delete()) return err;
    }
    return {};
  }));
  const BucketStats s = stats("b");
  EXPECT_EQ(s.KeyN, 0);
  EXPECT_EQ(s.Depth, 1);
  // Empty and without nested buckets: back to inline form.
  EXPECT_EQ(s.InlineBucketN, 1);
  EXPECT_EQ(pages(s), 0);
  // The bucket must take new pairs again after it has fallen back to the inline form.
  fill("b", 0, 10);
  EXPECT_EQ(stats("b").KeyN, 10);
}

TEST_F(BucketDeleteTest, DeleteBucketFreesEveryNestedPage) {
  // tree/{pairs, child/{pairs, grand/{pairs}}, small/{one pair}}
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto tree = tx.CreateBucket("tree");
    if (!tree) return tree.error();
    auto child = (*tree)->CreateBucket("child");
    if (!child) return child.error();
    auto grand = (*child)->CreateBucket("grand");
    if (!grand) return grand.error();
    auto small = (*tree)->CreateBucket("small");
    if (!small) return small.error();
    if (Error err = (*small)->Put("k", "v")) return err;
    for (int i = 0; i < 300; ++i) {
      // Writes to the three levels alternate, so the parent and nested handles must all stay
      // usable while each tree grows. Each bucket gets 300 pairs of 225 bytes, far more than one
      // page.
      for (Bucket* b : {*tree, *child, *grand}) {
        if (Error err = b->Put(key(i), std::string(200, 'x'))) return err;
      }
    }
    return {};
  }));
  // A bystander whose pairs must survive the removal of its neighbour.
  fill("keep", 0, 50);
  const BucketStats tree = stats("tree");
  // The count includes "tree" itself along with child, grand and small; only small fits inline.
  // The statistics cover nested buckets too, which is why pages(tree) can serve below as the total
  // to be freed.
  ASSERT_EQ(tree.BucketN, 4);
  ASSERT_EQ(tree.InlineBucketN, 1);
  const Stats before = db->Stats();

  auto tx = begin(true);
  // Changes made to nested buckets before the removal are dropped with them.
  Bucket* grand = tx->Bucket("tree")->GetBucket("child")->GetBucket("grand");
  ASSERT_NE(grand, nullptr);
  // Gives the innermost bucket unsaved changes, so the removal has to discard nodes in memory as
  // well as free stored pages.
  ASSERT_FALSE(grand->Put("new", "v"));
  ASSERT_FALSE(grand->Delete(key(5)));
  ASSERT_FALSE(tx->DeleteBucket("tree"));
  EXPECT_EQ(tx->Bucket("tree"), nullptr);
  // A pointer handed out earlier shows an empty bucket that takes no writes.
  EXPECT_EQ(grand->Get(key(1)), std::nullopt);
  EXPECT_FALSE(grand->Cursor().First());
  // The transaction is still open, so the error names the missing bucket and not a closed
  // transaction.
  EXPECT_EQ(grand->Put("k", "v"), errors::ErrBucketNotFound);
  EXPECT_EQ(grand->Delete("k"), errors::ErrBucketNotFound);
  EXPECT_EQ(grand->CreateBucketIfNotExists("x").error(), errors::ErrBucketNotFound);
  EXPECT_EQ(grand->SetSequence(4), errors::ErrBucketNotFound);
  ASSERT_FALSE(tx->Commit());  // the strict check finds no page left behind

  // Every page of the removed tree went to the free list.
  const Stats after = db->Stats();
  // At least, not exactly: the commit may free other pages that it replaces while writing.
  EXPECT_GE(after.FreePageN + after.PendingPageN,
            before.FreePageN + before.PendingPageN + pages(tree));
  ASSERT_FALSE(db->View([&](Tx& rtx) -> Error {
    EXPECT_EQ(rtx.Bucket("tree"), nullptr);
    EXPECT_EQ(rtx.Bucket("keep")->Stats().KeyN, 50);
    EXPECT_THAT(findings(rtx), IsEmpty());
    return {};
  }));

  // The name is free again, and a bucket created and removed in one
  // transaction leaves nothing behind.
  ASSERT_FALSE(db->Update([&](Tx& t) -> Error {
    auto b = t.CreateBucket("tree");
    if (!b) return b.error();
    // A bucket created under the old name must not pick up the old pairs.
    EXPECT_EQ((*b)->Stats().KeyN, 0);
    auto tmp = t.CreateBucket("tmp");
    if (!tmp) return tmp.error();
    // 100 pairs of 125 bytes exceed one page, yet tmp has not been committed when it is removed,
    // so its contents exist only in this transaction.
    for (int i = 0; i < 100; ++i) {
      if (Error err = (*tmp)->Put(key(i), std::string(100, 'y'))) return err;
    }
    return t.DeleteBucket("tmp");
  }));
  std::vector<std::string> names;
  ASSERT_FALSE(db->View([&](Tx& t) -> Error {
    return t.ForEach([&](std::string_view name, Bucket* b) -> Error {
      EXPECT_NE(b, nullptr);
      names.emplace_back(name);
      return {};
    });
  }));
  EXPECT_THAT(names, ElementsAre("keep", "tree"));
}

// A tree of several leaves and a branch level: deleting under the cursor at
// any position (leaf ends included) and stepping on in either direction.
TEST_F(BucketDeleteTest, CursorDeleteThenStep) {
  const int n = 200;
  fill("b", 0, n, 300);
  // A pair takes 325 bytes, so a page holds at most 12 and the 200 keys span at least 17 leaves.
  // Trying every i therefore hits the first and last element of each leaf.
  ASSERT_GE(stats("b").Depth, 2);

  for (int i = 0; i < n; ++i) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(fmt::format("delete {} then {}", i, forward ? "Next" : "Prev"));
      auto tx = begin(true);
      Bucket* b = tx->Bucket("b");
      Cursor c = b->Cursor();
      ASSERT_EQ(c.Seek(key(i))->Key, key(i));
      ASSERT_FALSE(c.Delete());
      ASSERT_FALSE(c.Delete());  // nothing under the cursor: no change
      // The step must land on the neighbour of the deleted key. At i = 0 with Prev this is -1 and
      // at i = 199 with Next it is 200, both meaning that the walk ends.
      const int want = forward ? i + 1 : i - 1;
      auto e = forward ? c.Next() : c.Prev();
      if (want < 0 || want >= n) {
        EXPECT_FALSE(e);
      } else {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Key, key(want));
      }
      EXPECT_EQ(b->Get(key(i)), std::nullopt);
      // The following key may move into the freed slot, so this makes sure the second Delete did
      // not take it.
      if (i + 1 < n) {
        EXPECT_TRUE(b->Get(key(i + 1)));
      }
      // Rolling back gives each of the 400 runs the full tree again.
      ASSERT_FALSE(tx->Rollback());
    }
  }

  // Deleting every other key in one forward walk, then committing.
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    Cursor c = tx.Bucket("b")->Cursor();
    bool del = true;
    // Starts by deleting key 0 and then alternates. If Next skipped or repeated an element after a
    // delete, the alternation would shift and the keys left would not be exactly 1, 3, up to 199.
    for (auto e = c.First(); e; e = c.Next(), del = !del) {
      if (del) {
        if (Error err = c.Delete()) return err;
      }
    }
    return {};
  }));
  std::vector<std::string> left;
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    return tx.Bucket("b")->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
      EXPECT_TRUE(v);
      left.emplace_back(k);
      return Error{};
    });
  }));
  std::vector<std::string> want;
  for (int i = 1; i < n; i += 2) want.push_back(key(i));
  EXPECT_EQ(left, want);
}

// Changes made while a walk is under way (by the walk's own function or
// between cursor moves) are seen: the walk goes on from the key it last showed.
TEST_F(BucketDeleteTest, WalksSeeChangesMadeDuringThem) {
  // At most 99, so that two digits keep the keys in numeric order and three bytes long.
  const int n = 60;
  auto k = [](int i) { return fmt::format("k{:02d}", i); };
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    for (int i = 0; i < n; ++i) {
      if (Error err = (*b)->Put(k(i), std::string(300, 'v'))) return err;
    }
    return {};
  }));
  // The walks must cross leaf boundaries while the tree changes under them.
  ASSERT_GE(stats("b").LeafPageN, 3);

  using Change = std::function<Error(Bucket*, std::string_view)>;
  struct Case {
    const char* what;
    Change change;         // made for every key visited
    std::string visited;   // keys visited, index part only
    int left;              // pairs left afterwards
  };
  auto index = [](std::string_view key) { return std::string(key.substr(1)); };
  // Tells the starting keys from added ones by length: "k07" has 3 bytes, "k07x" has 4. Without
  // this test the change would extend "k07x" to "k07xx" and so on, and the walk would not end.
  auto original = [](std::string_view key) { return key.size() == 3; };
  std::string all, everyOther, withX;
  for (int i = 0; i < n; ++i) {
    all += fmt::format("{:02d} ", i);
    if (i % 2 == 0) everyOther += fmt::format("{:02d} ", i);
    withX += fmt::format("{:02d} {:02d}x ", i, i);
  }
  const std::vector<Case> cases = {
      {"delete the current key", [](Bucket* b, std::string_view key) { return b->Delete(key); },
       all, 0},
      {"delete the next key",
       [&](Bucket* b, std::string_view key) {
         // At k00 this removes k01, so the walk goes on to k02, and so on to k58, which removes
         // k59. The 30 even keys are visited and stay.
         return b->Delete(fmt::format("k{:02d}", std::stoi(index(key)) + 1));
       },
       everyOther, n / 2},
      {"put a key right after the current one",
       [&](Bucket* b, std::string_view key) {
         // "k07x" sorts between "k07" and "k08", ahead of the walk, so it has to be visited. That
         // makes 120 visits and 120 pairs.
         return original(key) ? b->Put(std::string(key) + "x", "new") : Error{};
       },
       withX, 2 * n},
      {"put a key before the current one",
       [&](Bucket* b, std::string_view key) {
         // "ak07" sorts before every key starting with k, so it lands behind the walk: 60 visits
         // as before, but 120 pairs at the end.
         return original(key) ? b->Put("a" + std::string(key), "new") : Error{};
       },
       all, 2 * n},
  };
  for (const Case& c : cases) {
    // ForEach and a hand-written cursor loop must give the same result for each change.
    for (bool cursor : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.what, cursor ? "cursor" : "ForEach"));
      auto tx = begin(true);
      Bucket* b = tx->Bucket("b");
      std::string visited;
      if (cursor) {
        Cursor cur = b->Cursor();
        for (auto e = cur.First(); e; e = cur.Next()) {
          if (e->Key[0] != 'k') continue;
          // Recorded before the change, which may delete the very pair that e->Key refers to.
          visited += index(e->Key) + " ";
          ASSERT_FALSE(c.change(b, e->Key));
        }
      } else {
        ASSERT_FALSE(b->ForEach([&](std::string_view key, std::optional<std::string_view>) {
          if (key[0] != 'k') return Error{};
          visited += index(key) + " ";
          return c.change(b, key);
        }));
      }
      EXPECT_EQ(visited, c.visited);
      int left = 0;
      // Counts every pair, including the added ones starting with "a" that the walk above leaves
      // out.
      ASSERT_FALSE(b->ForEach([&](auto, auto) {
        ++left;
        return Error{};
      }));
      EXPECT_EQ(left, c.left);
      ASSERT_FALSE(tx->Rollback());
    }
  }

  // Backwards: removing the element before the current one skips it.
  auto tx = begin(true);
  Bucket* b = tx->Bucket("b");
  Cursor cur = b->Cursor();
  std::string visited, want;
  for (auto e = cur.Last(); e; e = cur.Prev()) {
    visited += index(e->Key) + " ";
    const int i = std::stoi(index(e->Key));
    // From k59 this removes k58, so Prev gives k57. The walk meets odd keys only and ends at k01
    // after removing k00, so i - 1 does not fall below 0.
    ASSERT_FALSE(b->Delete(k(i - 1)));
  }
  for (int i = n - 1; i >= 0; i -= 2) want += fmt::format("{:02d} ", i);
  EXPECT_EQ(visited, want);
  // Ended before the Update below opens a write transaction of its own.
  ASSERT_FALSE(tx->Rollback());

  // Removing every top-level bucket during the walk over them.
  ASSERT_FALSE(db->Update([&](Tx& t) -> Error {
    // "b" is still there from the first commit, since the runs above were rolled back; with these
    // three the walk meets four names.
    for (const char* name : {"a", "c", "d"}) {
      if (auto r = t.CreateBucket(name); !r) return r.error();
    }
    std::vector<std::string> names;
    Error err = t.ForEach([&](std::string_view name, Bucket*) {
      names.emplace_back(name);
      return t.DeleteBucket(name);
    });
    EXPECT_THAT(names, ElementsAre("a", "b", "c", "d"));
    // With no bucket left the function is not called, and the walk still succeeds.
    EXPECT_FALSE(t.ForEach([](std::string_view name, Bucket*) -> Error {
      ADD_FAILURE() << "left: " << name;
      return {};
    }));
    return err;
  }));
}

TEST_F(BucketDeleteTest, SequencesPersistPerBucket) {
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto a = tx.CreateBucket("a");  // stays inline
    if (!a) return a.error();
    auto p = tx.CreateBucket("p");  // on pages
    if (!p) return p.error();
    for (int i = 0; i < 100; ++i) {
      if (Error err = (*p)->Put(key(i), std::string(100, 'p'))) return err;
    }
    EXPECT_EQ((*a)->Sequence(), 0u);
    // NextSequence adds one and returns the new value, so the first call gives 1, and 42 follows
    // the 41 set below.
    EXPECT_EQ((*a)->NextSequence(), 1u);
    EXPECT_EQ((*a)->NextSequence(), 2u);
    return (*p)->SetSequence(41);
  }));
  // A bucket whose only change is its sequence is written back too.
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("p")->NextSequence(), 42u);
    return {};
  }));
  // A rolled-back change of the sequence is gone.
  const Error rollBack = Error::New("roll back");
  // Update hands back the function's own error unchanged. Bucket "a" must still read 2 after the
  // reopening, not 7.
  EXPECT_EQ(db->Update([&](Tx& tx) -> Error {
    EXPECT_FALSE(tx.Bucket("a")->SetSequence(7));
    return rollBack;
  }),
            rollBack);

  // Closing and reopening makes the final reads come from the file and not from state kept in
  // memory.
  ASSERT_FALSE(db->Close());
  Options o = DefaultOptions;
  auto r = DB::Open(dir_.file("db"), 0600, &o);
  ASSERT_TRUE(r);
  db = std::move(*r);
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("a")->Sequence(), 2u);
    EXPECT_EQ(tx.Bucket("p")->Sequence(), 42u);
    EXPECT_EQ(tx.Bucket("p")->Stats().KeyN, 100);
    return {};
  }));
}

TEST_F(BucketDeleteTest, StatsOfStoredForms) {
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    for (const char* name : {"empty", "inline", "leaf", "overflow", "nested", "branch"}) {
      if (auto b = tx.CreateBucket(name); !b) return b.error();
    }
    Error err = tx.Bucket("inline")->Put("a", "1");
    // Each step runs only if the earlier ones succeeded, so the first error is the one returned.
    if (!err) err = tx.Bucket("inline")->Put("b", "22");
    if (!err) err = tx.Bucket("leaf")->Put("k", std::string(2000, 'l'));
    if (!err) err = tx.Bucket("overflow")->Put("k", std::string(10000, 'o'));
    if (!err) {
      auto c = tx.Bucket("nested")->CreateBucket("c");
      err = c ? (*c)->Put("x", "y") : c.error();
    }
    for (int i = 0; !err && i < 200; ++i) err = tx.Bucket("branch")->Put(key(i), "v");
    return err;
  }));

  // Builds the full expected record for a bucket that is one leaf, so that fields not set here
  // must be zero. The allocation counts whole pages: one page with 2 overflow pages gives 3 * 4096
  // = 12288.
  auto leaf = [](std::int64_t keys, std::int64_t n, std::int64_t overflow, std::int64_t inuse) {
    BucketStats s;
    s.LeafPageN = n;
    s.LeafOverflowN = overflow;
    s.LeafAlloc = (n + overflow) * 4096;
    s.LeafInuse = inuse;
    s.KeyN = keys;
    s.Depth = 1;
    s.BucketN = 1;
    return s;
  };
  // An inline bucket lives in its parent's value, so the page and allocation fields stay 0 and
  // only the inline fields carry its size.
  auto inlined = [](std::int64_t keys, std::int64_t inuse) {
    BucketStats s;
    s.KeyN = keys;
    s.Depth = 1;
    s.BucketN = 1;
    s.InlineBucketN = 1;
    s.InlineBucketInuse = inuse;
    return s;
  };
  EXPECT_EQ(stats("empty"), inlined(0, 16));
  // 16 for the leaf, then 16 plus key and value for each pair: 16 + 18 + 19 = 53 bytes.
  EXPECT_EQ(stats("inline"), inlined(2, 16 + (16 + 2) + (16 + 3)));
  // 2033 bytes would fit in a page with room to spare, yet a bucket of this size gets a leaf of
  // its own and is not kept inline.
  EXPECT_EQ(stats("leaf"), leaf(1, 1, 0, 16 + 16 + 1 + 2000));
  // 10033 bytes need three pages of 4096: the leaf and two overflow pages.
  EXPECT_EQ(stats("overflow"), leaf(1, 1, 2, 16 + 16 + 1 + 10000));

  // "nested": one leaf holding "c", whose inline value is the header and the
  // image of a leaf with one pair.
  const std::int64_t cImage = 16 + 16 + 2;
  // Two keys are counted, "c" itself and the pair inside it. The bytes are 16 for the leaf, 16 + 1
  // for the element and its name, then a 16-byte bucket header and the 34-byte image, 83 in all.
  BucketStats nested = leaf(2, 1, 0, 16 + 16 + 1 + 16 + cImage);
  nested.BucketN = 2;
  nested.InlineBucketN = 1;
  nested.InlineBucketInuse = cImage;
  EXPECT_EQ(stats("nested"), nested);

  const BucketStats branch = stats("branch");
  EXPECT_EQ(branch.KeyN, 200);
  EXPECT_EQ(branch.Depth, 2);
  EXPECT_EQ(branch.BranchPageN, 1);
  EXPECT_GT(branch.LeafPageN, 1);
  // 200 pairs of 26 bytes make 5200, too much for one page. The number of leaves depends on where
  // the nodes split, so it is taken from the result, and the bytes in use must agree with it.
  EXPECT_EQ(branch.LeafInuse, branch.LeafPageN * 16 + 200 * (16 + 9 + 1));
  // The branch holds one element for each leaf, 16 bytes plus a 9-byte key.
  EXPECT_EQ(branch.BranchInuse, 16 + branch.LeafPageN * (16 + 9));

  // Uncommitted changes count as they stand in the nodes.
  auto tx = begin(true);
  ASSERT_FALSE(tx->Bucket("inline")->Put("c", "333"));
  EXPECT_EQ(tx->Bucket("inline")->Stats(), inlined(3, 16 + 18 + 19 + 20));
}

TEST_F(BucketDeleteTest, ForEachShowsPairsAndBucketsAndStopsOnError) {
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    for (const char* k : {"a", "c", "e"}) {
      if (Error err = (*b)->Put(k, std::string("v") + k)) return err;
    }
    // The buckets are added after the pairs, so the alternating order seen below comes from the
    // keys and not from the order of insertion.
    for (const char* k : {"b", "d"}) {
      if (auto c = (*b)->CreateBucket(k); !c) return c.error();
    }
    return {};
  }));
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    std::vector<std::string> seen;
    const Error stop = Error::New("stop");
    Error err = tx.Bucket("b")->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
      // A nested bucket arrives without a value and is written with a slash, a pair as key=value.
      seen.push_back(std::string(k) + (v ? "=" + std::string(*v) : "/"));
      // "d" is recorded before the error is returned, so it appears in the list, while "e" is not
      // reached. ForEach must return that same error.
      return k == "d" ? stop : Error{};
    });
    EXPECT_EQ(err, stop);
    EXPECT_THAT(seen, ElementsAre("a=va", "b/", "c=vc", "d/"));
    return {};
  }));
}

TEST_F(BucketDeleteTest, StatisticsAreSnapshots) {
  auto tx = begin(true);
  auto b = tx->CreateBucket("b");
  ASSERT_TRUE(b);
  const TxStats s1 = tx->Stats();
  for (int i = 0; i < 10; ++i) (void)(*b)->Get(key(i));
  // Each Get uses one cursor. The difference is exactly 10 only if s1 is a copy that stood still
  // while the transaction went on counting.
  EXPECT_EQ(tx->Stats().GetCursorCount(), s1.GetCursorCount() + 10);
  const Stats d1 = db->Stats();
  ASSERT_FALSE(tx->Commit());
  EXPECT_GT(db->Stats().TxStats.GetCursorCount(), d1.TxStats.GetCursorCount());
  // The commit adds the transaction's whole count to the database's, including the cursors used by
  // CreateBucket before s1 was taken. The ended transaction can still be asked for its statistics.
  EXPECT_EQ(db->Stats().TxStats.GetCursorCount() - d1.TxStats.GetCursorCount(),
            tx->Stats().GetCursorCount());

  // The activity between two snapshots.
  const Stats d2 = db->Stats();
  ASSERT_FALSE(db->View([](Tx& t) -> Error {
    (void)t.Bucket("b");
    return {};
  }));
  // The later snapshot is on the left. The one read transaction and the single cursor of its
  // bucket lookup are all that happened in between.
  const Stats delta = db->Stats().Sub(d2);
  EXPECT_EQ(delta.TxN, 1);
  EXPECT_EQ(delta.OpenTxN, 0);
  EXPECT_EQ(delta.TxStats.GetCursorCount(), 1);
  EXPECT_EQ(delta.TxStats.GetPageCount(), 0);
  // The free page count is a level, not a running total, so Sub keeps the later reading. A read
  // transaction leaves it as it was in d2.
  EXPECT_EQ(delta.FreePageN, d2.FreePageN);
}

}  // namespace
}  // namespace tembra
