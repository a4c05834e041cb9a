// The consistency check over real database files: healthy ones yield nothing,
// files damaged on purpose yield exactly the findings of their fault.
#include "tembra/tx_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using common::Pgid;
using common::Pgids;
using errors::Error;
using Strings = std::vector<std::string>;

// Expected texts go through the stringer that the check falls back on when the options name none,
// so "k00" appears in them as 6b3030.
std::string hex(std::string_view s) { return hexKvStringer().KeyToString(s); }

// Renders keys as they stand.
class textStringer : public KVStringer {
 public:
  // Unlike the hex form, this one returns the bytes unchanged, which lets a test tell by the
  // finding's text whether the caller's stringer was used.
  std::string KeyToString(std::string_view key) const override { return std::string(key); }
  std::string ValueToString(std::string_view value) const override { return std::string(value); }
};

TEST(HexKvStringerTest, RendersLowerCaseHexWithoutSeparators) {
  const hexKvStringer kv;
  const struct {
    // The last input needs its explicit length of 4: built from the bare literal, the string would
    // end at the leading zero byte and be empty.
    std::string in, want;
  } cases[] = {{"", ""}, {"a", "61"}, {std::string("\x00\xff\x0a\xb2", 4), "00ff0ab2"}};
  for (const auto& c : cases) {
    EXPECT_EQ(kv.KeyToString(c.in), c.want);
    EXPECT_EQ(kv.ValueToString(c.in), c.want);
  }
}

// A text reason gains the "panic: " prefix, while an Error reason passes its message through
// unchanged. The mark that IsPanicked looks for is therefore not in the text: `err` and `cause`
// have the same message, yet only the first counts as panicked. An empty Error does not count
// either.
TEST(PanickedTest, TextReasonIsPrefixedErrorReasonIsNot) {
  const Error cause = Error::New("mergepgids bad len 3 < 2 + 2");
  const panicked text{std::string("assertion failed: x")};
  const panicked err{cause};
  EXPECT_EQ(text.Error(), "panic: assertion failed: x");
  EXPECT_EQ(err.Error(), "mergepgids bad len 3 < 2 + 2");
  EXPECT_EQ(text.AsError().Message(), text.Error());
  EXPECT_TRUE(IsPanicked(text.AsError()));
  EXPECT_TRUE(IsPanicked(err.AsError()));
  EXPECT_FALSE(IsPanicked(cause));
  EXPECT_FALSE(IsPanicked(Error()));
}

// What the tests need to know about a file to damage it and to predict the
// findings.
struct Layout {
  Pgid root = 0;      // the root bucket's root page
  Pgids freed;        // the stored free-list ids, as stored
  Pgid hwm = 0;       // high-water mark
  Pgid data = 0;      // branchy layout: root page of bucket "data" (a branch)
  Pgid inner = 0;     // branchy layout: root page of "data"/"inner" (a leaf)
};

// The root page of nested bucket `name` stored in the tree under `root`.
Pgid bucketRoot(const std::string& path, Pgid root, std::string_view name) {
  // Searches depth first. An element with a child is a branch element and is followed down; any
  // other is a leaf element, and matches if it has the name and the bucket flag. Buckets nested
  // inside the leaves are not entered, so a bucket is found only from the root of the bucket that
  // directly holds it.
  for (const testutil::Element& e : testutil::PageElements(path, root)) {
    if (e.child != 0) {
      // A result of 0 means the name is not below this child, so the loop goes on with the next
      // one. Page 0 is a meta page and can't be the root of a paged bucket.
      if (Pgid r = bucketRoot(path, e.child, name)) return r;
    } else if (e.key == name && (e.flags & common::BucketLeafFlag) != 0) {
      // A bucket's leaf value begins with its header, which holds the root page id.
      return common::InBucket::Read(e.value.data()).RootPage();
    }
  }
  return 0;
}

enum class Shape {
  Fresh,    // a new file: nothing but the four initial pages
  Small,    // root bucket holding inline buckets "a" and "b"
  Branchy,  // "a", "b", and "data" with a branch root and a paged bucket "inner"
};

