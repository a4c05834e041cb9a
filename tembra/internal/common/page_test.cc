// Tests of the page header, kinds, self-identification, the free-list page
// encoding, the in-page search, the key order and the merge of page-id lists.
#include "tembra/internal/common/page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tembra/internal/common/inode.h"
#include "tembra/internal/common/verify.h"
#include "tembra/testutil/fatal.h"

namespace tembra::common {
namespace {

using testutil::PanicText;

// Lays out raw pages in zero-filled buffers and checks that the page views, the key comparison and
// the id-list merge give exactly the expected bytes and results. PageBuf owns the bytes and page()
// makes a view over them, while At and Put reach the same bytes at absolute offsets, so a test can
// write by one route and read by the other. The views point into the vector, which must outlive
// them and must not be resized meanwhile. Fatal errors are checked by running the call inside
// PanicText and comparing the text it returns.
struct PageBuf {
  explicit PageBuf(std::size_t size = 4096) : bytes(size, 0) {}
  Page page() { return Page(bytes.data()); }
  template <typename T>
  T At(std::size_t off) const {
    return LoadAt<T>(bytes.data() + off);
  }
  template <typename T>
  void Put(std::size_t off, T v) {
    StoreAt(bytes.data() + off, v);
  }
  std::vector<char> bytes;
};

TEST(PageTest, HeaderFieldsSitAtTheirBytes) {
  PageBuf b;
  Page p = b.page();
  p.SetId(0x0102030405060708ull);
  p.SetFlags(0x1122);
  p.SetCount(0x3344);
  p.SetOverflow(0x55667788u);
  // The fields are little-endian and packed without gaps: id in bytes 0 to 7, flags in 8 and 9,
  // count in 10 and 11, overflow in 12 to 15. No byte value repeats, so a swapped or shifted field
  // fails at a definite index.
  const unsigned char want[16] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                  0x22, 0x11, 0x44, 0x33, 0x88, 0x77, 0x66, 0x55};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char>(b.bytes[i]), want[i]) << i;
  EXPECT_EQ(p.Id(), 0x0102030405060708ull);
  EXPECT_EQ(p.Flags(), 0x1122);
  EXPECT_EQ(p.Count(), 0x3344);
  EXPECT_EQ(p.Overflow(), 0x55667788u);
}

TEST(PageTest, ViewsWorkAtAnyAlignment) {
  // Inline bucket pages sit at arbitrary offsets inside values.
  PageBuf b(64);
  // Three bytes past the buffer's start, the 8-, 4- and 2-byte fields are all misaligned, so the
  // accessors have to work through unaligned loads and stores.
  Page p(b.bytes.data() + 3);
  p.SetId(9);
  p.SetFlags(LeafPageFlag);
  p.LeafPageElement(0).SetVsize(77);
  EXPECT_EQ(p.Id(), 9u);
  EXPECT_TRUE(p.IsLeafPage());
  // The offset is the page start (3), the header (16) and the place of vsize within leaf element 0
  // (12).
  EXPECT_EQ(b.At<std::uint32_t>(3 + 16 + 12), 77u);
}

TEST(PageTest, KindsAndTypText) {
  struct Case {
    std::uint16_t flags;
    std::string typ;
    bool branch, leaf, meta, freelist;
  };
  // A kind matches the whole flags value, not a single bit: 0x03 has both the branch and the leaf
  // bit and is neither. Unknown flags print in hex with at least two digits, so 0x00 gives 00 and
  // 0x100 gives 100.
  const Case cases[] = {
      {0x01, "branch", true, false, false, false},
      {0x02, "leaf", false, true, false, false},
      {0x04, "meta", false, false, true, false},
      {0x10, "freelist", false, false, false, true},
      {0x03, "unknown<03>", false, false, false, false},
      {0x12, "unknown<12>", false, false, false, false},
      {0x100, "unknown<100>", false, false, false, false},
      {0x00, "unknown<00>", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typ);
    PageBuf b;
    Page p = b.page();
    p.SetFlags(c.flags);
    EXPECT_EQ(p.Typ(), c.typ);
    EXPECT_EQ(p.IsBranchPage(), c.branch);
    EXPECT_EQ(p.IsLeafPage(), c.leaf);
    EXPECT_EQ(p.IsMetaPage(), c.meta);
    EXPECT_EQ(p.IsFreelistPage(), c.freelist);
    EXPECT_EQ(p.IsValidPage(), c.branch || c.leaf || c.meta || c.freelist);
  }
}

