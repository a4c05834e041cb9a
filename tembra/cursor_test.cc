// Cursor tests on trees built page by page in memory: descent, leaf
// positions, the walk over leaves (empty ones included), node
// materialisation, inline buckets and damaged page types.
#include "tembra/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/verify.h"
#include "tembra/node.h"
#include "tembra/testutil/fatal.h"
#include "tembra/testutil/memtree.h"

namespace tembra {
namespace {

using common::FatalError;
using ::testing::ElementsAre;
using testutil::MemTree;

using testutil::ExpectFatal;

std::string keyOf(const CursorInternals<Cursor>::KV& kv) {
  return kv.key.data() == nullptr ? "<none>" : std::string(kv.key);
}

std::string keyOf(const std::optional<CursorEntry>& e) {
  return e ? std::string(e->Key) : "<none>";
}

// Root branch 2 over leaves 3 ["b", "c"], 4 ["m", "n"] and 5 ["x"]; branch
// keys "b", "m", "x". Read-only and writable transactions see the same tree.
class CursorTest : public ::testing::TestWithParam<bool> {
 protected:
  CursorTest() : t(4096, GetParam()) {
    internals(t.root()).InBucket().SetRootPage(2);
    t.branch(2, {{"b", 3}, {"m", 4}, {"x", 5}});
    t.leaf(3, {{"b", "1"}, {"c", "2"}});
    t.leaf(4, {{"m", "3"}, {"n", "4"}}, {0, common::BucketLeafFlag});
    t.leaf(5, {{"x", "5"}});
  }
  MemTree t;
};

TEST_P(CursorTest, SeekDescendsAndStaysInItsLeaf) {
  struct Case {
    const char* key;
    std::string found;  // seek's result
    std::string publicSeek;
  };
  const Case cases[] = {
      {"a", "b", "b"},       // smaller than every key: first child everywhere
      {"b", "b", "b"},       // equal to a branch key
      {"bb", "c", "c"},      // between keys of one leaf
      {"d", "<none>", "m"},  // past the leaf: seek never moves on
      {"m", "m", "m"},       // equal to a branch key: the child it begins
      {"mm", "n", "n"},     {"o", "<none>", "x"}, {"x", "x", "x"}, {"z", "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Cursor cur = t.root().Cursor();
    EXPECT_EQ(keyOf(internals(cur).seek(c.key)), c.found);
    EXPECT_EQ(keyOf(cur.Seek(c.key)), c.publicSeek);
  }
  EXPECT_EQ(internals(t.tx()).stats().GetCursorCount(), 9);
}

TEST_P(CursorTest, WalksForwardAndBackward) {
  Cursor cur = t.root().Cursor();
  std::vector<std::string> forward;
  for (auto e = cur.First(); e; e = cur.Next()) forward.emplace_back(e->Key);
  EXPECT_THAT(forward, ElementsAre("b", "c", "m", "n", "x"));
  // After the end, Next keeps giving nothing.
  EXPECT_EQ(keyOf(cur.Next()), "<none>");
  EXPECT_EQ(keyOf(internals(cur).next()), "<none>");
  EXPECT_EQ(keyOf(internals(cur).next()), "<none>");

  std::vector<std::string> backward;
  for (auto e = cur.Last(); e; e = cur.Prev()) backward.emplace_back(e->Key);
  EXPECT_THAT(backward, ElementsAre("x", "n", "m", "c", "b"));

  // A nested bucket shows as such, without its header bytes.
  auto n = cur.Seek("n");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsBucket);
  EXPECT_TRUE(n->Value.empty());
  auto m = cur.Prev();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->IsBucket);
  EXPECT_EQ(m->Value, "3");
  // Prev from a seek position past a leaf's end gives that leaf's last key.
  internals(cur).seek("d");
  EXPECT_EQ(keyOf(internals(cur).prev()), "c");
}

// Get gives the value of an equal key only (a nested bucket has none): by one
// descent over the pages, and through the nodes once a write materialised them.
TEST_P(CursorTest, GetFindsEqualKeysOnly) {
  struct Case {
    const char* key;
    std::optional<std::string> value;
  };
  std::vector<Case> cases = {{"a", std::nullopt}, {"b", "1"},          {"bb", std::nullopt},
                             {"c", "2"},          {"d", std::nullopt}, {"m", "3"},
                             {"n", std::nullopt}, {"x", "5"},          {"z", std::nullopt}};
  auto check = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      const std::optional<std::string_view> got = t.root().Get(c.key);
      EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.value);
    }
  };
  check();
  if (!GetParam()) return;
  ASSERT_FALSE(t.root().Put("bb", "6"));
  cases[2].value = "6";
  check();
}