// Each test builds a file and closes it, may damage the closed file, and then checks it through a
// new handle, so that the check sees the bytes on disk and nothing left in memory by the writer.
// Tests that loop over several files call freshDir() before each one.
class CheckTest : public ::testing::Test {
 protected:
  std::unique_ptr<DB> open(bool readOnly) {
    Options o = DefaultOptions;
    // A fixed page size makes the layouts the same on every machine; the amounts of data in make()
    // are chosen for pages of 4096 bytes.
    o.PageSize = 4096;
    o.ReadOnly = readOnly;
    auto r = DB::Open(path, 0600, &o);
    EXPECT_TRUE(r) << r.error().Message();
    // A function that returns a value can't use ASSERT_TRUE, so a failed open is recorded as a
    // test failure and the caller gets null.
    return r ? std::move(*r) : nullptr;
  }

  Layout make(Shape shape) {
    auto db = open(false);
    if (shape != Shape::Fresh) {
      // An Error converts to true when it holds a failure, so EXPECT_FALSE here and below means
      // that the call must succeed.
      EXPECT_FALSE(db->Update([&](Tx& tx) -> Error {
        for (const char* name : {"a", "b"}) {
          auto b = tx.CreateBucketIfNotExists(name);
          if (!b) return b.error();
          // One tiny pair keeps each bucket inline, inside the root bucket's leaf. The names are
          // one byte long, so tests can overwrite one with the other in place.
          if (Error err = (*b)->Put("k", "v")) return err;
        }
        if (shape != Shape::Branchy) return {};
        auto data = tx.CreateBucketIfNotExists("data");
        if (!data) return data.error();
        // 100 pairs of 6 + 100 bytes are 10,600 bytes, more than two pages of 4096 hold, so the
        // bucket needs several leaves and a branch page above them.
        for (int i = 0; i < 100; ++i) {
          if (Error err = (*data)->Put(fmt::format("key{:03}", i), std::string(100, 'x'))) {
            return err;
          }
        }
        auto inner = (*data)->CreateBucketIfNotExists("inner");
        if (!inner) return inner.error();
        // 20 pairs of 3 + 100 bytes are 2,060 bytes, which fit in one page: the root of "inner" is
        // a single leaf. The name "inner" sorts before "key000", so its entry is the first one in
        // the first leaf of "data".
        for (int i = 0; i < 20; ++i) {
          if (Error err = (*inner)->Put(fmt::format("k{:02}", i), std::string(100, 'y'))) {
            return err;
          }
        }
        return {};
      }));
    }
    // The layout below is read from the file itself, so the handle is closed first.
    EXPECT_FALSE(db->Close());

    Layout l;
    const common::Meta m = testutil::CurrentMeta(path);
    l.root = m.RootBucket().RootPage();
    l.hwm = m.Pgid();
    l.freed = testutil::StoredFreelist(path);
    if (shape == Shape::Branchy) {
      l.data = bucketRoot(path, l.root, "data");
      // The search starts at the page of "data", because bucketRoot does not enter nested buckets
      // and would not find "inner" from the root.
      l.inner = bucketRoot(path, l.data, "inner");
    }
    return l;
  }

  // The messages of one check in a new transaction of a new handle.
  Strings check(bool writable, std::vector<CheckOption> options = {}) {
    // A writable transaction needs a writable handle; a reader gets a read-only one, which leaves
    // the damaged file as it is.
    auto db = open(!writable);
    // This stands in for a finding, so that a failed open can't pass for a healthy file in tests
    // that expect an empty result.
    if (!db) return {"<open failed>"};
    auto tx = db->Begin(writable);
    EXPECT_TRUE(tx);
    Strings out;
    // The loop receives findings until the queue is closed, so the check has reported everything
    // before the transaction is rolled back.
    for (const Error& e : (*tx)->Check(std::move(options))) out.push_back(e.Message());
    EXPECT_FALSE((*tx)->Rollback());
    EXPECT_FALSE(db->Close());
    return out;
  }

  // Starts over in a new, empty directory.
  void freshDir() {
    dir = std::make_unique<testutil::TempDir>();
    // `path` is a plain string and does not follow `dir`; it has to be set again whenever the
    // directory is replaced.
    path = dir->file("db");
  }