TEST(PageTest, StringNamesIdTypeCountOverflow) {
  PageBuf b;
  Page p = b.page();
  p.SetId(12);
  p.SetFlags(BranchPageFlag);
  p.SetCount(3);
  p.SetOverflow(2);
  EXPECT_EQ(p.String(), "ID: 12, Type: branch, count: 3, overflow: 2");
}

TEST(PageTest, FastCheck) {
  struct Case {
    Pgid own;
    std::uint16_t flags;
    Pgid expected;
    std::string panic;
  };
  const Case cases[] = {
      {7, LeafPageFlag, 7, "<none>"},
      {7, FreelistPageFlag, 7, "<none>"},
      {7, 0x03, 7, "assertion failed: page 7: has unexpected type/flags: 3"},
      {7, 0x100, 7, "assertion failed: page 7: has unexpected type/flags: 100"},
      {6, LeafPageFlag, 5, "assertion failed: Page expected to be: 5, but self identifies as 6"},
      // The id is checked first.
      {6, 0x03, 5, "assertion failed: Page expected to be: 5, but self identifies as 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    PageBuf b;
    Page p = b.page();
    p.SetId(c.own);
    p.SetFlags(c.flags);
    EXPECT_EQ(PanicText([&] { p.FastCheck(c.expected); }), c.panic);
  }
}

TEST(PageTest, FreelistPageCountAndIds) {
  struct Case {
    std::string name;
    std::uint16_t count;
    std::uint64_t leading;  // the value at offset 16 (sentinel form)
    std::size_t wantSlot, wantN;
  };
  // A count below 0xFFFF is itself the number of ids, which then start at offset 16. A count of
  // 0xFFFF says that the number is stored in the 8 bytes at offset 16 and the ids start one slot
  // later, at 24. So 0xFFFE is the most the plain form can hold, and the sentinel with a leading 3
  // gives slot 1 and 3 ids.
  const Case cases[] = {
      {"empty", 0, 0, 0, 0},
      {"plain", 3, 0, 0, 3},
      {"largest plain", 0xFFFE, 0, 0, 0xFFFE},
      {"sentinel small", 0xFFFF, 3, 1, 3},
      {"sentinel zero", 0xFFFF, 0, 1, 0},
      {"sentinel 65535", 0xFFFF, 0xFFFF, 1, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.wantN;
    // Leaves room for the leading number even in the plain form; the largest case takes 16 + 8 + 8
    // * 65535 = 524304 bytes.
    PageBuf b(PageHeaderSize + 8 + 8 * n);
    Page p = b.page();
    p.SetFlags(FreelistPageFlag);
    p.SetCount(c.count);
    const std::size_t first = c.count == 0xFFFF ? 24 : 16;
    if (c.count == 0xFFFF) b.Put<std::uint64_t>(16, c.leading);
    // Ids count up from 1000, so the first and last one reveal a view that starts a slot off or
    // has the wrong length.
    for (std::size_t i = 0; i < n; ++i) b.Put<Pgid>(first + 8 * i, 1000 + i);

    const auto [slot, got] = p.FreelistPageCount();
    EXPECT_EQ(slot, c.wantSlot);
    EXPECT_EQ(got, c.wantN);
    const PgidsView ids = p.FreelistPageIds();
    // A wrong size has to end the test here, because ids[n - 1] below could then read outside the
    // view.
    ASSERT_EQ(ids.size(), n);
    if (n != 0) {
      EXPECT_EQ(ids.Data(), b.bytes.data() + first);  // a view, not a copy
      EXPECT_EQ(ids[0], 1000u);
      EXPECT_EQ(ids[n - 1], 1000 + n - 1);
    }
    // The owned list must hold the same ids, in the same order, as iterating the view yields.
    const Pgids copy = ids.ToPgids();
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), ids.begin(), ids.end()));
  }
}

TEST(PageTest, FreelistPagePanics) {
  PageBuf leaf;
  leaf.page().SetFlags(LeafPageFlag);
  // The message pads the hex flags to two places with a blank, hence two spaces before the 2 and
  // only one before 1f further down.
  EXPECT_EQ(PanicText([&] { leaf.page().FreelistPageCount(); }),
            "assertion failed: can't get freelist page count from a non-freelist page:  2");
  EXPECT_EQ(PanicText([&] { leaf.page().FreelistPageIds(); }),
            "assertion failed: can't get freelist page IDs from a non-freelist page:  2");

  PageBuf meta;
  // This value includes the free-list bit 0x10, but the extra bits keep it from being a free-list
  // page.
  meta.page().SetFlags(0x1f);
  EXPECT_EQ(PanicText([&] { meta.page().FreelistPageCount(); }),
            "assertion failed: can't get freelist page count from a non-freelist page: 1f");

  struct Case {
    std::uint64_t n;
    std::string panic;
  };
  // Both numbers have the top bit set and so do not fit a signed 64-bit integer; 1 << 63 is the
  // smallest such number. They must be refused before they serve as a length, as the buffer has
  // only 4096 bytes.
  const Case cases[] = {
      {std::uint64_t{1} << 63, "leading element count 9223372036854775808 overflows int"},
      {~std::uint64_t{0}, "leading element count 18446744073709551615 overflows int"},
  };
  for (const Case& c : cases) {
    PageBuf b;
    b.page().SetFlags(FreelistPageFlag);
    b.page().SetCount(0xFFFF);
    b.Put<std::uint64_t>(16, c.n);
    EXPECT_EQ(PanicText([&] { b.page().FreelistPageCount(); }), c.panic);
    EXPECT_EQ(PanicText([&] { b.page().FreelistPageIds(); }), c.panic);
  }
}