INSTANTIATE_TEST_SUITE_P(ReadOnlyAndWritable, CursorTest, ::testing::Bool());

TEST(CursorEdgeTest, EmptyBucketGivesNothing) {
  MemTree t(4096, false);
  internals(t.root()).InBucket().SetRootPage(3);
  t.leaf(3, {});
  Cursor cur = t.root().Cursor();
  EXPECT_EQ(keyOf(internals(cur).seek("a")), "<none>");
  EXPECT_EQ(keyOf(internals(cur).first()), "<none>");
  EXPECT_EQ(keyOf(internals(cur).last()), "<none>");
  EXPECT_EQ(keyOf(cur.Seek("a")), "<none>");
  EXPECT_EQ(keyOf(cur.First()), "<none>");
  EXPECT_EQ(t.root().Get("a"), std::nullopt);
}

TEST(CursorEdgeTest, EmptyLeavesArePassedOver) {
  MemTree t(4096, false);
  internals(t.root()).InBucket().SetRootPage(2);
  t.branch(2, {{"a", 3}, {"f", 4}, {"m", 5}, {"x", 6}});
  t.leaf(3, {});
  t.leaf(4, {{"f", "1"}});
  t.leaf(5, {});
  t.leaf(6, {});
  Cursor cur = t.root().Cursor();
  EXPECT_EQ(keyOf(internals(cur).first()), "f");
  EXPECT_EQ(keyOf(internals(cur).next()), "<none>");
  EXPECT_EQ(keyOf(internals(cur).last()), "f");
  EXPECT_EQ(keyOf(internals(cur).prev()), "<none>");
}

TEST(CursorEdgeTest, InvalidPageTypeStopsTheDescent) {
  MemTree t(4096, false);
  internals(t.root()).InBucket().SetRootPage(2);
  t.branch(2, {{"a", 3}, {"m", 7}});
  t.leaf(3, {{"a", "1"}});
  t.addPage(7).SetFlags(common::FreelistPageFlag);
  ExpectFatal([&] { internals(t.root().Cursor()).seek("n"); }, "invalid page type: 7: 10");
  ExpectFatal([&] { internals(t.root().Cursor()).last(); }, "invalid page type: 7: 10");
  ExpectFatal([&] { (void)t.root().Get("n"); }, "invalid page type: 7: 10");
  // The branch that leads elsewhere still works.
  EXPECT_EQ(t.root().Get("a"), "1");
}

