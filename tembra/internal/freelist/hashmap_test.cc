// The hash-map kind's own rules: spans indexed three ways, exact-size
// allocation, splitting, merging with neighbours, and its consistency checks.
#include "tembra/internal/freelist/hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/test_pages.h"

namespace tembra::freelist {

// Reaches into the maps to build broken states for the consistency checks.
class HashMapTestPeer {
 public:
  static void SetCount(HashMap& h, std::uint64_t count) { h.freePagesCount_ = count; }
  // Writes one map only, leaving the other two and the count behind, which is the disagreement the
  // checks must notice.
  static void AddForward(HashMap& h, Pgid start, std::uint64_t size) {
    h.forwardMap_[start] = size;
  }
  static void AddToFreemaps(HashMap& h, std::uint64_t size, Pgid start) {
    h.freemaps_[size].insert(start);
  }
  static void AddBackward(HashMap& h, Pgid last, std::uint64_t size) {
    h.backwardMap_[last] = size;
  }
};

namespace {

using testing::PanicText;
using testing::ScopedVerify;

// The spans as "first:size" in ascending order, checked against all three maps
// and the count.
std::string Spans(const HashMap& h) {
  std::map<Pgid, std::uint64_t> sorted(h.forwardMap().begin(), h.forwardMap().end());
  std::uint64_t total = 0;
  std::size_t sets = 0;
  for (const auto& [size, firsts] : h.freemaps()) {
    EXPECT_FALSE(firsts.empty()) << "empty set for size " << size;
    sets += firsts.size();
  }
  // Equal entry counts, together with the lookups per span below, show that no map holds a stray
  // entry.
  EXPECT_EQ(sets, sorted.size());
  EXPECT_EQ(h.backwardMap().size(), sorted.size());
  std::string out;
  for (const auto& [start, size] : sorted) {
    total += size;
    // at() throws when the last page is missing, so a lost entry fails the test instead of being
    // inserted.
    EXPECT_EQ(h.backwardMap().at(start + size - 1), size) << start;
    EXPECT_TRUE(h.freemaps().at(size).contains(start)) << start;
    out += (out.empty() ? "" : " ") + std::to_string(start) + ":" + std::to_string(size);
  }
  // FreeCount is not const in the interface, but here it only reads.
  EXPECT_EQ(const_cast<HashMap&>(h).FreeCount(), total);
  return out;
}

TEST(HashMapTest, InitBuildsSpans) {
  const struct {
    Pgids ids;
    std::string spans;
  } cases[] = {
      {{3, 4, 5, 9, 10, 20}, "3:3 9:2 20:1"},
      {{}, ""},
      {{7}, "7:1"},
      {{2, 3, 4, 5}, "2:4"},
  };
  for (const auto& c : cases) {
    HashMap h;
    h.Init(c.ids);
    EXPECT_EQ(Spans(h), c.spans);
    EXPECT_EQ(h.FreeCount(), c.ids.size());
  }
  // Looks at the size index directly: each span's first page must sit in the set for its length.
  HashMap h;
  h.Init({3, 4, 5, 9, 10, 20});
  EXPECT_EQ(h.freemaps().at(3), (PidSet{3}));
  EXPECT_EQ(h.freemaps().at(2), (PidSet{9}));
  EXPECT_EQ(h.freemaps().at(1), (PidSet{20}));
  EXPECT_EQ(PanicText([&] { h.Init({5, 3}); }), "pgids not sorted");
}

TEST(HashMapTest, AllocateTakesAnExactSpanOrSplitsALargerOne) {
  HashMap h;
  h.Init({3, 4, 5, 9, 10, 20});
  // 9:2 fits exactly, so 3:3 stays whole.
  EXPECT_EQ(h.Allocate(4, 2), 9u);
  EXPECT_EQ(Spans(h), "3:3 20:1");
  EXPECT_EQ(h.Allocate(4, 1), 20u);
  // No span of 2 is left, so 3:3 is split. It is the only span by now, which makes the result
  // independent of hash order.
  EXPECT_EQ(h.Allocate(4, 2), 3u);
  EXPECT_EQ(Spans(h), "5:1") << "the remainder keeps the highest pages";
  // The allocating transaction is recorded under the first page of the run, while both pages leave
  // the index and the remainder stays in it.
  EXPECT_EQ(h.allocs().at(3), 4u);
  EXPECT_FALSE(h.cache().contains(3));
  EXPECT_FALSE(h.cache().contains(4));
  EXPECT_TRUE(h.cache().contains(5));

  // A second Init on the same object must replace the old spans entirely.
  h.Init({3, 4, 5, 9});
  // Four pages are free, but the longest run is 3, so the request fails and nothing is split.
  EXPECT_EQ(h.Allocate(4, 4), 0u);
  EXPECT_EQ(h.Allocate(4, 0), 0u);
  EXPECT_EQ(h.Allocate(4, -2), 0u);
  EXPECT_EQ(Spans(h), "3:3 9:1");
}

// Each case starts from 3:3 and 9:2. Together they cover joining on the left, on the right, on
// both sides and on neither, unsorted ids and an empty list; {1, 12, 15} stays apart because 2,
// 11, 13 and 14 are not free.
TEST(HashMapTest, MergeSpansJoinsNeighbours) {
  const struct {
    Pgids ids;
    std::string spans;
  } cases[] = {
      {{6, 8}, "3:4 8:3"}, {{6, 7, 8}, "3:8"},
      {{8, 7, 6}, "3:8"},  {{1, 12, 15}, "1:1 3:3 9:2 12:1 15:1"},
      {{11}, "3:3 9:3"},   {{2}, "2:4 9:2"},
      {{}, "3:3 9:2"},
  };
  for (const auto& c : cases) {
    HashMap h;
    h.Init({3, 4, 5, 9, 10});
    h.mergeSpans(c.ids);
    EXPECT_EQ(Spans(h), c.spans) << ::testing::PrintToString(c.ids);
  }
}

TEST(HashMapTest, FreePageIdsExpandsSpansInOrder) {
  HashMap h;
  h.Init({9, 10});
  // Given out of order and below the existing span, so the ascending result cannot come from
  // insertion order.
  h.mergeSpans({3, 5, 4});
  std::span<const Pgid> ids = h.freePageIds();
  EXPECT_EQ(Pgids(ids.begin(), ids.end()), (Pgids{3, 4, 5, 9, 10}));
}

TEST(HashMapTest, FreeCountChecksTheSumWithVerification) {
  HashMap h;
  h.Init({3, 4, 5, 9, 10, 20});
  // The maps still hold 6 pages, so only the stored count is wrong.
  HashMapTestPeer::SetCount(h, 7);
  EXPECT_EQ(h.FreeCount(), 7u) << "no check without verification";
  // Switched on only now, so the call above returns the wrong count unchecked and the one below
  // panics.
  ScopedVerify on("ASSERT");
  EXPECT_EQ(PanicText([&] { h.FreeCount(); }),
            "assertion failed: freePagesCount (7) is out of sync with free pages map (6)");
}

TEST(HashMapTest, MergeSpansChecksWithVerification) {
  ScopedVerify on("all");
  // Checks run in a fixed order and the first failure panics, so each damage has to pass the
  // earlier ones to reach its own message. A null damage leaves the list sound, so the ids alone
  // decide the outcome.
  const struct {
    std::string name;
    std::function<void(HashMap&)> damage;
    Pgids ids;
    std::string text;
  } cases[] = {
      {"duplicate in ids", nullptr, {6, 6}, "detected duplicated free ID: 6 in ids: [6 6]"},
      {"overlap",
       nullptr,
       {4},
       "detected overlapped free page ID: 4 between ids: [4] and existing f.freemaps: "
       "map[1:map[9:{}] 3:map[3:{}]]"},
      {"freemaps repeats a page",
       [](HashMap& h) { HashMapTestPeer::AddToFreemaps(h, 1, 4); },
       {20},
       "detected duplicated free page ID: 4 in f.freemaps: map[1:map[4:{} 9:{}] 3:map[3:{}]]"},
      {"forwardMap repeats a page",
       [](HashMap& h) { HashMapTestPeer::AddForward(h, 5, 1); },
       {20},
       "detected duplicated free page ID: 5 in f.forwardMap: map[3:3 5:1 9:1]"},
      {"backwardMap repeats a page",
       [](HashMap& h) { HashMapTestPeer::AddBackward(h, 4, 1); },
       {20},
       "detected duplicated free page ID: 4 in f.backwardMap: map[4:1 5:3 9:1]"},
      {"forwardMap misses a page",
       [](HashMap& h) { HashMapTestPeer::AddToFreemaps(h, 1, 12); },
       {20},
       "Detected mismatch, f.freemaps: map[1:map[9:{} 12:{}] 3:map[3:{}]], f.forwardMap: "
       "map[3:3 9:1]"},
      {"backwardMap misses a page",
       [](HashMap& h) {
         // Page 12 goes into both freemaps_ and forwardMap_ so that those two agree and the
         // comparison with backwardMap_ is the one to fail.
         HashMapTestPeer::AddToFreemaps(h, 1, 12);
         HashMapTestPeer::AddForward(h, 12, 1);
       },
       {20},
       "Detected mismatch, f.freemaps: map[1:map[9:{} 12:{}] 3:map[3:{}]], f.backwardMap: "
       "map[5:3 9:1]"},
      {"sound", nullptr, {7, 8}, "<no panic>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HashMap h;
    // Gives 3:3 and 9:1. Page 20, used in the damaged cases, neither overlaps nor touches them, so
    // it cannot cause the panic itself.
    h.Init({3, 4, 5, 9});
    if (c.damage) c.damage(h);
    EXPECT_EQ(PanicText([&] { h.mergeSpans(c.ids); }), c.text);
  }
}

}  // namespace
}  // namespace tembra::freelist
