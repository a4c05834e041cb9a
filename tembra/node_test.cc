// Node tests over in-memory pages: element changes, page round trip, split
// and rebalance rules, the element-count limit of a page.
#include "tembra/node.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/testutil/fatal.h"
#include "tembra/testutil/memtree.h"

namespace tembra {
namespace {

using common::FatalError;
using common::Pgid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::MemTree;

// Keys of a node's elements.
std::vector<std::string> keys(const node* n) {
  std::vector<std::string> out;
  for (const auto& in : n->inodes) out.emplace_back(in.Key());
  return out;
}

// Expects `f` to raise a FatalError whose message is exactly `message`.
using testutil::ExpectFatal;

class NodeTest : public ::testing::Test {
 protected:
  // A leaf of `n` elements with 4-byte keys "k000".. and values of `vsize`
  // bytes: each element takes 16 + 4 + vsize bytes.
  node* leafOf(int n, std::size_t vsize) {
    node* nd = internals(t.root()).newNode(true);
    for (int i = 0; i < n; ++i) {
      std::string_view key = t.keep(fmt::format("k{:03d}", i));
      nd->put(key, key, t.keep(std::string(vsize, 'v')), 0, 0);
    }
    return nd;
  }

  MemTree t;
};

TEST_F(NodeTest, PutReplacesInPlaceAndInsertsInOrder) {
  node* n = internals(t.root()).newNode(true);
  for (const char* k : {"m", "c", "x", "a"}) n->put(k, k, "1", 0, 0);
  EXPECT_THAT(keys(n), ElementsAre("a", "c", "m", "x"));

  n->put("c", "c", "2", 0, common::BucketLeafFlag);
  ASSERT_THAT(keys(n), ElementsAre("a", "c", "m", "x"));
  EXPECT_EQ(n->inodes[1].Value(), "2");
  EXPECT_EQ(n->inodes[1].Flags(), common::BucketLeafFlag);

  // The old key locates the element and the new key replaces it.
  n->put("m", "n", "3", 0, 0);
  EXPECT_THAT(keys(n), ElementsAre("a", "c", "n", "x"));
  // An absent old key inserts where it sorts, under the new key.
  n->put("b", "bb", "4", 0, 0);
  EXPECT_THAT(keys(n), ElementsAre("a", "bb", "c", "n", "x"));
}

TEST_F(NodeTest, PutRejectsBadArguments) {
  node* n = internals(t.root()).newNode(false);
  ExpectFatal([&] { n->put("a", "a", {}, 1000, 0); }, "pgId (1000) above high water mark (1000)");
  ExpectFatal([&] { n->put("", "a", {}, 3, 0); }, "put: zero-length old key");
  ExpectFatal([&] { n->put("a", "", {}, 3, 0); }, "put: zero-length new key");
  EXPECT_TRUE(n->inodes.empty());
}

TEST_F(NodeTest, DelOfAbsentKeyChangesNothing) {
  node* n = leafOf(3, 1);
  n->del("k0015");
  n->del("zzz");
  EXPECT_THAT(keys(n), ElementsAre("k000", "k001", "k002"));
  EXPECT_FALSE(n->unbalanced);

  n->del("k001");
  EXPECT_THAT(keys(n), ElementsAre("k000", "k002"));
  EXPECT_TRUE(n->unbalanced);
}

TEST_F(NodeTest, WriteAndReadRoundTrip) {
  node* n = leafOf(3, 5);
  n->inodes[2].SetFlags(common::BucketLeafFlag);
  common::Page p = t.addPage(9);
  n->write(p);
  EXPECT_EQ(p.Count(), 3);
  EXPECT_TRUE(p.IsLeafPage());

  node back(&t.root());
  back.read(p);
  EXPECT_EQ(back.pgid, 9u);
  EXPECT_TRUE(back.isLeaf);
  EXPECT_EQ(back.key, "k000");
  ASSERT_THAT(keys(&back), ElementsAre("k000", "k001", "k002"));
  EXPECT_EQ(back.inodes[1].Value(), "vvvvv");
  EXPECT_EQ(back.inodes[2].Flags(), common::BucketLeafFlag);
  EXPECT_EQ(back.size(), n->size());

  // A branch keeps child ids; an empty page gives no key.
  node* b = internals(t.root()).newNode(false);
  b->put("a", "a", {}, 4, 0);
  b->put("b", "b", {}, 5, 0);
  common::Page bp = t.addPage(10);
  b->write(bp);
  node bback(&t.root());
  bback.read(bp);
  EXPECT_FALSE(bback.isLeaf);
  EXPECT_EQ(bback.inodes[1].Pgid(), 5u);

  node empty(&t.root());
  empty.read(t.leaf(11, {}));
  EXPECT_TRUE(empty.key.empty());
  EXPECT_TRUE(empty.isLeaf);

  // Only a zeroed page can be written into.
  ExpectFatal([&] { n->write(p); },
              "assertion failed: node cannot be written into a not empty page");
}

TEST_F(NodeTest, WriteLimitsElementCount) {
  struct Case {
    int count;
    bool ok;
  };
  for (Case c : {Case{65534, true}, Case{65535, false}}) {
    SCOPED_TRACE(c.count);
    node* n = internals(t.root()).newNode(true);
    n->inodes.assign(static_cast<std::size_t>(c.count), common::Inode{0, 0, "k", {}});
    const int pages = static_cast<int>((n->size() + 4095) / 4096);
    common::Page p = t.addPage(20, pages);
    if (c.ok) {
      n->write(p);
      EXPECT_EQ(p.Count(), 65534);
    } else {
      ExpectFatal([&] { n->write(p); }, "inode overflow: 65535 (pgid=20)");
    }
  }
}

TEST_F(NodeTest, SplitTwoNeedsMoreThanFourElementsAndAFullPage) {
  struct Case {
    const char* name;
    int elements;
    std::size_t vsize;  // each element takes 20 + vsize bytes
    bool shortenLast;   // the last value one byte shorter
    bool splits;
  };
  // Five elements of 816 bytes: size() = 16 + 5 * 816 = 4096.
  const Case cases[] = {
      {"four huge elements never split", 4, 10000, false, false},
      {"size exactly the page size splits", 5, 796, false, true},
      {"one byte below the page size does not", 5, 796, true, false},
      {"many small elements below a page do not", 100, 0, false, false},
      {"many elements above a page do", 100, 40, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node* n = leafOf(c.elements, c.vsize);
    if (c.shortenLast) {
      common::Inode& last = n->inodes.back();
      last.SetValue(last.Value().substr(0, last.Value().size() - 1));
    }
    const std::size_t before = n->inodes.size();
    auto [a, b] = n->splitTwo(4096);
    EXPECT_EQ(a, n);
    EXPECT_EQ(b != nullptr, c.splits);
    if (b != nullptr) {
      EXPECT_EQ(a->inodes.size() + b->inodes.size(), before);
      EXPECT_GE(a->inodes.size(), 2u);
      EXPECT_GE(b->inodes.size(), 3u);
      ASSERT_NE(n->parent, nullptr);
      EXPECT_EQ(b->parent, n->parent);
      EXPECT_THAT(n->parent->children, ElementsAre(n, b));
      EXPECT_FALSE(n->parent->isLeaf);
      EXPECT_TRUE(b->key.empty());
      EXPECT_EQ(b->pgid, 0u);
    } else {
      EXPECT_EQ(n->parent, nullptr);
    }
  }
}

TEST_F(NodeTest, SplitThresholdClampsFillPercent) {
  // 100 elements of 80 bytes: the first part holds (threshold - 16) / 80.
  struct Case {
    double fill;
    std::size_t firstPart;
  };
  const Case cases[] = {
      // threshold 2048; 0.05 is used as 0.1 (threshold 409), 1.5 as 1.0 (4096)
      {0.5, 25}, {0.05, 4}, {0.1, 4}, {1.5, 51}, {1.0, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill);
    t.root().FillPercent = c.fill;
    node* n = leafOf(100, 60);
    auto [a, b] = n->splitTwo(4096);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->inodes.size(), c.firstPart);
  }
}

TEST_F(NodeTest, SplitIndexKeepsTwoAndLeavesThree) {
  node* n = leafOf(6, 5000);
  // Elements larger than any threshold: two stay, the rest move on.
  auto [index, size] = n->splitIndex(100);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(size, 16u + 2 * 5020);
  // When nothing reaches the threshold, the second part still gets three.
  EXPECT_EQ(n->splitIndex(1u << 30).first, 3u);
}

TEST_F(NodeTest, SplitCutsIntoPagesInKeyOrder) {
  node* n = leafOf(100, 60);
  // 25 elements fill the 2048-byte threshold; the last 50 (4016 bytes) fit a page.
  std::vector<node*> parts = n->split(4096);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2]->inodes.size(), 50u);
  EXPECT_EQ(parts[0], n);
  std::vector<std::string> all;
  for (node* p : parts) {
    EXPECT_EQ(p->parent, n->parent);
    EXPECT_TRUE(p->size() <= 4096);
    for (auto& k : keys(p)) all.push_back(k);
  }
  EXPECT_EQ(all.size(), 100u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(n->parent->children.size(), 3u);
  EXPECT_EQ(internals(t.tx()).stats().GetSplit(), 2);
}

TEST_F(NodeTest, SplitGivesTheSamePartsAsRepeatedTwoWaySplits) {
  // Mixed element sizes, some larger than a page, at several fill percents.
  auto mixedLeaf = [&] {
    node* nd = internals(t.root()).newNode(true);
    for (int i = 0; i < 400; ++i) {
      std::string_view key = t.keep(fmt::format("k{:03d}", i));
      const std::size_t vsize = i % 97 == 0 ? 5000 : static_cast<std::size_t>(i * 37 % 300);
      nd->put(key, key, t.keep(std::string(vsize, 'v')), 0, 0);
    }
    return nd;
  };
  auto counts = [](const std::vector<node*>& parts) {
    std::vector<std::size_t> out;
    for (const node* p : parts) out.push_back(p->inodes.size());
    return out;
  };
  for (double fill : {0.1, 0.5, 1.0}) {
    SCOPED_TRACE(fill);
    t.root().FillPercent = fill;
    node* byTwo = mixedLeaf();
    std::vector<node*> want{byTwo};
    for (int i = 0; i < 400; ++i) {
      node* next = want.back()->splitTwo(4096).second;
      if (next == nullptr) break;
      want.push_back(next);
    }
    ASSERT_GT(want.size(), 3u);

    node* n = mixedLeaf();
    const std::vector<node*> parts = n->split(4096);
    EXPECT_EQ(counts(parts), counts(want));
    EXPECT_EQ(n->parent->children, parts);
    // The first part keeps no storage for the elements that moved on.
    EXPECT_EQ(n->inodes.capacity(), n->inodes.size());
  }
}

TEST_F(NodeTest, SplitKeepsEveryPartWithinTheElementSpan) {
  // A stand-in span of 1000 bytes in place of the 32-bit limit: a part's
  // element headers, keys and values (its size less PageHeaderSize) must fit.
  struct Case {
    const char* name;
    std::vector<std::size_t> vsizes;  // one-byte keys "a", "b", ...
    std::vector<std::size_t> parts;   // elements per part
  };
  const Case cases[] = {
      {"two large values and a small one", {900, 900, 1}, {1, 2}},
      {"each of four elements alone", {700, 700, 700, 700}, {1, 1, 1, 1}},
      {"exactly the span stays whole", {483, 483}, {2}},
      {"one byte past the span splits", {483, 484}, {1, 1}},
      {"small elements first, then the page rule", {10, 10, 10, 10, 10, 10, 10, 10, 950},
       {8, 1}},
      {"a large value after many small ones", {1, 1, 1, 1, 1, 1, 980}, {6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTree mt;
    internals(mt.root()).maxElementSpan() = 1000;
    node* n = internals(mt.root()).newNode(true);
    for (std::size_t i = 0; i < c.vsizes.size(); ++i) {
      std::string_view key = mt.keep(std::string(1, static_cast<char>('a' + i)));
      n->put(key, key, mt.keep(std::string(c.vsizes[i], static_cast<char>('0' + i))), 0, 0);
    }
    ASSERT_FALSE(n->checkElementSpans());
    std::vector<std::size_t> counts;
    std::size_t at = 0;
    for (node* part : n->split(1u << 20)) {
      counts.push_back(part->inodes.size());
      EXPECT_LE(part->size() - common::PageHeaderSize, 1000u);
      // Each part reads back from its page as it was.
      common::Page p = mt.addPage(100 + at, static_cast<int>(part->size() / 4096 + 1));
      part->write(p);
      node back(&mt.root());
      back.read(p);
      for (const auto& in : back.inodes) {
        EXPECT_EQ(in.Key(), std::string(1, static_cast<char>('a' + at)));
        EXPECT_EQ(in.Value(), std::string(c.vsizes[at], static_cast<char>('0' + at)));
        ++at;
      }
    }
    EXPECT_EQ(counts, c.parts);
    EXPECT_EQ(at, c.vsizes.size());
  }
}

TEST_F(NodeTest, ElementLongerThanTheSpanIsRefused) {
  struct Case {
    std::size_t ksize, vsize;
    const errors::Error* cause;
  };
  // 16 + key + value bytes against a stand-in span of 1000.
  const Case cases[] = {
      {1, 983, nullptr},
      {1, 984, &errors::ErrValueTooLarge},
      {985, 0, &errors::ErrKeyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vsize);
    MemTree mt;
    internals(mt.root()).maxElementSpan() = 1000;
    node* n = internals(mt.root()).newNode(true);
    n->put("0", "0", "small", 0, 0);
    std::string_view key = mt.keep("1" + std::string(c.ksize - 1, 'k'));
    n->put(key, key, mt.keep(std::string(c.vsize, 'v')), 0, 0);
    const errors::Error err = n->checkElementSpans();
    if (c.cause == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Is(*c.cause)) << err.Message();
      EXPECT_THAT(err.Message(), HasSubstr("1000 bytes"));
    }
  }
}

TEST(SplitWhilePuttingTest, NodesStayBoundedAndLinked) {
  // 3000 elements of mixed sizes put one at a time, in ascending, descending
  // and a scattered order, at two fill percents: no node ever holds the bound, every
  // node is cached and listed under its id and key, and the leaves hold all
  // elements in order. In key order the commit cuts the leaves into no more
  // pages than one node holding all the elements.
  constexpr int kCount = 3000;
  auto vsize = [](int i) { return static_cast<std::size_t>(20 + i * 37 % 200); };
  enum Order { kAscending, kDescending, kScattered };
  for (Order order : {kAscending, kDescending, kScattered}) {
    for (double fill : {0.5, 1.0}) {
      SCOPED_TRACE(fmt::format("order {} fill {}", static_cast<int>(order), fill));
      MemTree t;
      Bucket& b = t.root();
      b.FillPercent = fill;
      node* root = internals(b).newNode(true);
      internals(b).rootNode() = root;
      std::size_t largest = 0;
      for (int j = 0; j < kCount; ++j) {
        const int i = order == kScattered ? j * 1999 % kCount : order == kDescending ? kCount - 1 - j : j;
        std::string_view key = t.keep(fmt::format("k{:05d}", i));
        node* n = root;
        while (!n->isLeaf) {
          std::size_t at = n->lowerBound(key);
          if (at == n->inodes.size() || n->inodes[at].Key() != key) at = at == 0 ? 0 : at - 1;
          n = internals(b).nodes()->at(n->inodes[at].Pgid());
        }
        n->put(key, key, t.keep(std::string(vsize(i), 'v')), 0, 0);
        n->boundWhilePutting();
        largest = std::max({largest, n->inodes.size(), root->inodes.size()});
      }
      EXPECT_LT(largest, MaxNodeElementsWhilePutting);
      EXPECT_EQ(internals(b).rootNode(), root);
      EXPECT_EQ(root->parent, nullptr);

      // The leaves in key order, and the parts the commit would cut them into.
      std::vector<const node*> leaves;
      std::function<void(const node*)> walk = [&](const node* n) {
        if (n->isLeaf) {
          leaves.push_back(n);
          return;
        }
        for (const auto& in : n->inodes) {
          const node* child = internals(b).nodes()->at(in.Pgid());
          EXPECT_EQ(child->parent, n);
          EXPECT_EQ(child->key, in.Key());
          walk(child);
        }
      };
      walk(root);
      node* all = internals(b).newNode(true);
      std::vector<std::size_t> parts;
      for (const node* leaf : leaves) {
        std::size_t from = 0;
        for (std::size_t cut : leaf->cutPoints(4096)) {
          parts.push_back(cut - from);
          from = cut;
        }
        parts.push_back(leaf->inodes.size() - from);
        all->inodes.insert(all->inodes.end(), leaf->inodes.begin(), leaf->inodes.end());
      }
      ASSERT_EQ(all->inodes.size(), static_cast<std::size_t>(kCount));
      for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(all->inodes[static_cast<std::size_t>(i)].Key(), fmt::format("k{:05d}", i));
      }
      std::vector<std::size_t> want;
      std::size_t from = 0;
      for (std::size_t cut : all->cutPoints(4096)) {
        want.push_back(cut - from);
        from = cut;
      }
      want.push_back(all->inodes.size() - from);
      if (order == kAscending) {
        EXPECT_LE(parts.size(), want.size());
      }
    }
  }
}

using KVs = std::vector<std::pair<std::string, std::string>>;

std::vector<Pgid> childIds(const node* n) {
  std::vector<Pgid> out;
  for (const auto& in : n->inodes) out.push_back(in.Pgid());
  return out;
}

TEST(RebalanceTest, MergeRulesOnMarkedLeaves) {
  const std::string big(600, 'v');
  struct Case {
    const char* name;
    double fill;
    int marked;      // -1: none
    KVs markedLeaf;  // content of the marked leaf (or of leaf 4 when none is marked)
    std::vector<Pgid> remaining;
    Pgid freedPage;  // 0: none
  };
  const Case cases[] = {
      {"first child absorbs its next sibling", 0.5, 0, {{"a", "1"}, {"b", "2"}}, {4, 6}, 5},
      {"middle child is absorbed by its previous", 0.5, 1, {{"m", "1"}, {"n", "2"}}, {4, 6}, 5},
      {"last child is absorbed by its previous", 0.5, 2, {{"x", "1"}, {"y", "2"}}, {4, 5}, 6},
      {"an unmarked node is left alone", 0.5, -1, {{"a", "1"}}, {4, 5, 6}, 0},
      {"one element merges whatever its size", 0.5, 0, {{"a", std::string(3000, 'v')}}, {4, 6}, 5},
      {"two elements above the threshold stay", 0.5, 0, {{"a", big}, {"b", big}}, {4, 5, 6}, 0},
      // Threshold 4096 * 0.05 / 2 = 102: the fill percent is not clamped here.
      {"unclamped low fill keeps a 130-byte leaf",
       0.05,
       0,
       {{"a", std::string(40, 'v')}, {"b", std::string(40, 'v')}},
       {4, 5, 6},
       0},
      {"default fill merges the same leaf",
       0.5,
       0,
       {{"a", std::string(40, 'v')}, {"b", std::string(40, 'v')}},
       {4, 6},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTree t;
    t.root().FillPercent = c.fill;
    internals(t.root()).InBucket().SetRootPage(3);
    KVs leaves[3] = {{{"a", "1"}, {"b", "2"}}, {{"m", "1"}, {"n", "2"}}, {{"x", "1"}, {"y", "2"}}};
    leaves[c.marked < 0 ? 0 : c.marked] = c.markedLeaf;
    t.branch(3, {{"a", 4}, {"m", 5}, {"x", 6}});
    for (int i = 0; i < 3; ++i) t.leaf(static_cast<Pgid>(4 + i), leaves[i]);
    node* root = internals(t.root()).node(3, nullptr);
    node* kids[] = {root->childAt(0), root->childAt(1), root->childAt(2)};
    if (c.marked >= 0) kids[c.marked]->unbalanced = true;

    internals(t.root()).rebalance();

    EXPECT_EQ(childIds(root), c.remaining);
    EXPECT_EQ(root->children.size(), c.remaining.size());
    if (c.freedPage != 0) {
      EXPECT_TRUE(internals(t.db()).freelist()->Freed(c.freedPage));
      // The survivor holds both leaves' elements in order.
      const node* target = c.marked == 2 ? kids[1] : kids[0];
      std::vector<std::string> k = keys(target);
      EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
      EXPECT_EQ(internals(t.tx()).stats().GetRebalance(), 2);  // the leaf, then its parent
    } else {
      EXPECT_FALSE(internals(t.db()).freelist()->Freed(5));
      EXPECT_FALSE(internals(t.db()).freelist()->Freed(6));
    }
    for (node* kid : kids) EXPECT_FALSE(kid->unbalanced);
  }
}

TEST(RebalanceTest, MarkedBranchMergesAndRootCollapses) {
  // Root 2 -> branches 3 [a->4, c->5] and 8 [m->6, x->7].
  MemTree t;
  internals(t.root()).InBucket().SetRootPage(2);
  t.branch(2, {{"a", 3}, {"m", 8}});
  t.branch(3, {{"a", 4}, {"c", 5}});
  t.branch(8, {{"m", 6}, {"x", 7}});
  t.leaf(4, {{"a", "1"}});
  t.leaf(5, {{"c", "1"}});
  t.leaf(6, {{"m", "1"}});
  t.leaf(7, {{"x", "1"}});
  node* root = internals(t.root()).node(2, nullptr);
  node* left = root->childAt(0);
  node* right = root->childAt(1);
  node* leafX = right->childAt(1);
  left->unbalanced = true;

  internals(t.root()).rebalance();

  // The left branch absorbed the right one, then the root, left with a single
  // element, took over the left branch's content and kept its own page.
  EXPECT_EQ(root->pgid, 2u);
  EXPECT_FALSE(root->isLeaf);
  EXPECT_EQ(childIds(root), (std::vector<Pgid>{4, 5, 6, 7}));
  EXPECT_EQ(leafX->parent, root);
  EXPECT_THAT(root->children, ElementsAre(leafX));
  EXPECT_TRUE(internals(t.db()).freelist()->Freed(3));
  EXPECT_TRUE(internals(t.db()).freelist()->Freed(8));
  EXPECT_EQ(internals(t.root()).nodes()->count(3), 0u);
  EXPECT_EQ(internals(t.root()).nodes()->count(8), 0u);
}

TEST(RebalanceTest, EmptyLeafLeavesItsParentAndRootLeafStays) {
  MemTree t;
  internals(t.root()).InBucket().SetRootPage(3);
  t.branch(3, {{"a", 4}, {"m", 5}, {"x", 6}});
  t.leaf(4, {{"a", "1"}});
  t.leaf(5, {{"m", "1"}});
  t.leaf(6, {{"x", "1"}});
  node* root = internals(t.root()).node(3, nullptr);
  node* middle = root->childAt(1);
  middle->del("m");
  internals(t.root()).rebalance();
  EXPECT_EQ(childIds(root), (std::vector<Pgid>{4, 6}));
  EXPECT_TRUE(internals(t.db()).freelist()->Freed(5));

  // A root leaf is never merged, even when empty.
  MemTree u;
  internals(u.root()).InBucket().SetRootPage(3);
  u.leaf(3, {{"a", "1"}});
  node* leafRoot = internals(u.root()).node(3, nullptr);
  leafRoot->del("a");
  internals(u.root()).rebalance();
  EXPECT_EQ(internals(u.root()).rootNode(), leafRoot);
  EXPECT_EQ(leafRoot->pgid, 3u);
  EXPECT_FALSE(internals(u.db()).freelist()->Freed(3));
}

}  // namespace
}  // namespace tembra
