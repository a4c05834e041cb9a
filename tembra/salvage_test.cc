// Tests of salvage: an intact file is copied whole; each kind of damage loses
// its own part, reported with its bucket path and page, and nothing else.
#include "tembra/salvage.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/page.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using ::testing::HasSubstr;

// Checks salvage by comparing text: each test writes src.db with makeFile, may damage one chosen
// page of it, and lets the salvage helper copy it into dst.db. That helper gathers the result
// counts, the reported losses and a rendering of the copy, which the tests hold against what
// should stay and what should go. makeFile closes its database before a page is damaged, and
// dst.db is closed before it is rendered. This helper fixes the page size at 4096 so that the
// tree's shape, on which the damage cases depend, does not vary with the machine.
std::unique_ptr<DB> open(const std::string& path, bool readOnly) {
  Options o = DefaultOptions;
  o.ReadOnly = readOnly;
  o.PageSize = 4096;
  o.NoSync = true;
  auto db = DB::Open(path, 0600, &o);
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

// Every bucket (with its sequence) and pair, depth first in key order.
std::string render(Bucket& b) {
  std::string out;
  tembra::Cursor c = b.Cursor();
  for (auto e = c.First(); e; e = c.Next()) {
    if (e->IsBucket) {
      Bucket* child = b.GetBucket(e->Key);
      // The recursion puts a child's rendering between the braces, so bucket small appears as
      // [small seq=3]{s=tiny,} and an empty bucket as a bare pair of braces. The cases below match
      // on this exact form.
      out += fmt::format("[{} seq={}]{{{}}}", e->Key, child->Sequence(), render(*child));
    } else {
      out += fmt::format("{}={},", e->Key, e->Value);
    }
  }
  return out;
}

std::string contents(const std::string& path) {
  auto db = open(path, true);
  std::string out;
  EXPECT_TRUE(db->View([&](Tx& tx) {
                  out = render(*tx.Root());
                  return errors::Error{};
                }).ok());
  return out;
}

// The file the tests damage: bucket "big" (a branch over leaves of 300 pairs),
// bucket "a" with a nested bucket "x" on pages and an inline bucket "small",
// each with a sequence.
void makeFile(const std::string& path) {
  auto db = open(path, false);
  ASSERT_TRUE(db->Update([](Tx& tx) -> errors::Error {
                  auto big = tx.CreateBucketIfNotExists("big");
                  if (!big) return big.error();
                  // 300 pairs of 4 + 50 bytes make 16200 bytes, far more than one 4096-byte page,
                  // so big has to spread over several leaves. The cases that pick the first or
                  // second child need that.
                  for (int i = 0; i < 300; ++i) {
                    if (auto err = (*big)->Put(fmt::format("{:04}", i), std::string(50, 'b'))) {
                      return err;
                    }
                  }
                  auto a = tx.CreateBucketIfNotExists("a");
                  if (!a) return a.error();
                  if (auto err = (*a)->SetSequence(7)) return err;
                  auto x = (*a)->CreateBucketIfNotExists("x");
                  if (!x) return x.error();
                  // 40 pairs of 3 + 60 bytes make 2520 bytes, enough to give x a root page of its
                  // own; the loop case redirects that root. The single 5-byte pair of small stays
                  // inline instead.
                  for (int i = 0; i < 40; ++i) {
                    if (auto err = (*x)->Put(fmt::format("x{:02}", i), std::string(60, 'x'))) {
                      return err;
                    }
                  }
                  auto small = (*a)->CreateBucketIfNotExists("small");
                  if (!small) return small.error();
                  if (auto err = (*small)->SetSequence(3)) return err;
                  return (*small)->Put("s", "tiny");
                }).ok());
  ASSERT_TRUE(db->Close().ok());
}

// The root page of the bucket at `path` (names from the top level).
common::Pgid rootOf(const std::string& file, const std::vector<std::string>& path) {
  // The walk starts at the root bucket of the current meta page and reads the file directly, so a
  // later commit changes the answer.
  common::Pgid id = testutil::CurrentMeta(file).RootBucket().RootPage();
  for (const std::string& name : path) {
    common::Pgid next = 0;
    // A name is looked up on this one page and not in the pages below it, so the parent bucket
    // must have a leaf as its root. The top level and bucket a are small enough for that.
    for (const auto& e : testutil::PageElements(file, id)) {
      if (e.key == name) next = common::InBucket::Read(e.value.data()).RootPage();
    }
    EXPECT_NE(next, 0u) << name;
    id = next;
  }
  return id;
}

// Sets the stored bucket header root of element `name` on leaf page `id`.
void pointBucketAt(const std::string& file, common::Pgid id, std::string_view name,
                   common::Pgid root) {
  testutil::DamagePage(file, id, [&](common::Page p) {
    for (std::uint16_t i = 0; i < p.Count(); ++i) {
      common::leafPageElement e = p.LeafPageElement(i);
      // The root page number is the first field of the stored bucket header, so writing at the
      // start of the value changes it and leaves the sequence after it alone.
      if (e.Key() == name) common::StoreAt(const_cast<char*>(e.Value().data()), root);
    }
  });
}

struct Outcome {
  SalvageResult result;
  std::vector<SalvageLoss> losses;
  std::string contents;
};

Outcome salvage(const testutil::TempDir& d) {
  Outcome o;
  {
    auto src = open(d.file("src.db"), true);
    auto dst = open(d.file("dst.db"), false);
    // The small limit of 1000 bytes makes the copy run over many commits: 18 pairs of big take 972
    // bytes, and a 19th would pass the limit. A bucket therefore has to be continued correctly
    // across transactions.
    auto r = Salvage(*dst, *src, 1000, [&](const SalvageLoss& l) { o.losses.push_back(l); });
    EXPECT_TRUE(r) << r.error().Message();
    if (r) o.result = *r;
    EXPECT_TRUE(dst->Close().ok());
  }
  o.contents = contents(d.file("dst.db"));
  return o;
}

TEST(SalvageTest, AnIntactFileIsCopiedWhole) {
  testutil::TempDir d;
  makeFile(d.file("src.db"));
  Outcome o = salvage(d);
  EXPECT_TRUE(o.losses.empty());
  EXPECT_EQ(o.result.Losses, 0);
  // big holds 300 pairs, x holds 40 and small holds 1.
  EXPECT_EQ(o.result.Pairs, 300 + 40 + 1);
  // The four are a, big, x and small; the root bucket is not counted.
  EXPECT_EQ(o.result.Buckets, 4);
  EXPECT_EQ(o.contents, contents(d.file("src.db")));
}

TEST(SalvageTest, EachDamageLosesItsOwnPartAndReportsIt) {
  struct Case {
    const char* name;
    // Damages src.db; returns the page the loss names.
    std::function<common::Pgid(const std::string&)> damage;
    std::vector<std::string> path;  // the bucket path of the loss
    std::int64_t elements;          // elements lost (-1: not known)
    const char* reason;             // a substring of the reason
    // A substring of what stays, and one of what goes.
    std::string kept, gone;
  } cases[] = {
      {"a leaf that does not identify itself",
       [](const std::string& f) {
         // Taking the second leaf leaves the first one readable, and the loss must name the leaf,
         // not the branch above it.
         const common::Pgid leaf = testutil::PageElements(f, rootOf(f, {"big"})).at(1).child;
         testutil::DamagePage(f, leaf, [](common::Page p) { p.SetFlags(0x40); });
         return leaf;
       },
       {"big"}, -1, "has unexpected type/flags: 40", "[a seq=7]", ""},
      {"an element that points past its page",
       [](const std::string& f) {
         const common::Pgid leaf = testutil::PageElements(f, rootOf(f, {"big"})).at(0).child;
         // The offset 1048576 lies far outside a 4096-byte page. Element 2 of the first leaf is
         // key 0002, so exactly that pair must go while 0003 on the same page stays.
         testutil::DamagePage(f, leaf, [](common::Page p) { p.LeafPageElement(2).SetPos(1 << 20); });
         return leaf;
       },
       {"big"}, 1, "", "0003=", "0002="},
      {"a nested bucket whose root is its parent's (a loop)",
       [](const std::string& f) {
         const common::Pgid a = rootOf(f, {"a"});
         // The page of a is already entered when the walk comes to x, so going into x meets it a
         // second time. The loss is charged to x, and its sibling small must survive.
         pointBucketAt(f, a, "x", a);
         return a;
       },
       {"a", "x"}, -1, "reached a second time", "[small seq=3]{s=tiny,}", "x00="},
      {"a branch whose elements all lead to one child (a shared subtree)",
       [](const std::string& f) {
         const common::Pgid big = rootOf(f, {"big"});
         const common::Pgid first = testutil::PageElements(f, big).at(0).child;
         testutil::DamagePage(f, big, [&](common::Page p) {
           // The first element still leads to its leaf, so 0000 is copied. The following elements
           // repeat that page and are refused, and the leaf holding 0299 can no longer be reached.
           for (std::uint16_t i = 0; i < p.Count(); ++i) p.BranchPageElement(i).SetPgid(first);
         });
         return first;
       },
       {"big"}, -1, "reached a second time", "0000=", "0299="},
      {"a nested bucket rooted at a meta page",
       [](const std::string& f) {
         pointBucketAt(f, rootOf(f, {}), "big", 1);
         return common::Pgid{1};
       },
       {"big"}, -1, "not a page of the file's trees", "[a seq=7]", "0000="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir d;
    makeFile(d.file("src.db"));
    const common::Pgid page = c.damage(d.file("src.db"));
    Outcome o = salvage(d);
    ASSERT_FALSE(o.losses.empty());
    EXPECT_EQ(o.result.Losses, static_cast<std::int64_t>(o.losses.size()));
    // Some damage gives several losses, as the shared subtree does once per repeated element, so
    // only the first one reported is compared in detail.
    const SalvageLoss& l = o.losses.front();
    EXPECT_EQ(l.Path, c.path);
    EXPECT_EQ(l.Page, page);
    EXPECT_EQ(l.Elements, c.elements);
    EXPECT_THAT(l.Reason, HasSubstr(c.reason));
    EXPECT_THAT(o.contents, HasSubstr(c.kept));
    // An empty string is a substring of any text, so the negated match would fail for a case that
    // names nothing as gone.
    if (!std::string(c.gone).empty()) {
      EXPECT_THAT(o.contents, ::testing::Not(HasSubstr(c.gone)));
    }
  }
}

TEST(SalvageTest, AnUnreadableRootPageGivesThePreviousCommitsTree) {
  testutil::TempDir d;
  makeFile(d.file("src.db"));
  // Rendered before the second commit, this is the state the salvage has to fall back to.
  const std::string before = contents(d.file("src.db"));
  {
    auto db = open(d.file("src.db"), false);
    // This second commit turns the tree with a and big into the previous commit's tree; bucket
    // late exists only in the newer one.
    ASSERT_TRUE(db->Update([](Tx& tx) -> errors::Error {
                    auto late = tx.CreateBucketIfNotExists("late");
                    return late ? (*late)->Put("k", "v") : late.error();
                  }).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  // The root is looked up after the second commit, so the damage hits the newest root page and
  // leaves the earlier tree readable.
  const common::Pgid root = rootOf(d.file("src.db"), {});
  testutil::DamagePage(d.file("src.db"), root, [](common::Page p) { p.SetFlags(0x40); });
  Outcome o = salvage(d);
  ASSERT_EQ(o.losses.size(), 1u);
  EXPECT_TRUE(o.losses[0].Path.empty());
  EXPECT_EQ(o.losses[0].Page, root);
  EXPECT_THAT(o.losses[0].Reason, HasSubstr("the tree of the previous commit"));
  // Equality also shows that late is absent, since it belonged to the tree that was given up.
  EXPECT_EQ(o.contents, before);
}

TEST(SalvageTest, ASourceThatIsTheDestinationIsRefused) {
  testutil::TempDir d;
  makeFile(d.file("src.db"));
  // The handle is opened writable because it also serves as the destination, so the refusal is not
  // about a read-only one.
  auto db = open(d.file("src.db"), false);
  auto r = Salvage(*db, *db, 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("same database"));
}

}  // namespace
}  // namespace tembra