TEST(PageTest, ElementAccessorsAndRanges) {
  PageBuf b;
  Page p = b.page();
  p.SetFlags(BranchPageFlag);
  p.SetCount(2);
  // Elements take 16 bytes each after the 16-byte header, so element 1 starts at 16 + 16 = 32.
  EXPECT_EQ(p.BranchPageElement(1).Data(), b.bytes.data() + 32);
  branchPageElement e = p.BranchPageElement(1);
  e.SetPos(100);
  e.SetKsize(3);
  e.SetPgid(0xABCDEF);
  EXPECT_EQ(b.At<std::uint32_t>(32), 100u);
  EXPECT_EQ(b.At<std::uint32_t>(36), 3u);
  EXPECT_EQ(b.At<Pgid>(40), 0xABCDEFu);
  // A key's position counts from the start of its own element, not of the page: 32 + 100 = 132.
  std::memcpy(b.bytes.data() + 132, "xyz", 3);
  EXPECT_EQ(e.Key(), "xyz");

  const auto all = p.BranchPageElements();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.end() - all.begin(), 2);
  EXPECT_EQ(all[1].Pgid(), 0xABCDEFu);
  EXPECT_EQ((*(all.begin() + 1)).Key(), "xyz");

  // With a count of 0 both ranges are empty, although element 1 still has its bytes on the page.
  // The leaf range is taken from a page flagged as branch, so it does not insist on the kind here.
  p.SetCount(0);
  EXPECT_TRUE(p.LeafPageElements().empty());
  EXPECT_TRUE(p.BranchPageElements().begin() == p.BranchPageElements().end());

  leafPageElement l = p.LeafPageElement(0);
  struct Case {
    std::uint32_t flags;
    bool bucket;
  };
  // Bit 0x01 alone decides whether a leaf element is a bucket, so 3 is one and 2 is not.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{3, true}, Case{2, false}}) {
    l.SetFlags(c.flags);
    EXPECT_EQ(l.IsBucketEntry(), c.bucket) << c.flags;
  }
}

// The in-page lower bound agrees with std::lower_bound for every sought key
// (present, between two keys, before the first and after the last) on leaf
// and branch pages small enough to be searched whole and large enough to be
// searched in steps.
TEST(PageTest, LowerBoundFindsTheFirstKeyNotLess) {
  for (const bool leaf : {true, false}) {
    // Several sizes sit at or next to 32, 64 and 128, where a search by steps or halves is most
    // easily off by one.
    for (const std::size_t n : {0, 1, 2, 3, 7, 31, 32, 33, 64, 65, 127, 200}) {
      SCOPED_TRACE(fmt::format("{} page of {} elements", leaf ? "leaf" : "branch", n));
      std::vector<std::string> keys;
      // The page holds the odd numbers 1, 3, up to 2n - 1, so each even number is a missing key.
      // Padding to four digits makes text order equal number order.
      for (std::size_t i = 0; i < n; ++i) keys.push_back(fmt::format("k{:04}", 2 * i + 1));
      Inodes inodes(n);
      for (std::size_t i = 0; i < n; ++i) {
        inodes[i].SetKey(keys[i]);
        inodes[i].SetValue(leaf ? std::string_view("value") : std::string_view());
        if (!leaf) inodes[i].SetPgid(100 + i);
      }
      PageBuf b(16 * 1024);
      Page p = b.page();
      p.SetId(7);
      p.SetFlags(leaf ? LeafPageFlag : BranchPageFlag);
      p.SetCount(static_cast<std::uint16_t>(n));
      WriteInodeToPage(inodes, p);
      // Covers every key and every gap, from 0 before the first key to 2n + 1 after the last. With
      // n = 3 the keys are 1, 3 and 5: sought 4 wants index 2 without a match, 5 wants index 2
      // with one, and 7 wants 3, the count.
      for (std::size_t s = 0; s <= 2 * n + 1; ++s) {
        const std::string sought = fmt::format("k{:04}", s);
        const std::size_t want =
            static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), sought) -
                                     keys.begin());
        // Starts as true so that a search that leaves it untouched on a miss is caught.
        bool exact = true;
        const std::size_t got = leaf ? p.LowerBound<true>(sought, b.bytes.size(), &exact)
                                     : p.LowerBound<false>(sought, b.bytes.size(), &exact);
        EXPECT_EQ(got, want) << sought;
        // The bound is tested first because keys[want] does not exist when the sought key sorts
        // after the last one.
        EXPECT_EQ(exact, want < n && keys[want] == sought) << sought;
      }
    }
  }
}