  // Members are initialised in the order of their declaration, and `path` is computed from `dir`,
  // so `dir` must stay first.
  std::unique_ptr<testutil::TempDir> dir = std::make_unique<testutil::TempDir>();
  std::string path = dir->file("db");
};

TEST_F(CheckTest, HealthyFilesHaveNoFindings) {
  for (Shape shape : {Shape::Fresh, Shape::Small, Shape::Branchy}) {
    SCOPED_TRACE(static_cast<int>(shape));
    freshDir();
    const Layout l = make(shape);
    for (bool writable : {false, true}) {
      SCOPED_TRACE(writable ? "writable" : "read-only");
      EXPECT_EQ(check(writable), Strings{});
      // Starting at the root bucket's page must give the same empty result as the check of the
      // whole file.
      EXPECT_EQ(check(writable, {WithPageId(l.root)}), Strings{});
      if (shape == Shape::Branchy) {
        ASSERT_NE(l.data, 0u);
        // Makes sure that the next check really starts at a branch page. If the data ever fitted
        // in one leaf, the test would still pass but cover less.
        ASSERT_TRUE(testutil::PageElements(path, l.data).front().child != 0) << "not a branch";
        EXPECT_EQ(check(writable, {WithPageId(l.data)}), Strings{});
      }
    }
  }
}

TEST_F(CheckTest, PagesReachedCountsEveryPageOfEveryTree) {
  for (Shape shape : {Shape::Fresh, Shape::Branchy}) {
    SCOPED_TRACE(static_cast<int>(shape));
    freshDir();
    make(shape);
    // The counter is shared with the check through the option and outlives the transaction and
    // handle that check() opens and closes.
    auto reached = std::make_shared<std::atomic<std::int64_t>>(0);
    EXPECT_EQ(check(false, {WithPagesReached(reached)}), Strings{});
    auto db = open(true);
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx);
    const BucketStats st = (*tx)->Root()->Stats();
    // The bucket statistics count the same pages by another route. Overflow pages are added in, so
    // a page run counts with its full length and not as one.
    EXPECT_EQ(reached->load(),
              st.BranchPageN + st.BranchOverflowN + st.LeafPageN + st.LeafOverflowN);
    EXPECT_FALSE((*tx)->Rollback());
  }
}

TEST_F(CheckTest, StartPageOutOfRange) {
  make(Shape::Fresh);
  // A fresh file has pages 0 to 3, of which 0 and 1 are the meta pages, so a start page must be 2
  // or 3. The ids tried are the last one below the range, the first one above it and one far
  // beyond.
  for (Pgid id : {Pgid{1}, Pgid{4}, Pgid{100}}) {
    EXPECT_EQ(check(false, {WithPageId(id)}),
              Strings{fmt::format("page ID ({}) out of range [2, 4)", id)});
  }
}

// The functions receive the layout as it was before the damage. `options` and `want` run after the
// damage, and some of them read the file again, which the read-only check in between has not
// changed.
struct DamageCase {
  const char* name;
  Shape shape;
  // Damages the closed file at `path`.
  std::function<void(const std::string& path, const Layout&)> damage;
  // The check's options.
  std::function<std::vector<CheckOption>(const Layout&)> options;
  // The findings, in order.
  std::function<Strings(const Layout&)> want;
};

std::vector<CheckOption> whole(const Layout&) { return {}; }

// Takes the list by value, so the layout's own list stays intact and calls can be nested to drop
// several ids.
Pgids without(Pgids ids, Pgid id) {
  std::erase(ids, id);
  return ids;
}