TEST(CursorEdgeTest, NodeMaterialisesThePath) {
  MemTree t;
  internals(t.root()).InBucket().SetRootPage(2);
  t.branch(2, {{"a", 3}, {"m", 4}});
  t.leaf(3, {{"a", "1"}});
  t.leaf(4, {{"m", "2"}, {"n", "3"}});

  Cursor empty = t.root().Cursor();
  ExpectFatal([&] { internals(empty).node(); },
              "assertion failed: accessing a node with a zero-length cursor stack");

  Cursor cur = t.root().Cursor();
  internals(cur).seek("n");
  node* leaf = internals(cur).node();
  EXPECT_TRUE(leaf->isLeaf);
  EXPECT_EQ(leaf->pgid, 4u);
  ASSERT_NE(leaf->parent, nullptr);
  EXPECT_EQ(leaf->parent, internals(t.root()).rootNode());
  EXPECT_EQ(internals(t.root()).rootNode()->pgid, 2u);
  EXPECT_THAT(internals(t.root()).rootNode()->children, ElementsAre(leaf));
  EXPECT_EQ(internals(t.root()).nodes()->size(), 2u);
  EXPECT_EQ(internals(t.tx()).stats().GetNodeCount(), 2);

  // The next descent reads the nodes, not the pages, and sees their changes.
  leaf->put("o", "o", "4", 0, 0);
  Cursor again = t.root().Cursor();
  EXPECT_EQ(keyOf(internals(again).seek("nn")), "o");
  EXPECT_EQ(internals(again).stack()[0].node, internals(t.root()).rootNode());
  EXPECT_EQ(internals(again).node(), leaf);
  EXPECT_EQ(internals(t.tx()).stats().GetNodeCount(), 2);
}

TEST(CursorEdgeTest, PathsDeeperThanTheInlineStack) {
  // Branches 2..21 in a chain, two elements each, the second leading on;
  // leaves 100.. hold one key each.
  MemTree t;
  internals(t.root()).InBucket().SetRootPage(2);
  std::vector<std::string> want;
  for (int d = 0; d < 20; ++d) {
    const std::string k(1, static_cast<char>('a' + d));
    t.branch(static_cast<common::Pgid>(2 + d), {{k, static_cast<common::Pgid>(100 + d)},
                                                {k + "~", static_cast<common::Pgid>(3 + d)}});
    t.leaf(static_cast<common::Pgid>(100 + d), {{k, "v"}});
    want.push_back(k);
  }
  t.leaf(22, {{"zz", "v"}});
  want.push_back("zz");

  Cursor cur = t.root().Cursor();
  std::vector<std::string> seen;
  for (auto e = cur.First(); e; e = cur.Next()) seen.emplace_back(e->Key);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(keyOf(cur.Last()), "zz");
  EXPECT_EQ(internals(cur).stack().size(), 21u);
  EXPECT_EQ(keyOf(internals(cur).seek("t")), "t");
  EXPECT_EQ(internals(cur).stack().size(), 21u);
  Cursor copy = cur;
  EXPECT_EQ(keyOf(internals(copy).keyValue()), "t");
  node* leaf = internals(cur).node();
  EXPECT_EQ(leaf->pgid, 119u);
  EXPECT_EQ(internals(t.root()).nodes()->size(), 21u);
}

TEST(CursorEdgeTest, InlineBucketPages) {
  MemTree t;
  // Parent leaf 3 holds an inline bucket "in" with the single key "k".
  std::string value(16, '\0');
  {
    MemTree img;
    common::Page p = img.leaf(0, {{"k", "v"}});
    value.append(p.Data(), 16 + 16 + 2);
  }
  internals(t.root()).InBucket().SetRootPage(3);
  t.leaf(3, {{"in", value}}, {common::BucketLeafFlag});

  Bucket* in = t.root().GetBucket("in");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->RootPage(), 0u);
  ExpectFatal([&] { internals(*in).pageNode(1); }, "inline bucket non-zero page access(2): 1 != 0");
  auto [p, n] = internals(*in).pageNode(0);
  EXPECT_EQ(p, internals(*in).page());
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(in->Get("k"), "v");

  Cursor cur = in->Cursor();
  internals(cur).seek("k");
  node* root = internals(cur).node();
  EXPECT_EQ(root, internals(*in).rootNode());
  EXPECT_EQ(root->pgid, 0u);
  auto [p2, n2] = internals(*in).pageNode(0);
  EXPECT_FALSE(p2);
  EXPECT_EQ(n2, root);
}

}  // namespace
}  // namespace tembra