// A probed element whose key (or, on a leaf, value) passes the extent is
// reported as the element checks report it, before its bytes are compared.
TEST(PageTest, LowerBoundReportsAProbedElementBeyondTheExtent) {
  for (const bool leaf : {true, false}) {
    SCOPED_TRACE(leaf ? "leaf" : "branch");
    std::vector<std::string> keys;
    Inodes inodes(40);
    for (std::size_t i = 0; i < inodes.size(); ++i) keys.push_back(fmt::format("k{:04}", i));
    for (std::size_t i = 0; i < inodes.size(); ++i) inodes[i].SetKey(keys[i]);
    PageBuf b;
    Page p = b.page();
    p.SetId(9);
    p.SetFlags(leaf ? LeafPageFlag : BranchPageFlag);
    p.SetCount(static_cast<std::uint16_t>(inodes.size()));
    WriteInodeToPage(inodes, p);
    // Element 20 is the first probe.
    if (leaf) {
      // Position 5000 alone passes the 4096-byte extent, wherever the element itself sits. The
      // sought k0001 is element 1, so the bad element is met only as a probe on the way there.
      p.LeafPageElement(20).SetPos(5000);
    } else {
      p.BranchPageElement(20).SetPos(5000);
    }
    bool exact = false;
    const std::string text = PanicText([&] {
      if (leaf) {
        p.LowerBound<true>("k0001", b.bytes.size(), &exact);
      } else {
        p.LowerBound<false>("k0001", b.bytes.size(), &exact);
      }
    });
    // Searching backwards from index 0 can match only at the very start, which makes this a prefix
    // test; the rest of the message is left open.
    EXPECT_EQ(text.rfind("page 9: element 20 lies outside the page (pos 5000", 0), 0u) << text;
  }
}

TEST(CompareKeysTest, UnsignedBytewisePrefixFirst) {
  using namespace std::string_literals;
  struct Case {
    std::string a, b;
    int want;
  };
  // The s suffix keeps embedded zero bytes, where a plain literal would be cut at the first one. A
  // zero byte counts like any other, so a key that ends in one sorts after the same key without
  // it.
  const Case cases[] = {
      {"", "", 0},         {"a", "a", 0},    {"", "a", -1},          {"a", "ab", -1},
      {"ab", "b", -1},     {"b", "ab", 1},   {"\x7f", "\x80", -1},  // unsigned: 0x80 sorts after
                                                                    // 0x7f
      {"\xff", "\x01", 1}, {"a\0"s, "a", 1}, {"a\0b"s, "a\0c"s, -1},
  };
  for (const Case& c : cases) {
    // On failure the key prints as a list of numbers, since some of its bytes are not printable.
    EXPECT_EQ(CompareKeys(c.a, c.b), c.want) << VList(std::vector<int>(c.a.begin(), c.a.end()));
    // Swapping the keys must flip the sign exactly, so the result is -1, 0 or 1 and not just some
    // negative or positive number.
    EXPECT_EQ(CompareKeys(c.b, c.a), -c.want);
  }
}

