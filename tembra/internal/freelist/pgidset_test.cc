// The flat page-id set against the standard set, under random inserts and erases.
#include "tembra/internal/freelist/pgidset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>

#include "tembra/internal/freelist/test_pages.h"

namespace tembra::freelist {
namespace {

using common::Pgid;

// Checks the bitmap set first on hand-picked ids, then across moves, and last against
// std::unordered_set under a long random mix of inserts, erases and lookups, where every return
// value and the size must agree after each step.
TEST(PgidSetTest, BasicOperations) {
  PgidSet s;
  EXPECT_FALSE(s.contains(0));
  EXPECT_FALSE(s.erase(5));
  // Page 0 is an ordinary member, stored as the lowest bit of the first chunk.
  EXPECT_TRUE(s.insert(0));
  EXPECT_TRUE(s.insert(5));
  EXPECT_FALSE(s.insert(5));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.contains(0));
  EXPECT_TRUE(s.erase(0));
  EXPECT_FALSE(s.contains(0));
  EXPECT_TRUE(s.contains(5));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.contains(5));
}

TEST(PgidSetTest, MovedFromSetIsEmptyAndUsable) {
  PgidSet a;
  a.insert(7);
  PgidSet b = std::move(a);
  EXPECT_TRUE(b.contains(7));
  EXPECT_FALSE(a.contains(7));  // NOLINT: the moved-from set is empty by contract
  // Ids 7 and 8 share a chunk, so if the move left the remembered chunk pointer in a, this insert
  // would write into b's bits.
  a.insert(8);
  EXPECT_FALSE(b.contains(8));
  a = std::move(b);
  EXPECT_TRUE(a.contains(7));
  EXPECT_FALSE(a.contains(8));
}

TEST(PgidSetTest, RandomOperationsMatchTheStandardSet) {
  const unsigned seed = testing::TestSeed("RandomOperationsMatchTheStandardSet");
  // Puts the seed into any failure message so that the run can be repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 6; ++round) {
    // Dense ids share chunks; wide ranges give one id per chunk.
    const Pgid base = round % 3 == 2 ? (Pgid{1} << 60) : 0;
    // 5000 ids from either base span two chunks and are drawn repeatedly, so chunks fill and
    // empty; 2^40 ids rarely meet in one chunk.
    const Pgid range = round % 2 == 0 ? 5000 : (Pgid{1} << 40);
    PgidSet s;
    std::unordered_set<Pgid> model;
    for (int step = 0; step < 20000; ++step) {
      const Pgid id = base + rng() % range;
      switch (rng() % 3) {
        case 0:
          ASSERT_EQ(s.insert(id), model.insert(id).second) << id;
          break;
        case 1:
          ASSERT_EQ(s.erase(id), model.erase(id) == 1) << id;
          break;
        default:
          ASSERT_EQ(s.contains(id), model.contains(id)) << id;
      }
      ASSERT_EQ(s.size(), model.size());
    }
    std::vector<Pgid> got;
    s.forEach([&](Pgid id) { got.push_back(id); });
    std::vector<Pgid> want(model.begin(), model.end());
    // forEach promises no order, so both lists are sorted; comparing lists rather than sets also
    // catches an id visited twice.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tembra::freelist