// A branch element pointing past the high-water mark is reported as out of
// bounds by the reachability walk, which does not read there; the page it
// named before is then unreachable. The nested buckets are those of the
// leaves that walk entered, so nothing else reads there either.
TEST_F(CheckTest, ChildBeyondTheHighWaterMarkIsOutOfBounds) {
  const Layout l = make(Shape::Branchy);
  Pgid before = 0;
  testutil::DamagePage(path, l.data, [&](common::Page pg) {
    before = pg.BranchPageElement(1).Pgid();
    // The stored id is l.hwm + 5 while valid ids end below l.hwm. The old child id is saved first,
    // since the expected findings name it and the file no longer does.
    pg.BranchPageElement(1).SetPgid(l.hwm + 5);
  });
  const Strings got = check(false, {});
  EXPECT_EQ(got, (Strings{fmt::format("page {}: out of bounds: {} (stack: [{} {}])", l.hwm + 5,
                                      l.hwm, l.data, l.hwm + 5),
                          fmt::format("page {}: unreachable unfreed", before)}));
}

TEST_F(CheckTest, DamageYieldsItsFindings) {
  const DamageCase cases[] = {
      {"page id twice in the free list", Shape::Small,
       [](const std::string& p, const Layout& l) {
         // All the original ids stay in the list, so the repeated one is the sole fault and no
         // page becomes unreachable.
         Pgids ids = l.freed;
         ids.push_back(l.freed.front());
         testutil::RewriteFreelist(p, ids);
       },
       whole, [](const Layout& l) { return Strings{fmt::format("page {}: already freed", l.freed.front())}; }},
      {"page both free and reachable", Shape::Small,
       [](const std::string& p, const Layout& l) {
         Pgids ids = l.freed;
         ids.push_back(l.root);
         testutil::RewriteFreelist(p, ids);
       },
       whole, [](const Layout& l) { return Strings{fmt::format("page {}: reachable freed", l.root)}; }},
      {"pages neither free nor reachable, ascending after the tree", Shape::Small,
       [](const std::string& p, const Layout& l) {
         Pgids ids = l.freed;
         ids.push_back(l.root);  // a tree finding first
         // The two ids dropped here are then in neither the list nor a tree. The root added above
         // gives a finding of the walk, which must come before both findings of the scan.
         testutil::RewriteFreelist(p, without(without(ids, l.freed[0]), l.freed[1]));
       },
       whole,
       [](const Layout& l) {
         return Strings{fmt::format("page {}: reachable freed", l.root),
                        fmt::format("page {}: unreachable unfreed", l.freed[0]),
                        fmt::format("page {}: unreachable unfreed", l.freed[1])};
       }},
      {"a start page skips the unreachable scan", Shape::Small,
       [](const std::string& p, const Layout& l) {
         Pgids ids = without(l.freed, l.freed[0]);
         // With freed[0] removed, the front is freed[1], which now stands in the list twice. The
         // duplicate is reported even with a start page, but the lost freed[0] is not, as it would
         // be in a check of the whole file.
         ids.push_back(ids.front());
         testutil::RewriteFreelist(p, ids);
       },
       [](const Layout& l) { return std::vector<CheckOption>{WithPageId(l.root)}; },
       [](const Layout& l) { return Strings{fmt::format("page {}: already freed", l.freed[1])}; }},
      {"leaf keys 62 then 61", Shape::Small,
       [](const std::string& p, const Layout& l) {
         // Elements 0 and 1 were "a" and "b". Swapping them keeps each key's length, so nothing
         // else on the page has to move.
         testutil::OverwriteKey(p, l.root, 0, "b");
         testutil::OverwriteKey(p, l.root, 1, "a");
       },
       whole,
       [](const Layout& l) {
         return Strings{fmt::format(
             "key[1]=(hex)61 on leaf page({}) needs to be > (found <) than previous element "
             "(hex)62. Stack: [{}]",
             l.root, l.root)};
       }},
      {"leaf keys 62 then 61, rendered by the caller's stringer", Shape::Small,
       [](const std::string& p, const Layout& l) {
         testutil::OverwriteKey(p, l.root, 0, "b");
         testutil::OverwriteKey(p, l.root, 1, "a");
       },
       [](const Layout&) {
         return std::vector<CheckOption>{WithKVStringer(std::make_shared<textStringer>())};
       },
       [](const Layout& l) {
         // The stringer replaces just the key's text: the "(hex)" label belongs to the message and
         // stays, giving "(hex)a" instead of "(hex)61".
         return Strings{fmt::format(
             "key[1]=(hex)a on leaf page({}) needs to be > (found <) than previous element "
             "(hex)b. Stack: [{}]",
             l.root, l.root)};
       }},
      {"equal leaf keys", Shape::Small,
       [](const std::string& p, const Layout& l) { testutil::OverwriteKey(p, l.root, 1, "a"); },
       whole,
       [](const Layout& l) {
         return Strings{fmt::format(
             "key[1]=(hex)61 on leaf page({}) needs to be > (found =) than previous element "
             "(hex)61. Stack: [{}]",
             l.root, l.root)};
       }},
      {"child key at the parent's next separator", Shape::Branchy,
       [](const std::string& p, const Layout& l) {
         const auto branch = testutil::PageElements(p, l.data);
         const auto leaf = testutil::PageElements(p, branch[0].child);
         // The last key of the first leaf becomes equal to the separator of the second child. This
         // breaks two rules at once: a key must be below the next separator of its ancestor, and
         // an element's key must be above the greatest key before it. Hence two findings, the
         // leaf's first.
         testutil::OverwriteKey(p, branch[0].child, static_cast<std::uint16_t>(leaf.size() - 1),
                                branch[1].key);
       },
       whole,
       [this](const Layout& l) {
         // Reading after the damage is fine here: the separator in the branch and the number of
         // elements in the leaf were not changed.
         const auto branch = testutil::PageElements(path, l.data);
         const auto leaf = testutil::PageElements(path, branch[0].child);
         const std::string sep = hex(branch[1].key);
         return Strings{
             fmt::format("key[{}]=(hex){} on leaf page({}) needs to be < than key of the next "
                         "element in ancestor (hex){}. Pages stack: [{} {}]",
                         leaf.size() - 1, sep, branch[0].child, sep, l.data, branch[0].child),
             fmt::format("key[1]=(hex){} on branch page({}) needs to be > (found =) than "
                         "previous element (hex){}. Stack: [{}]",
                         sep, branch[1].child, sep, l.data)};
       }},
      {"keys out of order in a bucket nested on pages", Shape::Branchy,
       [](const std::string& p, const Layout& l) {
         testutil::OverwriteKey(p, l.inner, 0, "k01");
         testutil::OverwriteKey(p, l.inner, 1, "k00");
       },
       whole,
       [](const Layout& l) {
         // The stack names the inner page alone: the walk of a nested bucket starts a new stack at
         // that bucket's root and does not list the enclosing pages.
         return Strings{fmt::format(
             "key[1]=(hex){} on leaf page({}) needs to be > (found <) than previous element "
             "(hex){}. Stack: [{}]",
             hex("k00"), l.inner, hex("k01"), l.inner)};
       }},
      {"the same, found from the enclosing bucket's page", Shape::Branchy,
       [](const std::string& p, const Layout& l) {
         testutil::OverwriteKey(p, l.inner, 0, "k01");
         testutil::OverwriteKey(p, l.inner, 1, "k00");
       },
       [](const Layout& l) { return std::vector<CheckOption>{WithPageId(l.data)}; },
       [](const Layout& l) {
         return Strings{fmt::format(
             "key[1]=(hex){} on leaf page({}) needs to be > (found <) than previous element "
             "(hex){}. Stack: [{}]",
             hex("k00"), l.inner, hex("k01"), l.inner)};
       }},
      {"a child's first key below its separator in the parent", Shape::Branchy,
       [](const std::string& p, const Layout& l) {
         const auto branch = testutil::PageElements(p, l.data);
         // "key000" is the smallest of the numbered keys and lies in the first leaf, so it is
         // below the separator of the second. The keys after it still ascend, which leaves one
         // finding.
         testutil::OverwriteKey(p, branch[1].child, 0, "key000");
       },
       whole,
       [this](const Layout& l) {
         const auto branch = testutil::PageElements(path, l.data);
         return Strings{fmt::format(
             "the first key[0]=(hex){} on leaf page({}) needs to be >= the key in the ancestor "
             "({}). Stack: [{} {}]",
             hex("key000"), branch[1].child, hex(branch[1].key), l.data, branch[1].child)};
       }},
      {"the free-list page as the start page", Shape::Small,
       [](const std::string&, const Layout&) {},
       [this](const Layout&) {
         return std::vector<CheckOption>{WithPageId(testutil::CurrentMeta(path).Freelist())};
       },
       [this](const Layout&) {
         const Pgid fl = testutil::CurrentMeta(path).Freelist();
         // The page already counts as referenced, being the file's free list, before the walk
         // arrives at it as a tree page; so the first finding is about the reference and the next
         // ones about the type.
         return Strings{fmt::format("page {}: multiple references (stack: [{}])", fl, fl),
                        fmt::format("page {}: invalid type: freelist (stack: [{}])", fl, fl),
                        fmt::format("unexpected page type (flags: 10) for pgId:{}", fl),
                        fmt::format("unexpected page type (flags: 10) for pgId:{}", fl)};
       }},
      {"a free-list page of another type", Shape::Small,
       [](const std::string& p, const Layout&) {
         testutil::DamagePage(p, testutil::CurrentMeta(p).Freelist(),
                              [](common::Page pg) { pg.SetFlags(common::LeafPageFlag); });
       },
       whole,
       [this](const Layout&) {
         // A panic ends the check: its message is the single finding, and neither the tree nor the
         // unreachable pages are reported on.
         return Strings{fmt::format("panic: invalid freelist page: {}, page type is leaf",
                                    testutil::CurrentMeta(path).Freelist())};
       }},
      {"a page whose stored id differs", Shape::Small,
       [](const std::string& p, const Layout& l) {
         testutil::DamagePage(p, l.root, [&](common::Page pg) { pg.SetId(l.root + 1000); });
       },
       whole,
       [](const Layout& l) {
         return Strings{fmt::format(
             "panic: assertion failed: Page expected to be: {}, but self identifies as {}", l.root,
             l.root + 1000)};
       }},
      {"a page of no known type", Shape::Small,
       [](const std::string& p, const Layout& l) {
         testutil::DamagePage(p, l.root, [](common::Page pg) { pg.SetFlags(0x03); });
       },
       whole,
       [](const Layout& l) {
         return Strings{fmt::format(
             "panic: assertion failed: page {}: has unexpected type/flags: 3", l.root)};
       }},
  };

  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    freshDir();
    const Layout l = make(c.shape);
    // Several cases index freed[0] and freed[1]; this stops the test before they could read past
    // the end of a shorter list.
    ASSERT_GE(l.freed.size(), 2u);
    c.damage(path, l);
    EXPECT_EQ(check(false, c.options(l)), c.want(l));
  }
}

