// Tests of the bucket header.
#include "tembra/internal/common/bucket.h"

#include <gtest/gtest.h>

namespace tembra::common {
namespace {

// Checks the bucket header's text form, its byte layout at an odd address, and that the setters
// and the counter step show through the getters.
TEST(InBucketTest, StringAndBytes) {
  struct Case {
    Pgid root;
    std::uint64_t seq;
    std::string text;
  };
  const Case cases[] = {{5, 7, "<pgid=5,seq=7>"},
                        {0, 0, "<pgid=0,seq=0>"},
                        {~Pgid{0}, 1, "<pgid=18446744073709551615,seq=1>"}};
  for (const Case& c : cases) {
    const InBucket b(c.root, c.seq);
    EXPECT_EQ(b.String(), c.text);
    // One spare leading byte shifts the 16-byte header to bytes 1 to 16, so the root is read back
    // at 1 and the sequence at 1 + 8 = 9.
    char bytes[17] = {};
    b.Write(bytes + 1);  // any alignment
    EXPECT_EQ(LoadAt<Pgid>(bytes + 1), c.root);
    EXPECT_EQ(LoadAt<std::uint64_t>(bytes + 9), c.seq);
    EXPECT_EQ(InBucket::Read(bytes + 1), b);
  }
}

TEST(InBucketTest, Accessors) {
  InBucket b;
  EXPECT_TRUE(b.IsInline());
  b.SetRootPage(8);
  b.SetInSequence(41);
  b.IncSequence();
  EXPECT_FALSE(b.IsInline());
  EXPECT_EQ(b.RootPage(), 8u);
  EXPECT_EQ(b.InSequence(), 42u);
}

}  // namespace
}  // namespace tembra::common
