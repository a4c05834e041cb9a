// Damaged database files. Chosen damage to each kind of field that leads from
// a page to other bytes must be reported where it is met, naming the page.
// Randomized damage: random bytes of random pages of a real database file are
// changed, then the file is opened, read through with cursors in both
// directions, checked, and written to. Each step must work, return an error or
// raise the engine's fatal error; it must never read outside the file's pages
// (the sanitizer builds run this test too). The seed is printed;
// TEMBRA_CORRUPTION_SEED=<n> replays one run and TEMBRA_CORRUPTION_ROUNDS=<n>
// sets how many damaged files it tries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/verify.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using common::Page;
using common::Pgid;
using errors::Error;

// Small enough that a few hundred short entries need many leaves and a 2500-byte value needs
// several pages. The randomized test also turns page numbers into file offsets with this size, so
// it must match Options::PageSize of the files built here.
constexpr int kPage = 1024;
constexpr int kDefaultRounds = 300;
// Far more time than the rounds need, also in the sanitizer builds.
constexpr auto kTimeLimit = std::chrono::seconds(60);
// Added to the time limit once per round, so raising the round count also moves the deadline: 300
// rounds give 60 s + 30 s = 90 s.
constexpr auto kTimePerRound = std::chrono::milliseconds(100);
// The test database nests buckets three deep; a damaged file may nest a bucket
// inside itself, which the walk below must not follow for ever.
constexpr int kMaxNesting = 8;
// Far more elements than the test database holds.
constexpr std::size_t kMaxSteps = 200000;

// An unset or empty variable gives the fallback. Text that doesn't start with a number parses as
// 0, which for the round count means that no round runs.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  if (const char* s = std::getenv(name); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return fallback;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating matters because the same path is reused: a copy that grew in an earlier case or round
// must leave no tail behind. The stream closes on return, before the database opens the file.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Numbering from 1000 keeps the keys equally wide, so their byte order is their numeric order. A
// second call with the same prefix replaces the first `n` values instead of adding keys. Stops at
// the first failing Put and returns its error.
Error putMany(Bucket* b, const std::string& prefix, int n, std::size_t size) {
  for (int i = 0; i < n; ++i) {
    // Lengths cycle through five sizes so that entries don't line up evenly in pages. With size
    // 20, i = 7 gives 20 + 2 * 9 = 38 letters 'h'.
    const std::string v(size + static_cast<std::size_t>(i % 5) * 9,
                        static_cast<char>('a' + i % 26));
    if (Error e = b->Put(prefix + std::to_string(1000 + i), v)) return e;
  }
  return {};
}

// A database with many leaves under branch pages, values over several pages,
// inline and paged nested buckets three deep, and free pages.
Error build(Tx& tx) {
  auto flat = tx.CreateBucketIfNotExists("flat");
  if (!flat) return flat.error();
  // With a 16-byte element header, a 5-byte key and 38 bytes of value on average, 400 entries take
  // over 23000 bytes, far more than one 1024-byte page.
  if (Error e = putMany(*flat, "f", 400, 20)) return e;
  auto big = tx.CreateBucketIfNotExists("big");
  if (!big) return big.error();
  // Values of 2500 to 2536 bytes, each longer than two pages.
  if (Error e = putMany(*big, "b", 6, 2500)) return e;
  auto nest = tx.CreateBucketIfNotExists("nest");
  if (!nest) return nest.error();
  for (int i = 0; i < 4; ++i) {
    auto child = (*nest)->CreateBucketIfNotExists("n" + std::to_string(i));
    if (!child) return child.error();
    // Together with the count for "deep" below, `i` runs through the four mixes of small and
    // large: (2, 3), (60, 3), (2, 50) and (60, 50) entries. The large counts can't fit in one
    // page, so those buckets need pages of their own.
    if (Error e = putMany(*child, "c", i % 2 == 0 ? 2 : 60, 15)) return e;
    auto deep = (*child)->CreateBucketIfNotExists("deep");
    if (!deep) return deep.error();
    if (Error e = putMany(*deep, "d", i < 2 ? 3 : 50, 10)) return e;
  }
  return {};
}

