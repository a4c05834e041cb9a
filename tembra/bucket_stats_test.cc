// Bucket statistics over damaged trees built page by page in memory: a walk
// that would loop or read outside a page stops with a fatal error instead.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/verify.h"
#include "tembra/testutil/memtree.h"

namespace tembra {
namespace {

using common::FatalError;
using testutil::MemTree;

std::string header(common::Pgid root) {
  std::string h(common::BucketHeaderSize, '\0');
  common::InBucket(root, 0).Write(h.data());
  return h;
}

TEST(BucketStatsTest, DamagedTreesStopTheWalk) {
  struct Case {
    const char* what;
    std::function<void(MemTree&)> build;  // the root bucket's tree at page 2
    std::string message;                  // empty: any fatal error naming the page
  };
  const std::vector<Case> cases = {
      {"a nested bucket whose root is its parent's",
       [](MemTree& t) { t.leaf(2, {{"b", header(2)}}, {common::BucketLeafFlag}); },
       "page 2: bucket nested in itself (buckets: [2])"},
      {"a nested bucket two levels down pointing back up",
       [](MemTree& t) {
         t.leaf(2, {{"b", header(3)}}, {common::BucketLeafFlag});
         t.leaf(3, {{"c", header(2)}}, {common::BucketLeafFlag});
       },
       "page 2: bucket nested in itself (buckets: [2 3])"},
      {"branches that list each other",
       [](MemTree& t) {
         t.branch(2, {{"a", 3}, {"b", 3}});
         t.branch(3, {{"a", 2}, {"b", 2}});
       },
       "page 2: multiple references (buckets: [2])"},
      {"a leaf element beyond its page",
       [](MemTree& t) {
         common::Page p = t.leaf(2, {{"k", "v"}});
         // The first element's value length now runs past the page.
         char* e = p.Data() + common::PageHeaderSize;
         const std::uint32_t vsize = 1 << 20;
         std::memcpy(e + 12, &vsize, sizeof vsize);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemTree t(4096, false);
    c.build(t);
    internals(t.root()).InBucket().SetRootPage(2);
    try {
      (void)t.root().Stats();
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& e) {
      if (c.message.empty()) {
        EXPECT_NE(std::string(e.what()).find("page 2"), std::string::npos) << e.what();
      } else {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace tembra
