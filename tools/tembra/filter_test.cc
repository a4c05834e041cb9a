// Tests of the selection of a bucket's elements: every combination of the four
// conditions, and a limited walk of a large bucket that leaves the rest of its
// pages unread.
#include "tools/tembra/filter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra::cli {
namespace {

// The keys `filter` selects in `b`, a nested bucket's name marked with "/".
std::vector<std::string> selected(Bucket& b, const KeyFilter& filter) {
  std::vector<std::string> keys;
  EXPECT_TRUE(ForEachSelected(b, filter, [&](const CursorEntry& e) -> errors::Error {
                keys.push_back(std::string(e.Key) + (e.IsBucket ? "/" : ""));
                return {};
              }).ok());
  return keys;
}

TEST(KeyFilterTest, ConditionsCombine) {
  testutil::TempDir dir;
  auto db = DB::Open(dir.file("f.db"), 0600, nullptr);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)
                  ->Update([](Tx& tx) -> errors::Error {
                    auto b = tx.CreateBucketIfNotExists("b");
                    if (!b) return b.error();
                    for (const char* k : {"a", "ab", "abc", "abd", "b", "ba", "c"}) {
                      if (auto err = (*b)->Put(k, "v")) return err;
                    }
                    // Bytes above 0x7f sort after every ASCII key.
                    if (auto err = (*b)->Put("\xff", "v")) return err;
                    auto nested = (*b)->CreateBucket("abb");
                    return nested ? errors::Error{} : nested.error();
                  })
                  .ok());

  struct Case {
    const char* name;
    KeyFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"whole", {}, {"a", "ab", "abb/", "abc", "abd", "b", "ba", "c", "\xff"}},
      {"prefix", {.prefix = "ab"}, {"ab", "abb/", "abc", "abd"}},
      {"prefix of nothing", {.prefix = "zz"}, {}},
      {"prefix above 0x7f", {.prefix = "\xff"}, {"\xff"}},
      {"from", {.from = "abc"}, {"abc", "abd", "b", "ba", "c", "\xff"}},
      {"from between keys", {.from = "abca"}, {"abd", "b", "ba", "c", "\xff"}},
      {"to", {.to = "abc"}, {"a", "ab", "abb/"}},
      {"from and to", {.from = "ab", .to = "b"}, {"ab", "abb/", "abc", "abd"}},
      {"from after to", {.from = "c", .to = "b"}, {}},
      {"limit", {.limit = 2}, {"a", "ab"}},
      {"limit 0", {.limit = 0}, {}},
      {"limit above the count", {.prefix = "b", .limit = 10}, {"b", "ba"}},
      {"prefix and a from before it", {.prefix = "b", .from = "a"}, {"b", "ba"}},
      {"prefix and a from inside it", {.prefix = "ab", .from = "abc"}, {"abc", "abd"}},
      {"prefix and a from after it", {.prefix = "ab", .from = "b"}, {}},
      {"prefix and to", {.prefix = "ab", .to = "abc"}, {"ab", "abb/"}},
      {"all four", {.prefix = "ab", .from = "abb", .to = "abd", .limit = 1}, {"abb/"}},
  };
  ASSERT_TRUE((*db)
                  ->View([&](Tx& tx) -> errors::Error {
                    for (const Case& c : cases) {
                      EXPECT_EQ(selected(*tx.Bucket("b"), c.filter), c.want) << c.name;
                      EXPECT_EQ(c.filter.Whole(), std::string(c.name) == "whole") << c.name;
                    }
                    return {};
                  })
                  .ok());
}

// The bytes of `file` that this process has in its page tables: the resident
// set of every mapping of the file, from /proc/self/smaps.
std::int64_t residentBytesOf(const std::string& file) {
  char real[PATH_MAX];
  EXPECT_NE(::realpath(file.c_str(), real), nullptr);
  const std::string suffix = std::string(" ") + real;
  std::ifstream smaps("/proc/self/smaps");
  std::int64_t total = 0;
  bool inFile = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's header starts with its address range; its fields follow.
    const std::string first = line.substr(0, line.find(' '));
    const std::size_t dash = first.find('-');
    if (dash != std::string::npos && dash > 0 &&
        first.find_first_not_of("0123456789abcdef-") == std::string::npos) {
      inFile = line.ends_with(suffix);
    } else if (inFile && line.starts_with("Rss:")) {
      total += std::stoll(line.substr(4)) * 1024;
    }
  }
  return total;
}

TEST(KeyFilterTest, LimitedWalkOfALargeBucketReadsFewPages) {
  constexpr int kKeys = 100000;
  testutil::TempDir dir;
  const std::string path = dir.file("large.db");
  std::int64_t leaves = 0;
  {
    Options o = DefaultOptions;
    o.PageSize = 4096;
    auto db = DB::Open(path, 0600, &o);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)
                    ->Update([](Tx& tx) -> errors::Error {
                      auto b = tx.CreateBucketIfNotExists("b");
                      if (!b) return b.error();
                      for (int i = 0; i < kKeys; ++i) {
                        if (auto err = (*b)->Put(fmt::format("key{:06}", i), "value value value"))
                          return err;
                      }
                      return {};
                    })
                    .ok());
    ASSERT_TRUE((*db)
                    ->View([&](Tx& tx) -> errors::Error {
                      leaves = tx.Bucket("b")->Stats().LeafPageN;
                      return {};
                    })
                    .ok());
    ASSERT_TRUE((*db)->Close().ok());
  }

  // Out of the page cache, so that each page comes in alone when it is first
  // touched (the cache holds a freshly written file in blocks of many pages,
  // which a fault maps whole); then a fresh read-only mapping has only the
  // pages touched since resident.
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
  Options ro = DefaultOptions;
  ro.ReadOnly = true;
  auto db = DB::Open(path, 0600, &ro);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)
                  ->View([&](Tx& tx) -> errors::Error {
                    Bucket& b = *tx.Bucket("b");
                    const std::int64_t before = residentBytesOf(path);
                    EXPECT_EQ(selected(b, {.limit = 1}), std::vector<std::string>{"key000000"});
                    EXPECT_EQ(selected(b, {.from = "key050000", .limit = 1}),
                              std::vector<std::string>{"key050000"});
                    const std::int64_t limited = residentBytesOf(path) - before;
                    // Two descents of a tree of depth 3 or 4, the system mapping
                    // up to 16 neighbouring pages at each fault.
                    EXPECT_LE(limited, 8 * 16 * 4096) << "resident before: " << before;

                    // The measure does see a walk: the whole bucket makes its
                    // leaves resident.
                    EXPECT_EQ(selected(b, {}).size(), static_cast<std::size_t>(kKeys));
                    EXPECT_GE(residentBytesOf(path) - before, leaves * 4096);
                    EXPECT_GT(leaves * 4096, 10 * limited);
                    return {};
                  })
                  .ok());
}

}  // namespace
}  // namespace tembra::cli