// Reads every element of `b` and of the buckets nested in it, forwards and
// backwards, and looks each key up again.
void readAll(Bucket* b, int depth, std::size_t& steps) {
  // The root is read at depth 0, so depths 0 to 8 are walked. The undamaged database reaches depth
  // 3: root, "nest", "n0", "deep".
  if (depth > kMaxNesting) return;
  // Names are copied while the cursor runs, and the nested buckets are opened only after both
  // passes over this bucket are done.
  std::vector<std::string> names;
  Cursor c = b->Cursor();
  // `steps` is shared by the whole recursive walk, not reset per bucket. Without that, damage that
  // makes pages or buckets reachable along many paths could multiply the work even within the
  // nesting limit.
  for (auto e = c.First(); e && steps < kMaxSteps; e = c.Next(), ++steps) {
    if (e->IsBucket) {
      names.emplace_back(e->Key);
    } else {
      (void)b->Get(e->Key);
    }
  }
  // The body is empty because moving the cursor is the test: Last and Prev come down the tree from
  // the other end and so meet damaged elements in a different order.
  for (auto e = c.Last(); e && steps < kMaxSteps; e = c.Prev(), ++steps) {
  }
  (void)c.Seek("f1200");
  for (const std::string& name : names) {
    // A name seen by the cursor may not be found again in a damaged tree, so a null bucket is
    // skipped.
    if (Bucket* child = b->GetBucket(name)) readAll(child, depth + 1, steps);
  }
}

Error writeSome(Tx& tx) {
  // build creates the first three buckets and not "fresh", so both changed and new trees are
  // written. Creating "nest" if damage has lost it also gives the delete at the end a bucket to
  // work on.
  for (const char* name : {"flat", "big", "nest", "fresh"}) {
    auto b = tx.CreateBucketIfNotExists(name);
    if (!b) return b.error();
    if (Error e = putMany(*b, "w", 30, 40)) return e;
  }
  return tx.DeleteBucket("nest");
}

// Runs `step`; an error value or the engine's fatal error is an accepted end.
template <typename F>
void tolerate(F step) {
  // Only FatalError is swallowed. Another exception type leaves this function and fails the test.
  try {
    step();
  } catch (const common::FatalError&) {
  }
}

// Where the damaged file's pages are.
struct Layout {
  // Page ids in use are below this one, so it is itself the smallest id that is out of range.
  Pgid hwm = 0;
  Pgid freelist = 0;
  Pgid root = 0;                  // the root bucket's leaf
  std::uint16_t inlineIndex = 0;  // element of the inline bucket "small" in it
  Pgid branch = 0;                // root of bucket "flat", a branch page
  std::uint16_t branchCount = 0;
  Pgid leaf = 0;       // first leaf of "flat"
  Pgid childLeaf = 0;  // the leaf of "flat" holding its nested bucket "child"
  std::uint16_t childIndex = 0;
};

// Reads the whole database as readAll does, in a read-only transaction.
void readEverything(DB& db) {
  (void)db.View([](Tx& tx) -> Error {
    // Each call starts with a full step budget. Error values are dropped, but a fatal error is not
    // caught here: the cases that meet their damage while reading need it to reach their own catch
    // block.
    std::size_t steps = 0;
    readAll(internals(tx).root().get(), 0, steps);
    return {};
  });
}

// The bytes of the inline bucket value of element `i` of leaf page `p`.
char* valueOf(Page p, std::uint16_t i) {
  // An element's value follows its key directly, so it starts Ksize bytes after the key's
  // position. The result points into the page itself, and writing through it changes the page.
  const common::leafPageElement e = p.LeafPageElement(i);
  return e.Data() + e.Pos() + e.Ksize();
}