TEST(CompareKeysTest, AgreesWithUnsignedLexicographicOrderAcrossWordBoundaries) {
  // Keys up to 40 bytes (word-sized steps and the long-key path), equal but
  // for one byte at every position, or one a prefix of the other.
  auto reference = [](const std::string& a, const std::string& b) {
    // The bytes are compared as unsigned because plain char may be signed, which would put 0x80
    // before 0x7f. If neither key sorts before the other, they are equal.
    const auto ua = reinterpret_cast<const unsigned char*>(a.data());
    const auto ub = reinterpret_cast<const unsigned char*>(b.data());
    if (std::lexicographical_compare(ua, ua + a.size(), ub, ub + b.size())) return -1;
    if (std::lexicographical_compare(ub, ub + b.size(), ua, ua + a.size())) return 1;
    return 0;
  };
  // Each pair is ascending as unsigned bytes; the first two would come out reversed if read as
  // signed.
  const std::pair<char, char> bytes[] = {{'\x01', '\xff'}, {'\x7f', '\x80'}, {'a', 'b'}};
  for (std::size_t len = 0; len <= 40; ++len) {
    std::string base;
    // With at most 40 bytes no character repeats within a key, so comparing bytes from different
    // positions would show.
    for (std::size_t i = 0; i < len; ++i) base += static_cast<char>('A' + i % 50);
    for (std::size_t pos = 0; pos < len; ++pos) {
      for (auto [lo, hi] : bytes) {
        std::string a = base, b = base;
        a[pos] = lo;
        b[pos] = hi;
        SCOPED_TRACE(fmt::format("len {} pos {} bytes {:02x} {:02x}", len, pos,
                                 static_cast<unsigned char>(lo), static_cast<unsigned char>(hi)));
        EXPECT_EQ(CompareKeys(a, b), reference(a, b));
        EXPECT_EQ(CompareKeys(b, a), reference(b, a));
        // Cutting b right after the differing byte makes the lengths differ too, yet the byte must
        // still decide. At the last position nothing is cut off.
        EXPECT_EQ(CompareKeys(a, b.substr(0, pos + 1)), reference(a, b.substr(0, pos + 1)));
      }
    }
    EXPECT_EQ(CompareKeys(base, base), 0);
    // A zero byte at the end would vanish in a word padded with zeros, so here only the length can
    // tell the keys apart.
    EXPECT_EQ(CompareKeys(base, base + std::string(1, '\0')), -1);
    EXPECT_EQ(CompareKeys(base + std::string(1, '\0'), base), 1);
  }
}

TEST(MergeTest, Cases) {
  struct Case {
    Pgids a, b, want;
  };
  // Ids are kept as often as they occur, so the 4 in both lists of the first row appears twice.
  // The last row alternates whole runs: 1 to 3 from a, 10 and 11 from b, 20 and 21 from a, then 30
  // from b.
  const Case cases[] = {
      {{2, 4}, {3, 4}, {2, 3, 4, 4}},
      {{5}, {1, 2}, {1, 2, 5}},
      {{}, {1, 2}, {1, 2}},
      {{1, 2}, {}, {1, 2}},
      {{}, {}, {}},
      {{1, 3, 5, 7}, {2, 4, 6, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{1, 2, 3}, {10, 11}, {1, 2, 3, 10, 11}},
      {{10, 11}, {1, 2, 3}, {1, 2, 3, 10, 11}},
      {{4, 4, 9}, {4, 9, 9}, {4, 4, 4, 9, 9, 9}},
      {{1, 2, 3, 20, 21}, {10, 11, 30}, {1, 2, 3, 10, 11, 20, 21, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VList(c.a) + " + " + VList(c.b));
    EXPECT_EQ(Merge(c.a, c.b), c.want);
    Pgids dst(c.a.size() + c.b.size() + 2, 99);  // a longer dst keeps its tail
    Mergepgids(dst, c.a, c.b);
    Pgids want = c.want;
    want.push_back(99);
    want.push_back(99);
    EXPECT_EQ(dst, want);
  }
}

TEST(MergeTest, ShortDestinationPanics) {
  Pgids dst(3);
  const Pgids a{1, 2}, b{3, 4};
  // The four ids need four slots, so 3 is the largest length that must be refused.
  EXPECT_EQ(PanicText([&] { Mergepgids(dst, a, b); }), "mergepgids bad len 3 < 2 + 2");
}

TEST(MergeTest, RandomizedRoundTrip) {
  // The seed differs from run to run; it is printed and traced so that a failing run can be
  // repeated with the same number.
  const auto seed =
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::cout << "MergeTest.RandomizedRoundTrip seed " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    // A list has 0 to 59 ids drawn from 1 to 200 different values. A spread of 1 makes every id 2,
    // while a wide one gives sparse lists, so repeats within and across lists both occur.
    const int spread = 1 + static_cast<int>(rng() % 200);
    auto make = [&] {
      Pgids v(rng() % 60);
      for (Pgid& x : v) x = 2 + rng() % spread;
      std::sort(v.begin(), v.end());
      return v;
    };
    const Pgids a = make(), b = make();
    // Both inputs are ascending, so sorting their concatenation gives the one correct merge,
    // repeats included.
    Pgids want = a;
    want.insert(want.end(), b.begin(), b.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(Merge(a, b), want) << VList(a) << " + " << VList(b);
  }
}

}  // namespace
}  // namespace tembra::common