// A reader of a file that stores no free-page list compares its tree with the
// handle's list only while that list is its own snapshot's: no writer open and
// nothing committed since. Otherwise the pages no tree reaches count as free.
TEST_F(CheckTest, ReaderWithoutStoredListUsesTheHandlesListOnlyWhileItIsTheSnapshots) {
  Options o = DefaultOptions;
  o.PageSize = 4096;
  o.NoFreelistSync = true;
  o.InitialMmapSize = 1 << 20;  // no commit below remaps (it would wait for the reader)
  auto opened = DB::Open(path, 0600, &o);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  auto put = [&](const std::string& value) {
    return db.Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (int i = 0; i < 30; ++i) {
        if (Error err = (*b)->Put(fmt::format("key{:02}", i), value)) return err;
      }
      return {};
    });
  };
  // The second commit replaces the pages of the first, which gives the list something to hold.
  for (const char* v : {"first value, long enough to need several pages .......................",
                        "second"}) {
    ASSERT_FALSE(put(std::string(v) + std::string(200, '.')));
  }
  {
    auto writer = db.Begin(true);  // releases the pending pages: no reader is open
    ASSERT_TRUE(writer);
    ASSERT_FALSE((*writer)->Rollback());
  }
  // A bookkeeping fault in the handle's list: every free page is lost.
  const std::span<const Pgid> free = internals(db).freelist()->freePageIds();
  // The span refers to the list's own ids, so they are copied before Init() replaces them.
  const Pgids lost(free.begin(), free.end());
  // With nothing lost, the expected findings would be empty and the comparisons below could not
  // tell the two cases apart.
  ASSERT_FALSE(lost.empty());
  internals(db).freelist()->Init({});
  Strings lostFindings;
  for (Pgid id : lost) lostFindings.push_back(fmt::format("page {}: unreachable unfreed", id));

  auto reader = db.Begin(false);
  ASSERT_TRUE(reader);
  // Each call runs a new check in the same read transaction, so the snapshot stays fixed while the
  // state of the handle changes around it.
  auto findings = [&] {
    Strings out;
    for (const Error& e : (*reader)->Check()) out.push_back(e.Message());
    return out;
  };
  EXPECT_EQ(findings(), lostFindings);
  {
    auto writer = db.Begin(true);
    ASSERT_TRUE(writer);
    EXPECT_EQ(findings(), Strings{}) << "a writer is open";
    ASSERT_FALSE((*writer)->Rollback());
  }
  // The rolled-back writer committed nothing, so the list belongs to the reader's snapshot again
  // and the lost pages are reported as before.
  EXPECT_EQ(findings(), lostFindings);
  ASSERT_FALSE(put("third"));
  EXPECT_EQ(findings(), Strings{}) << "committed after the snapshot";
  ASSERT_FALSE((*reader)->Rollback());
  ASSERT_FALSE(db.Close());

  // A read-only handle's list would be the very scan: it is not even loaded.
  o.ReadOnly = true;
  auto ro = DB::Open(path, 0600, &o);
  ASSERT_TRUE(ro) << ro.error().Message();
  auto tx = (*ro)->Begin(false);
  ASSERT_TRUE(tx);
  Strings got;
  for (const Error& e : (*tx)->Check()) got.push_back(e.Message());
  EXPECT_EQ(got, Strings{});
  // Still null after a complete check, so the check itself did not cause the list to be loaded.
  EXPECT_EQ(internals(*(*ro)).freelist(), nullptr);
  ASSERT_FALSE((*tx)->Rollback());
  ASSERT_FALSE((*ro)->Close());
}