// Where a case meets its damage.
enum class Meets {
  Reading,       // reading every bucket through a read-only handle
  Opening,       // opening a writable handle (which loads the free-page list):
                 // Open returns an error wrapping ErrInvalid, it never raises
  DeletingFlat,  // deleting bucket "flat"
  PuttingFlat,   // putting key "f1000" into bucket "flat": nothing may be written
};

// One row of the table below. Both functions receive the Layout of the undamaged file, because
// page ids depend on how the database placed its pages and can't be written into the table.
struct DamageCase {
  const char* name;
  std::function<void(const std::string& path, const Layout&)> damage;
  Meets meets;
  // The fatal error's message (Opening: the error's message) contains this.
  std::function<std::string(const Layout&)> want;
};

// Builds one database, records in a Layout where its pages are, then gives each case a new copy to
// damage. The case's step must fail with the expected message; a step that ends normally is a test
// failure.
TEST(CorruptionTest, DamageIsReportedWhereItIsMet) {
  testutil::TempDir dir;
  const std::string base = dir.file("base");
  Options opts;
  opts.PageSize = kPage;
  opts.NoSync = true;
  {
    auto db = DB::Open(base, 0600, &opts);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Update([](Tx& tx) -> Error {
      auto flat = tx.CreateBucketIfNotExists("flat");
      if (!flat) return flat.error();
      // About 59 bytes per entry with its header, so 200 entries need more than ten pages and
      // "flat" gets a branch page as its root, which the branch cases damage.
      if (Error e = putMany(*flat, "f", 200, 20)) return e;
      // "child" sorts before "f1000", so it becomes element 0 of the first leaf and the "f" keys
      // start at element 1. The key-order case below depends on this.
      auto child = (*flat)->CreateBucketIfNotExists("child");
      if (!child) return child.error();
      // 80 entries of about 69 bytes exceed a page, so this bucket can't be stored inline; the
      // search below asserts it.
      if (Error e = putMany(*child, "c", 80, 30)) return e;
      auto small = tx.CreateBucketIfNotExists("small");
      if (!small) return small.error();
      // Three tiny entries, so that the bucket is stored inline, inside its value in the root
      // leaf.
      return putMany(*small, "s", 3, 5);
    }));
    // Rewriting committed entries releases their old pages, which gives the free-list cases a list
    // that is not empty.
    ASSERT_FALSE((*db)->Update([](Tx& tx) { return putMany(tx.Bucket("flat"), "f", 50, 30); }));
    ASSERT_FALSE((*db)->Close());
  }
  Layout l;
  const common::Meta meta = testutil::CurrentMeta(base);
  l.hwm = meta.Pgid();
  l.freelist = meta.Freelist();
  l.root = meta.RootBucket().RootPage();
  // Exactly two elements in key order, "flat" then "small". Another top-level bucket in the setup
  // would shift these indexes.
  const auto top = testutil::PageElements(base, l.root);
  ASSERT_EQ(top.size(), 2u);
  ASSERT_EQ(top[1].key, "small");
  l.inlineIndex = 1;
  // A bucket's value starts with its header, which names the root page. Root page 0 marks an
  // inline bucket.
  l.branch = common::InBucket::Read(top[0].value.data()).RootPage();
  const auto children = testutil::PageElements(base, l.branch);
  ASSERT_GT(children.size(), 2u);
  ASSERT_NE(children[0].child, 0u) << "bucket flat has no branch root";
  l.branchCount = static_cast<std::uint16_t>(children.size());
  l.leaf = children[0].child;
  // Searches each leaf under the branch for the nested bucket and makes sure that it has pages of
  // its own, since the self-nesting case replaces its root page id.
  for (const auto& c : children) {
    const auto elems = testutil::PageElements(base, c.child);
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i].key != "child") continue;
      ASSERT_NE(elems[i].flags & common::BucketLeafFlag, 0u);
      ASSERT_NE(common::InBucket::Read(elems[i].value.data()).RootPage(), 0u) << "child is inline";
      l.childLeaf = c.child;
      l.childIndex = static_cast<std::uint16_t>(i);
    }
  }
  ASSERT_NE(l.childLeaf, 0u);
  const common::Pgids freeIds = testutil::StoredFreelist(base);
  ASSERT_FALSE(freeIds.empty());
  const std::string pristine = readFile(base);

  const DamageCase cases[] = {
      {"leaf element key beyond its page",
       [](const std::string& p, const Layout& l) {
         testutil::DamagePage(p, l.leaf, [](Page pg) { pg.LeafPageElement(0).SetPos(5000); });
       },
       Meets::Reading,
       [](const Layout& l) {
         return fmt::format("page {}: element 0 lies outside the page (pos 5000", l.leaf);
       }},
      {"leaf element value beyond its page",
       [](const std::string& p, const Layout& l) {
         // The position stays valid and only the length is wrong, so checking where the element
         // starts would not be enough.
         testutil::DamagePage(p, l.leaf,
                              [](Page pg) { pg.LeafPageElement(1).SetVsize(0x7fffffff); });
       },
       Meets::Reading,
       [](const Layout& l) {
         return fmt::format("page {}: element 1 lies outside the page", l.leaf);
       }},
      {"more leaf elements than fit in the page",
       [](const std::string& p, const Layout& l) {
         testutil::DamagePage(p, l.leaf, [](Page pg) { pg.SetCount(0xffff); });
       },
       Meets::Reading,
       [](const Layout& l) {
         return fmt::format("page {}: 65535 elements do not fit in its {} bytes", l.leaf, kPage);
       }},
      {"branch key beyond its page",
       [](const std::string& p, const Layout& l) {
         testutil::DamagePage(p, l.branch, [&](Page pg) {
           pg.BranchPageElement(l.branchCount / 2).SetKsize(0x7fffffff);
         });
       },
       Meets::Reading,
       [](const Layout& l) {
         return fmt::format("page {}: element {} lies outside the page", l.branch,
                            l.branchCount / 2);
       }},
      {"child page at the high-water mark",
       [](const std::string& p, const Layout& l) {
         // The boundary value: the last id in use is hwm - 1, so a check that let the mark itself
         // through would fail here.
         testutil::DamagePage(p, l.branch,
                              [&](Page pg) { pg.BranchPageElement(0).SetPgid(l.hwm); });
       },
       Meets::Reading, [](const Layout& l) { return fmt::format("page {} is beyond the", l.hwm); }},
      {"child page far beyond the file",
       [](const std::string& p, const Layout& l) {
         // Page 2^40 at 1024 bytes a page would start at byte 2^50, so the id must be refused
         // before an address is made from it.
         testutil::DamagePage(p, l.branch,
                              [](Page pg) { pg.BranchPageElement(0).SetPgid(Pgid{1} << 40); });
       },
       Meets::Reading,
       [](const Layout&) { return fmt::format("page {} is beyond the", Pgid{1} << 40); }},
      {"branch that lists itself as its child",
       [](const std::string& p, const Layout& l) {
         // The page is well formed by itself and the id is in range, so only the limit on depth
         // ends the descent.
         testutil::DamagePage(p, l.branch,
                              [&](Page pg) { pg.BranchPageElement(0).SetPgid(l.branch); });
       },
       Meets::Reading,
       [](const Layout& l) {
         return fmt::format("page {}: tree deeper than 64 levels", l.branch);
       }},
      {"overflow run past the high-water mark",
       [](const std::string& p, const Layout& l) {
         // The run then ends at leaf + hwm, past the mark wherever the leaf lies. With leaf 5 and
         // mark 40 it would reach page 45.
         testutil::DamagePage(p, l.leaf,
                              [&](Page pg) { pg.SetOverflow(static_cast<std::uint32_t>(l.hwm)); });
       },
       Meets::Reading,
       [](const Layout& l) {
         return fmt::format("page {}: its {} overflow pages pass the high-water mark {}", l.leaf,
                            l.hwm, l.hwm);
       }},
      {"inline bucket with more elements than its value holds",
       [](const std::string& p, const Layout& l) {
         // An inline bucket's value is the bucket header followed by a page image, so skipping the
         // header gives the inner page. Its id is 0, hence "page 0" in the message. 200 element
         // headers of 16 bytes need 3200 bytes, more than the whole outer page.
         testutil::DamagePage(p, l.root, [&](Page pg) {
           Page(valueOf(pg, l.inlineIndex) + common::BucketHeaderSize).SetCount(200);
         });
       },
       Meets::Reading,
       [](const Layout&) { return std::string("page 0: 200 elements do not fit in its"); }},
      {"inline bucket element beyond its value",
       [](const std::string& p, const Layout& l) {
         // 900 is less than the page size but far beyond this bucket's value, which is under 200
         // bytes long. The bound must therefore come from the value's length and not from the page
         // size.
         testutil::DamagePage(p, l.root, [&](Page pg) {
           Page(valueOf(pg, l.inlineIndex) + common::BucketHeaderSize)
               .LeafPageElement(0)
               .SetPos(900);
         });
       },
       Meets::Reading,
       [](const Layout&) {
         return std::string("page 0: element 0 lies outside the page (pos 900");
       }},
      {"inline bucket image that is a branch",
       [](const std::string& p, const Layout& l) {
         testutil::DamagePage(p, l.root, [&](Page pg) {
           Page(valueOf(pg, l.inlineIndex) + common::BucketHeaderSize)
               .SetFlags(common::BranchPageFlag);
         });
       },
       Meets::Reading,
       [](const Layout&) { return std::string("inline bucket page: unexpected type branch"); }},
      {"more free-list ids than fit in the page",
       [](const std::string& p, const Layout& l) {
         // 65534 is read as a plain count. The next case covers the form in which the count field
         // holds a sentinel.
         testutil::DamagePage(p, l.freelist, [](Page pg) { pg.SetCount(0xfffe); });
       },
       Meets::Opening,
       [](const Layout& l) {
         return fmt::format("page {}: 65534 free-list ids do not fit in its {} bytes", l.freelist,
                            kPage);
       }},
      {"free-list id count of the long form beyond the page",
       [](const std::string& p, const Layout& l) {
         // In the long form the header's count holds only the sentinel, and the real count is the
         // 64-bit number right after the page header.
         testutil::DamagePage(p, l.freelist, [](Page pg) {
           pg.SetCount(common::FreelistCountSentinel);
           common::StoreAt<std::uint64_t>(pg.Data() + common::PageHeaderSize,
                                          std::uint64_t{1} << 40);
         });
       },
       Meets::Opening,
       [](const Layout& l) {
         return fmt::format("page {}: {} free-list ids do not fit", l.freelist,
                            std::uint64_t{1} << 40);
       }},
      {"free page at the high-water mark",
       [&](const std::string& p, const Layout& l) {
         common::Pgids ids = freeIds;
         // The mark is larger than any valid id, so it goes at the end of the list; page 1 in the
         // next case is smaller than any valid id and goes to the front.
         ids.push_back(l.hwm);
         testutil::RewriteFreelist(p, ids);
       },
       Meets::Opening,
       [](const Layout& l) {
         return fmt::format("freelist page {}: page id {} is outside [2, {})", l.freelist, l.hwm,
                            l.hwm);
       }},
      {"meta page 1 listed as free",
       [&](const std::string& p, const Layout&) {
         common::Pgids ids = freeIds;
         ids.insert(ids.begin(), 1);
         testutil::RewriteFreelist(p, ids);
       },
       Meets::Opening,
       [](const Layout& l) {
         return fmt::format("freelist page {}: page id 1 is outside [2, {})", l.freelist, l.hwm);
       }},
      {"free page listed twice",
       [&](const std::string& p, const Layout&) {
         common::Pgids ids = freeIds;
         ids.push_back(freeIds.back());
         testutil::RewriteFreelist(p, ids);
       },
       Meets::Opening,
       [&](const Layout& l) {
         return fmt::format("freelist page {}: page id {} is listed twice", l.freelist,
                            freeIds.back());
       }},
      {"leaf keys out of order, written to",
       [](const std::string& p, const Layout& l) { testutil::OverwriteKey(p, l.leaf, 2, "f1000"); },
       Meets::PuttingFlat,
       [](const Layout& l) {
         // The leaf starts with "child", "f1000", "f1001". Overwriting key 2 with "f1000" makes it
         // equal to key 1, so this also shows that equal keys count as out of order.
         return fmt::format("page {}: key[2] \"f1000\" is not above key[1] \"f1000\"", l.leaf);
       }},
      {"leaf element data inside the element headers, written to",
       [](const std::string& p, const Layout& l) {
         // Positions count from the element's own header. Element 1 has its header at 16 + 16 * 1
         // = 32, so position 0 puts its data at byte 32, on top of that header.
         testutil::DamagePage(p, l.leaf, [](Page pg) { pg.LeafPageElement(1).SetPos(0); });
       },
       Meets::PuttingFlat,
       [&](const Layout& l) {
         // The count comes from the undamaged base file. With 14 elements, for example, the
         // headers end at byte 16 + 16 * 14 = 240.
         const std::size_t count = testutil::PageElements(base, l.leaf).size();
         return fmt::format(
             "page {}: element 1 starts at byte 32, inside the element headers (which end at "
             "byte {})",
             l.leaf, 16 + 16 * count);
       }},
      {"leaf key beyond the next separator of its parent, written to",
       [&](const std::string& p, const Layout& l) {
         // Changing the last key to a larger one keeps the leaf itself in order, so the damage
         // shows only when the leaf is compared with the separators in its parent.
         const auto elems = testutil::PageElements(base, l.leaf);
         testutil::OverwriteKey(p, l.leaf, static_cast<std::uint16_t>(elems.size() - 1), "f9999");
       },
       Meets::PuttingFlat,
       [&](const Layout& l) {
         const auto seps = testutil::PageElements(base, l.branch);
         return fmt::format(
             "page {}: key \"f9999\" lies outside [\"{}\", \"{}\") that parent page {} gives",
             l.leaf, seps[0].key, seps[1].key, l.branch);
       }},
      {"branch lists one child twice, written to",
       [](const std::string& p, const Layout& l) {
         testutil::DamagePage(p, l.branch, [](Page pg) {
           pg.BranchPageElement(1).SetPgid(pg.BranchPageElement(0).Pgid());
         });
       },
       Meets::PuttingFlat,
       [](const Layout& l) {
         return fmt::format("page {}: child page {} is listed twice", l.branch, l.leaf);
       }},
      {"branch child on a meta page, written to",
       [](const std::string& p, const Layout& l) {
         // The put of "f1000" goes down through element 0 while the damage is in element 1, so the
         // check has to cover the whole branch page and not just the path taken.
         testutil::DamagePage(p, l.branch, [](Page pg) { pg.BranchPageElement(1).SetPgid(1); });
       },
       Meets::PuttingFlat,
       [](const Layout& l) {
         return fmt::format("page {}: child page 1 is outside [2, {})", l.branch, l.hwm);
       }},
      {"bucket nested inside itself, deleted",
       [](const std::string& p, const Layout& l) {
         // Gives "child" the root page of "flat", the bucket that contains it. Deleting "flat"
         // also visits its nested buckets and would come back to the same branch page without end.
         testutil::DamagePage(p, l.childLeaf, [&](Page pg) {
           common::InBucket(l.branch, 0).Write(valueOf(pg, l.childIndex));
         });
       },
       Meets::DeletingFlat,
       [](const Layout& l) {
         return fmt::format("page {}: bucket nested in itself (buckets: [{}])", l.branch, l.branch);
       }},
  };

  const std::string path = dir.file("damaged");
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the undamaged bytes, so cases don't affect each other and their order
    // is free.
    writeFile(path, pristine);
    c.damage(path, l);
    Options o = opts;
    o.ReadOnly = c.meets == Meets::Reading;
    try {
      auto db = DB::Open(path, 0600, &o);
      if (c.meets == Meets::Opening) {
        ASSERT_FALSE(db) << "opened";
        // Is() rather than ==, because the error wraps ErrInvalid and adds the page details that
        // the next line looks for.
        EXPECT_TRUE(db.error().Is(ErrInvalid)) << db.error().Message();
        EXPECT_THAT(db.error().Message(), ::testing::HasSubstr(c.want(l)));
        // A read-only handle hands no page out; it opens and its check reports.
        o.ReadOnly = true;
        auto ro = DB::Open(path, 0600, &o);
        ASSERT_TRUE(ro) << ro.error().Message();
        continue;
      }
      ASSERT_TRUE(db) << db.error().Message();
      if (c.meets == Meets::PuttingFlat) {
        // Taken after Open, so the comparison covers only what the failed Update and Close do to
        // the file.
        const std::string before = readFile(path);
        // Needs its own try block: with the outer one, unwinding would destroy `db` before it
        // could be closed explicitly and the file compared.
        try {
          Error err = (*db)->Update([](Tx& tx) { return tx.Bucket("flat")->Put("f1000", "new"); });
          ADD_FAILURE() << "no fatal error: " << err.Message();
        } catch (const common::FatalError& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr(c.want(l)));
        }
        ASSERT_FALSE((*db)->Close());
        EXPECT_EQ(readFile(path), before) << "the failed write changed the file";
        continue;
      }
      if (c.meets == Meets::DeletingFlat) {
        Error err = (*db)->Update([](Tx& tx) { return tx.DeleteBucket("flat"); });
        ADD_FAILURE() << "no fatal error: " << err.Message();
        continue;
      }
      readEverything(**db);
      ADD_FAILURE() << "no fatal error";
    } catch (const common::FatalError& e) {
      // Reached by the reading and deleting cases. An opening case that raises instead of
      // returning an error also lands here and is checked only for its message.
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.want(l)));
    }
  }
}

