// The array kind's own rules: first-fit allocation and in-place merging.
#include "tembra/internal/freelist/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "tembra/internal/freelist/test_pages.h"

namespace tembra::freelist {
namespace {

using testing::PanicText;
using testing::ScopedVerify;

// Checks the array kind by comparing its free ids after each step with the expected list: which
// run Allocate takes, how mergeSpans puts ids back, and what verification reports. FreeIds copies
// the ids in stored order, because the span it gets points into an array that later calls move or
// resize. Tables cover the edge cases, and a randomized test compares the list with a plain sorted
// vector.
Pgids FreeIds(Array& a) {
  std::span<const Pgid> ids = a.freePageIds();
  return Pgids(ids.begin(), ids.end());
}

// Sorting makes the result independent of the order in which forEach visits the ids.
Pgids CacheIds(const Array& a) {
  Pgids ids;
  a.cache().forEach([&](Pgid id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ArrayTest, AllocateIsFirstFit) {
  // For {2, 4, 6, 7, 8, 9, 12, 13} and n = 2 the run 6, 7 has two ids before it and four after, so
  // the front pair moves up by two slots and start_ becomes 2. In {2, 4, 6, 8, 10, 11, 12} four
  // come before 10, 11 and one after, so 12 moves down and the array shrinks.
  const struct {
    Pgids ids;
    int n;
    Pgid result;
    Pgids after;
  } cases[] = {
      {{3, 5, 6, 7, 9}, 2, 5, {3, 7, 9}},
      {{3, 4, 5, 7, 8}, 3, 3, {7, 8}},
      {{7, 8}, 3, 0, {7, 8}},
      {{3}, 1, 3, {}},
      {{}, 1, 0, {}},
      {{3, 4}, 0, 0, {3, 4}},
      {{3, 4}, -1, 0, {3, 4}},
      {{3, 3, 4}, 2, 3, {3}},                                    // a repeated id breaks a run
      {{2, 4, 6, 7, 8, 9, 12, 13}, 2, 6, {2, 4, 8, 9, 12, 13}},  // fewer before: front moves
      {{2, 3, 4, 5, 10, 11, 20}, 2, 2, {4, 5, 10, 11, 20}},
      {{2, 4, 6, 8, 10, 11, 12}, 2, 10, {2, 4, 6, 8, 12}},  // fewer after: tail moves
      {{2, 4, 6, 8, 10, 12, 13}, 2, 12, {2, 4, 6, 8, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids) + " n=" + std::to_string(c.n));
    Array a;
    a.Init(c.ids);
    EXPECT_EQ(a.Allocate(9, c.n), c.result);
    EXPECT_EQ(FreeIds(a), c.after);
    EXPECT_EQ(a.FreeCount(), c.after.size());
    // A result of 0 means that no run was long enough, and then no allocation may be recorded.
    // Otherwise the run is noted under its first id.
    if (c.result != 0) {
      EXPECT_EQ(a.allocs().at(c.result), 9u);
      for (int k = 0; k < c.n; ++k) EXPECT_FALSE(a.cache().contains(c.result + k));
    } else {
      EXPECT_TRUE(a.allocs().empty());
    }
  }
}

TEST(ArrayTest, AllocateRejectsMetaPageIds) {
  for (Pgid bad : {0, 1}) {
    Array a;
    a.Init({bad, 5, 6});
    // The scan meets the bad id at the first position, before it can reach the run 5, 6.
    EXPECT_EQ(PanicText([&] { a.Allocate(2, 2); }),
              "invalid page allocation: " + std::to_string(bad));
  }
}

TEST(ArrayTest, MergeSpansSortsAndMerges) {
  const struct {
    Pgids existing;
    Pgids ids;
    Pgids after;
  } cases[] = {
      {{3, 7}, {9, 2}, {2, 3, 7, 9}},         {{}, {9, 2}, {2, 9}},     {{3, 7}, {}, {3, 7}},
      {{3, 7}, {5, 4, 10}, {3, 4, 5, 7, 10}}, {{3, 4}, {4}, {3, 4, 4}},  // without verification a
                                                                         // duplicate stays twice
  };
  // After Init start_ is 0, so there is no room in front and two non-empty lists merge backwards.
  for (const auto& c : cases) {
    Array a;
    a.Init(c.existing);
    a.mergeSpans(c.ids);
    EXPECT_EQ(FreeIds(a), c.after) << ::testing::PrintToString(c.ids);
  }
}

TEST(ArrayTest, MergeSpansIntoRoomFreedAtTheFront) {
  // Front allocations leave room before the free ids; merges of low ids fill it.
  Array a;
  a.Init({2, 3, 4, 5, 6, 7, 50, 60, 70});
  // Takes 2 to 5 by advancing start_ to 4, which leaves four unused slots before the 6.
  ASSERT_EQ(a.Allocate(3, 4), 2u);
  // Both ids sort before all free ids, so the forward merge moves none of them and start_ drops to
  // 2.
  a.mergeSpans({3, 2});
  EXPECT_EQ(FreeIds(a), (Pgids{2, 3, 6, 7, 50, 60, 70}));
  // Three ids do not fit into the two slots left, so this merge goes backwards and start_ stays at
  // 2.
  a.mergeSpans({80, 4, 65});
  EXPECT_EQ(FreeIds(a), (Pgids{2, 3, 4, 6, 7, 50, 60, 65, 70, 80}));
  // Forwards moves the four ids up to 6, backwards would move seven, so the front room is used.
  a.mergeSpans({6});  // a duplicate (possible without verification) stays twice
  EXPECT_EQ(FreeIds(a), (Pgids{2, 3, 4, 6, 6, 7, 50, 60, 65, 70, 80}));
}

TEST(ArrayTest, MergeSpansChecksWithVerification) {
  ScopedVerify on("assert");
  const struct {
    Pgids existing;
    Pgids ids;
    std::string text;
  } cases[] = {
      {{}, {4, 4}, "detected duplicated free ID: 4 in ids: [4 4]"},
      {{5, 9},
       {5},
       "detected overlapped free page ID: 5 between ids: [5] and existing f.ids: [5 9]"},
      {{5, 9, 9}, {2}, "detected duplicated free page ID: 9 in existing f.ids: [5 9 9]"},
      {{5, 9}, {6, 2}, "<no panic>"},
  };
  // Released ids are sorted before they are checked, so {6, 2} passes.
  for (const auto& c : cases) {
    Array a;
    a.Init(c.existing);
    EXPECT_EQ(PanicText([&] { a.mergeSpans(c.ids); }), c.text);
  }
}

// Random allocations and merges against a sorted-vector model, covering both
// merge directions and the moves of either side of a taken run.
TEST(ArrayTest, RandomAllocateAndMergeMatchAModel) {
  const unsigned seed = testing::TestSeed("RandomAllocateAndMergeMatchAModel");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline is tested only between rounds, so a round once begun runs to its end.
  for (int round = 0; round < 20 && std::chrono::steady_clock::now() < deadline; ++round) {
    Array a;
    Pgids model;
    for (Pgid id = 2; id < 300; ++id) {
      if (rng() % 3 != 0) model.push_back(id);
    }
    a.Init(model);
    Pgids out;  // taken pages
    for (int step = 0; step < 200; ++step) {
      if (rng() % 2 == 0) {
        const int n = 1 + rng() % 3;
        // First fit in the model.
        Pgid expect = 0;
        for (std::size_t i = 0; i + n <= model.size(); ++i) {
          // In an ascending list without repeats, n ids form a run exactly when last minus first
          // is n - 1: 5, 6, 7 gives 2.
          if (model[i + n - 1] - model[i] == static_cast<Pgid>(n - 1)) {
            expect = model[i];
            model.erase(model.begin() + i, model.begin() + i + n);
            break;
          }
        }
        ASSERT_EQ(a.Allocate(1, n), expect);
        // Ids move between model and out and are never in both, so no merge releases an id that is
        // still free.
        for (int k = 0; expect != 0 && k < n; ++k) out.push_back(expect + k);
      } else if (!out.empty()) {
        // Shuffling first returns random parts of earlier runs in random order, which splits and
        // rejoins runs.
        std::shuffle(out.begin(), out.end(), rng);
        const std::size_t m = 1 + rng() % out.size();
        Pgids back(out.end() - m, out.end());
        out.resize(out.size() - m);
        model.insert(model.end(), back.begin(), back.end());
        std::sort(model.begin(), model.end());
        a.mergeSpans(back);
      }
      ASSERT_EQ(FreeIds(a), model) << "step " << step;
    }
  }
}

TEST(ArrayTest, InitKeepsTheGivenListAndIndexesIt) {
  Array a;
  a.Init({9, 4});
  EXPECT_EQ(FreeIds(a), (Pgids{9, 4}));
  EXPECT_EQ(CacheIds(a), (Pgids{4, 9}));
}

}  // namespace
}  // namespace tembra::freelist
