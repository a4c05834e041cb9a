// Tests of the conversion between pages and Inode lists.
#include "tembra/internal/common/inode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tembra/internal/common/verify.h"
#include "tembra/testutil/fatal.h"

namespace tembra::common {
namespace {

using testutil::PanicText;

// A zeroed page buffer prepared as WriteInodeToPage requires.
struct PageBuf {
  PageBuf(std::uint16_t flags, std::size_t n, Pgid id = 9) : bytes(4096, 0) {
    page().SetId(id);
    page().SetFlags(flags);
    page().SetCount(static_cast<std::uint16_t>(n));
  }
  Page page() { return Page(bytes.data()); }
  std::uint32_t U32(std::size_t off) const { return LoadAt<std::uint32_t>(bytes.data() + off); }
  std::vector<char> bytes;
};

TEST(InodeTest, LeafLayoutOfOneElement) {
  PageBuf b(LeafPageFlag, 1);
  const Inodes in{{0, 0, "a", "bc"}};
  EXPECT_EQ(WriteInodeToPage(in, b.page()), 35u);
  EXPECT_EQ(b.page().Count(), 1);
  EXPECT_EQ(b.U32(16), 0u);   // flags
  EXPECT_EQ(b.U32(20), 16u);  // pos
  EXPECT_EQ(b.U32(24), 1u);   // ksize
  EXPECT_EQ(b.U32(28), 2u);   // vsize
  EXPECT_EQ(std::string(b.bytes.data() + 32, 3), "abc");
  EXPECT_EQ(b.bytes[35], 0);
}

TEST(InodeTest, PositionsAreRelativeToEachElement) {
  PageBuf b(LeafPageFlag, 3);
  const Inodes in{{0, 0, "k1", "v1"}, {BucketLeafFlag, 0, "k22", ""}, {0, 0, "k3", "vvv"}};
  // Data area at 16 + 48 = 64: "k1v1" 64..67, "k22" 68..70, "k3vvv" 71..75.
  EXPECT_EQ(WriteInodeToPage(in, b.page()), 76u);
  const struct {
    std::size_t elem;
    std::uint32_t flags, pos, ksize, vsize;
  } want[] = {{16, 0, 48, 2, 2}, {32, 1, 36, 3, 0}, {48, 0, 23, 2, 3}};
  for (const auto& w : want) {
    EXPECT_EQ(b.U32(w.elem), w.flags) << w.elem;
    EXPECT_EQ(b.U32(w.elem + 4), w.pos) << w.elem;
    EXPECT_EQ(b.U32(w.elem + 8), w.ksize) << w.elem;
    EXPECT_EQ(b.U32(w.elem + 12), w.vsize) << w.elem;
  }
  EXPECT_EQ(b.page().LeafPageElement(1).Key(), "k22");
  EXPECT_TRUE(b.page().LeafPageElement(1).IsBucketEntry());
  EXPECT_EQ(b.page().LeafPageElement(2).Value(), "vvv");
}

TEST(InodeTest, BranchLayout) {
  PageBuf b(BranchPageFlag, 2);
  const Inodes in{{0, 20, "a", ""}, {0, 21, "bb", ""}};
  EXPECT_EQ(WriteInodeToPage(in, b.page()), 16u + 32 + 3);
  EXPECT_EQ(b.U32(16), 32u);  // pos
  EXPECT_EQ(b.U32(20), 1u);   // ksize
  EXPECT_EQ(LoadAt<Pgid>(b.bytes.data() + 24), 20u);
  EXPECT_EQ(b.U32(32), 17u);
  EXPECT_EQ(b.U32(36), 2u);
  EXPECT_EQ(LoadAt<Pgid>(b.bytes.data() + 40), 21u);
  EXPECT_EQ(std::string(b.bytes.data() + 48, 3), "abb");
}

TEST(InodeTest, RoundTrips) {
  struct Case {
    std::string name;
    std::uint16_t flags;
    Inodes inodes;
  };
  const std::string big(3000, 'x');
  const Case cases[] = {
      {"empty leaf", LeafPageFlag, {}},
      {"leaf",
       LeafPageFlag,
       {{0, 0, "a", "1"}, {BucketLeafFlag, 0, "b", "bucket"}, {0, 0, "c", ""}}},
      {"large value", LeafPageFlag, {{0, 0, "k", big}}},
      {"binary key", LeafPageFlag, {{0, 0, std::string_view("\0\xff", 2), "v"}}},
      {"branch", BranchPageFlag, {{0, 3, "a", ""}, {0, 4, "m", ""}, {0, 5, "z", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageBuf b(c.flags, c.inodes.size());
    WriteInodeToPage(c.inodes, b.page());
    const Inodes got = ReadInodeFromPage(b.page());
    ASSERT_EQ(got.size(), c.inodes.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Flags(), c.inodes[i].Flags());
      EXPECT_EQ(got[i].Pgid(), c.inodes[i].Pgid());
      EXPECT_EQ(got[i].Key(), c.inodes[i].Key());
      EXPECT_EQ(got[i].Value(), c.inodes[i].Value());
      // Views into the page, not copies.
      EXPECT_GE(got[i].Key().data(), b.bytes.data());
      EXPECT_LT(got[i].Key().data(), b.bytes.data() + b.bytes.size());
    }
  }
}

// The kept prefix decides most comparisons alone: it must order keys as their
// bytes do, short keys and bytes above 0x7f included, and leave ties to them.
TEST(InodeTest, KeyComparisonsAgreeWithTheKeyOrder) {
  using namespace std::string_literals;
  const std::string keys[] = {"a",
                              "a\0"s,
                              "a\0\0\0\0\0\0\0"s,
                              "a\0\0\0\0\0\0\0\0"s,
                              "ab",
                              "abcdefgh",
                              "abcdefgh\0"s,
                              "abcdefghi",
                              "abcdefgj",
                              "abcdefg\xff",
                              "\x7f",
                              "\x80",
                              "\xff\xff",
                              "\xff\xff\xff\xff\xff\xff\xff\xff\xff"};
  for (const std::string& a : keys) {
    const Inode in(0, 0, a, "v");
    EXPECT_EQ(in.Key(), a);
    EXPECT_EQ(in.Value(), "v");
    for (const std::string& b : keys) {
      SCOPED_TRACE(testing::PrintToString(a) + " vs " + testing::PrintToString(b));
      const int want = CompareKeys(a, b);
      const int got = in.CompareKey(b, KeyPrefix(b));
      EXPECT_EQ(got < 0, want < 0);
      EXPECT_EQ(got == 0, want == 0);
      EXPECT_EQ(in.KeyIs(b, KeyPrefix(b)), a == b);
    }
  }
}

// A leaf and a branch element share their storage: each kind must read as the
// other's fields absent, and turning an element into the other kind must not
// leave the former kind's bytes behind as a value, flags, child id or hint.
TEST(InodeTest, LeafAndBranchElementsShareStorage) {
  int child = 0;
  Inode branch(0, 7, "b", {});
  branch.SetChild(&child);
  EXPECT_TRUE(branch.IsBranch());
  EXPECT_EQ(branch.Pgid(), 7u);
  EXPECT_EQ(branch.Child(), &child);
  EXPECT_EQ(branch.Flags(), 0u);
  EXPECT_TRUE(branch.Value().empty());
  EXPECT_EQ(branch.Key(), "b");

  // A new child id forgets the hint.
  branch.SetPgid(8);
  EXPECT_EQ(branch.Pgid(), 8u);
  EXPECT_EQ(branch.Child(), nullptr);

  // A value makes a leaf element of it: no child id, no hint, no flags.
  branch.SetChild(&child);
  branch.SetValue("v");
  EXPECT_FALSE(branch.IsBranch());
  EXPECT_EQ(branch.Value(), "v");
  EXPECT_EQ(branch.Pgid(), 0u);
  EXPECT_EQ(branch.Child(), nullptr);
  EXPECT_EQ(branch.Flags(), 0u);
  EXPECT_EQ(branch.Key(), "b");

  Inode leaf(BucketLeafFlag, 0, "l", "value");
  EXPECT_FALSE(leaf.IsBranch());
  EXPECT_EQ(leaf.Flags(), BucketLeafFlag);
  EXPECT_EQ(leaf.Value(), "value");
  EXPECT_EQ(leaf.Pgid(), 0u);
  EXPECT_EQ(leaf.Child(), nullptr);
  // Flags and value are set apart and kept apart.
  leaf.SetFlags(0);
  EXPECT_EQ(leaf.Value(), "value");
  leaf.SetValue("w");
  EXPECT_EQ(leaf.Flags(), 0u);
  EXPECT_EQ(leaf.Value(), "w");
  // A child id makes a branch element of it.
  leaf.SetPgid(9);
  EXPECT_EQ(leaf.Pgid(), 9u);
  EXPECT_TRUE(leaf.Value().empty());
  EXPECT_EQ(leaf.Flags(), 0u);
  EXPECT_EQ(leaf.Child(), nullptr);

  // A branch element cannot keep leaf fields: refused, not dropped.
  EXPECT_EQ(PanicText([] { Inode(BucketLeafFlag, 5, "k", {}); }),
            "assertion failed: branch element of child page 5 given flags or a value");
  EXPECT_EQ(PanicText([] { Inode(0, 5, "k", "v"); }),
            "assertion failed: branch element of child page 5 given flags or a value");
}

TEST(InodeTest, Panics) {
  {
    PageBuf b(BranchPageFlag, 2, 9);
    const Inodes in{{0, 3, "a", ""}, {0, 9, "b", ""}};
    EXPECT_EQ(PanicText([&] { WriteInodeToPage(in, b.page()); }),
              "assertion failed: write: circular dependency occurred");
  }
  for (std::uint16_t flags : {LeafPageFlag, BranchPageFlag}) {
    PageBuf b(flags, 2);
    const Inodes in{{0, 3, "a", ""}, {0, 4, "", ""}};
    EXPECT_EQ(PanicText([&] { WriteInodeToPage(in, b.page()); }),
              "assertion failed: write: zero-length inode key");
  }
  for (std::uint16_t flags : {LeafPageFlag, BranchPageFlag}) {
    PageBuf b(flags, 1);  // element 0 has ksize 0
    EXPECT_EQ(PanicText([&] { ReadInodeFromPage(b.page()); }),
              "assertion failed: read: zero-length inode key");
  }
}

}  // namespace
}  // namespace tembra::common