// A meta page can carry a valid checksum and still state a page size that no
// page layout fits; such a file is refused, not mapped.
TEST(CorruptionTest, PageSizeOutOfRangeIsRefused) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  Options opts;
  opts.PageSize = kPage;
  {
    auto db = DB::Open(path, 0600, &opts);
    ASSERT_TRUE(db) << db.error().Message();
  }
  const std::string pristine = readFile(path);
  // Two sizes that are too small, where 16 bytes would hold nothing but a page header, and two
  // that are too large: 2^31 and the largest 32-bit value.
  for (std::uint32_t size : {0u, 16u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(size);
    writeFile(path, pristine);
    // Meta page 1 first: the helper finds the pages through meta page 0.
    for (Pgid id : {Pgid{1}, Pgid{0}}) {
      testutil::DamagePage(path, id, [&](Page pg) {
        // The checksum is computed last because it has to cover the new size; otherwise the page
        // would be refused for its checksum and the size check would not be reached. Both meta
        // pages are changed so that neither is left as a good one to fall back on.
        common::Meta* m = pg.Meta();
        m->SetPageSize(size);
        m->SetChecksum(m->Sum64());
      });
    }
    auto db = DB::Open(path, 0600, &opts);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), ErrInvalid) << db.error().Message();
  }
}