TEST_F(CheckTest, PanicArrivesAsOnePanickedFindingAndClosesTheQueue) {
  const Layout l = make(Shape::Small);
  testutil::DamagePage(path, l.root, [&](common::Page pg) { pg.SetId(l.root + 1); });
  auto db = open(true);
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  CheckQueue q = (*tx)->Check();
  std::optional<Error> first = q.Receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(IsPanicked(*first));
  // The queue must be closed after the panic: Receive() returns no value, where a queue left open
  // would keep the caller waiting.
  EXPECT_FALSE(q.Receive().has_value());
  EXPECT_FALSE((*tx)->Rollback());
  EXPECT_FALSE(db->Close());
}

TEST_F(CheckTest, DroppingTheQueueEarlyReleasesTheWalkAndTheTransaction) {
  Layout l = make(Shape::Small);
  testutil::RewriteFreelist(path, {});  // every formerly free page is now lost
  auto db = open(true);
  {
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx);
    // Declared after `tx`, the queue is destroyed before it at the end of the block, so the walk
    // stops while its transaction still exists.
    CheckQueue q = (*tx)->Check();
    // Lost pages are reported in ascending order, so the first finding names the lowest one. The
    // layout was taken before the list was emptied and still holds it.
    EXPECT_EQ(q.Receive().value().Message(),
              fmt::format("page {}: unreachable unfreed", l.freed.front()));
    // q is dropped with findings still to come; its task must end now.
  }
  EXPECT_FALSE(db->Close());  // waits for every transaction: none may be left open
}

TEST_F(CheckTest, ClosedTransactionReportsTxClosed) {
  make(Shape::Fresh);
  auto db = open(true);
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  // The handle stays valid after the rollback, and Check() may still be called on it: the closed
  // transaction arrives as an ordinary finding, after which the loop ends.
  ASSERT_FALSE((*tx)->Rollback());
  Strings got;
  for (const Error& e : (*tx)->Check()) got.push_back(e.Message());
  EXPECT_EQ(got, Strings{errors::ErrTxClosed.Message()});
  EXPECT_FALSE(db->Close());
}

}  // namespace
}  // namespace tembra