// Makes no claim about which result a damaged file gives. A round passes if every step returns or
// raises FatalError; a crash, another exception or a missed deadline fails the test.
TEST(CorruptionTest, DamagedPagesNeverLeadOutsideThePage) {
  const std::uint64_t seed = envNumber("TEMBRA_CORRUPTION_SEED", std::random_device{}());
  const std::uint64_t rounds = envNumber("TEMBRA_CORRUPTION_ROUNDS", kDefaultRounds);
  std::printf("corruption seed: %llu (TEMBRA_CORRUPTION_SEED), rounds: %llu\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds));

  testutil::TempDir dir;
  const std::string base = dir.file("base");
  const std::string work = dir.file("work");
  Options opts;
  opts.PageSize = kPage;
  opts.NoSync = true;
  {
    auto db = DB::Open(base, 0600, &opts);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Update(build));
    // Replaced values leave free pages.
    ASSERT_FALSE((*db)->Update([](Tx& tx) { return putMany(tx.Bucket("flat"), "f", 200, 35); }));
    ASSERT_FALSE((*db)->Close());
  }
  const std::string pristine = readFile(base);
  const std::size_t pages = pristine.size() / kPage;
  // Guards the setup: with only a few pages the random damage would rarely reach the different
  // kinds of page.
  ASSERT_GT(pages, 40u);

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit +
                        kTimePerRound * static_cast<std::int64_t>(rounds);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    // Looked at once per round, before any work, so the message gives the number of completed
    // rounds.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stopped after " << round << " rounds";
    // Each round has its own generator, so a failing round can be run alone: for seed 700 and
    // round 12, set the seed to 712 and the rounds to 1.
    std::mt19937_64 rng(seed + round);
    SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));

    // 1 to 3 pages, each with 1 to 8 changed bytes, half of them in the page
    // header and the first element headers.
    std::string bytes = pristine;
    // Pages and offsets are drawn independently, so a page may be picked twice and a byte may get
    // its old value back; the counts are upper limits on the real damage.
    const int damaged = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < damaged; ++k) {
      const std::size_t page = rng() % pages;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) {
        // The first 64 bytes are the 16-byte page header and three 16-byte element headers, where
        // one changed byte can alter a count, a position or a size.
        const std::size_t off = rng() % 2 == 0 ? rng() % 64 : rng() % kPage;
        bytes[page * kPage + off] = static_cast<char>(rng());
      }
    }
    writeFile(work, bytes);

    Options o = opts;
    // Drawn from the same generator after the damage, so a seed replays the options as well. An
    // extra draw placed before these lines changes what every existing seed produces.
    o.FreelistType = rng() % 2 == 0 ? FreelistArrayType : FreelistMapType;
    o.NoFreelistSync = rng() % 4 == 0;
    // Lives outside the lambdas so that the handle survives a fatal error in one step and the
    // later steps still run on it.
    std::unique_ptr<DB> db;
    tolerate([&] {
      auto d = DB::Open(work, 0600, &o);
      if (d) db = std::move(*d);
    });
    // Open returned an error or raised, both accepted ends, so there is nothing left to test in
    // this round.
    if (!db) continue;
    tolerate([&] {
      (void)db->View([](Tx& tx) -> Error {
        std::size_t steps = 0;
        readAll(internals(tx).root().get(), 0, steps);
        return {};
      });
    });
    tolerate([&] {
      (void)db->View([](Tx& tx) -> Error {
        // Problems found by the check are expected in a damaged file, so the errors are walked
        // through and dropped.
        for (const Error& e : tx.Check()) (void)e;
        return {};
      });
    });
    // Runs after the read-only steps because it changes the file, and they are meant to see the
    // damage as it was made.
    tolerate([&] { (void)db->Update(writeSome); });
    tolerate([&] { (void)db->Close(); });
  }
}

}  // namespace
}  // namespace tembra
