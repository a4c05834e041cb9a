// Behaviour of the free-page list through its Interface, run against both kinds.
#include "tembra/internal/freelist/shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/array.h"
#include "tembra/internal/freelist/hashmap.h"
#include "tembra/internal/freelist/test_pages.h"

namespace tembra::freelist {
namespace {

using testing::PageBuffer;
using testing::PanicText;
using testing::RunHeader;
using testing::ScopedVerify;

// Exercises a free-page list through its Interface, against both kinds. A case sets the free ids
// with Init, hands pages to a transaction with Allocate, makes them pending through the fixture's
// Free, then compares the free ids, the pending groups and the state behind the Shared pointer.
// Init replaces the free ids only: pending groups and allocation records survive it, so cases call
// it again midway to give a chosen page to a chosen transaction. Fatal errors are caught and
// compared by text, and two randomized tests check encoding and page accounting.
Pgids Range(Pgid first, Pgid last) {
  Pgids ids;
  for (Pgid id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

class FreelistTest : public ::testing::TestWithParam<std::string> {
 protected:
  FreelistTest() { Reset(); }

  // A new, empty list of the kind under test.
  void Reset() {
    list_ = newFreelist(GetParam());
    // Points into the object list_ owns, so it must be fetched again whenever list_ is replaced;
    // the old pointer dangles from then on.
    shared_ = dynamic_cast<Shared*>(list_.get());
  }

  // The list takes a run from a page header, so a header-only buffer is enough. Overflow counts
  // the pages after the first: id 10 with overflow 2 covers 10, 11 and 12.
  void Free(Txid txid, Pgid id, std::uint32_t overflow = 0) {
    PageBuffer header = RunHeader(id, overflow);
    list_->Free(txid, header.page());
  }
  Pgids FreeIds() {
    std::span<const Pgid> ids = list_->freePageIds();
    return Pgids(ids.begin(), ids.end());
  }
  // The pending ids of `txid`'s group, sorted; empty when it has no group.
  Pgids Pending(Txid txid) {
    auto it = list_->pendingPageIds().find(txid);
    if (it == list_->pendingPageIds().end()) return {};
    // Sorts a copy, because the group's own ids must stay in step with alloctx, entry by entry.
    Pgids ids = it->second.ids;
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  Pgids All() {
    Pgids all(list_->Count());
    list_->Copyall(all);
    return all;
  }
  Pgids CacheIds() {
    Pgids ids;
    shared_->cache().forEach([&](Pgid id) { ids.push_back(id); });
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::unique_ptr<Interface> list_;
  Shared* shared_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Kinds, FreelistTest, ::testing::Values("array", "hashmap"),
                         [](const auto& info) { return info.param; });

TEST(NewFreelistTest, OnlyExactHashmapGivesTheHashMapKind) {
  const struct {
    const char* type;
    bool hashmap;
  } cases[] = {
      {"hashmap", true}, {"array", false}, {"", false}, {"HashMap", false}, {"hashmap ", false}};
  for (const auto& c : cases) {
    std::unique_ptr<Interface> list = newFreelist(c.type);
    EXPECT_EQ(dynamic_cast<HashMap*>(list.get()) != nullptr, c.hashmap) << c.type;
    EXPECT_EQ(dynamic_cast<Array*>(list.get()) != nullptr, !c.hashmap) << c.type;
  }
}

TEST_P(FreelistTest, AllocateTakesTheLowestPagesOfARun) {
  list_->Init({3, 4, 5, 6, 10});
  // Only 3..6 is long enough for four pages; 10 stands alone. The allocation is recorded under the
  // first page, while the index loses all four.
  EXPECT_EQ(list_->Allocate(2, 4), 3u);
  EXPECT_EQ(FreeIds(), (Pgids{10}));
  EXPECT_EQ(shared_->allocs().at(3), 2u);
  EXPECT_EQ(CacheIds(), (Pgids{10}));
  EXPECT_EQ(list_->Allocate(2, 2), 0u) << "no run of two is left";
  EXPECT_EQ(list_->Allocate(2, 0), 0u);
  EXPECT_EQ(FreeIds(), (Pgids{10}));
  EXPECT_EQ(list_->Allocate(3, 1), 10u);
  EXPECT_EQ(list_->FreeCount(), 0u);
  EXPECT_EQ(list_->Allocate(3, 1), 0u);
}

TEST_P(FreelistTest, FreeMakesTheWholeRunPending) {
  list_->Init({20});
  Free(7, 10, 2);
  EXPECT_EQ(Pending(7), (Pgids{10, 11, 12}));
  // The list never allocated page 10, so it has no record to take a transaction from and files 0
  // for all three pages.
  EXPECT_EQ(list_->pendingPageIds().at(7).alloctx, (std::vector<Txid>{0, 0, 0}));
  EXPECT_EQ(list_->PendingCount(), 3u);
  EXPECT_EQ(list_->Count(), 4u);
  EXPECT_TRUE(list_->Freed(11));
  EXPECT_TRUE(list_->Freed(20));
  EXPECT_FALSE(list_->Freed(13));

  // The run inherits the allocating transaction of its first page.
  list_->Init({30, 31});
  ASSERT_EQ(list_->Allocate(4, 2), 30u);
  Free(8, 30, 1);
  EXPECT_EQ(list_->pendingPageIds().at(8).alloctx, (std::vector<Txid>{4, 4}));
  // Freeing moves the record from the allocations into the pending group, from where Rollback can
  // put it back.
  EXPECT_FALSE(shared_->allocs().contains(30));
}

TEST_P(FreelistTest, FreePanics) {
  list_->Init({20});
  Free(7, 10, 2);
  const struct {
    Pgid id;
    std::uint32_t overflow;
    std::string text;
  } cases[] = {
      {0, 0, "cannot free page 0 or 1: 0"}, {1, 0, "cannot free page 0 or 1: 1"},
      {10, 0, "page 10 already freed"},  // pending
      {20, 0, "page 20 already freed"},  // free
      {12, 3, "page 12 already freed"},  // overlaps the end of a pending run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PanicText([&] { Free(9, c.id, c.overflow); }), c.text) << c.id;
  }
  // A panic leaves the pages handled before it pending.
  EXPECT_EQ(PanicText([&] { Free(9, 18, 2); }), "page 20 already freed");
  // Pages of a run are handled in ascending order: 18 and 19 were filed before the free page 20
  // raised the error. A caught error therefore leaves the list partly changed.
  EXPECT_EQ(Pending(9), (Pgids{18, 19}));
}

TEST_P(FreelistTest, FreeingOwnAllocationIsCaughtByVerificationOrRollback) {
  {
    // With this setting Free itself compares the allocating and the freeing transaction; without
    // it the conflict surfaces only when Rollback goes through the group.
    ScopedVerify on("assert");
    list_->Init({10});
    ASSERT_EQ(list_->Allocate(5, 1), 10u);
    EXPECT_EQ(PanicText([&] { Free(5, 10); }),
              "free: freed page (10) was allocated by the same transaction (5)");
  }
  ScopedVerify off(nullptr);
  Reset();
  list_->Init({10});
  ASSERT_EQ(list_->Allocate(5, 1), 10u);
  Free(5, 10);
  EXPECT_EQ(list_->PendingCount(), 1u);
  EXPECT_EQ(PanicText([&] { list_->Rollback(5); }),
            "rollback: freed page (10) was allocated by the same transaction (5)");
}

TEST_P(FreelistTest, RollbackUndoesTheFreesOfTheTransaction) {
  list_->Init({3, 4, 5});
  ASSERT_EQ(list_->Allocate(2, 1), 3u);  // committed by 2
  ASSERT_EQ(list_->Allocate(6, 1), 4u);  // taken by 6, which then rolls back
  Free(6, 3);
  Free(6, 9, 1);  // allocated before the file was opened
  Free(7, 12);
  // One free page, 5, plus the pending 3, 9, 10 and 12. Page 4 is in use by 6 and not counted.
  EXPECT_EQ(list_->Count(), 5u);

  list_->Rollback(6);
  EXPECT_EQ(Pending(6), Pgids{});
  EXPECT_EQ(Pending(7), (Pgids{12}));
  EXPECT_EQ(CacheIds(), (Pgids{5, 12}));
  // Page 3 was freed with allocating transaction 2, so that record returns. Pages 9 and 10 carried
  // 0, for unknown, and get none; the entry for 4 belonged to 6 and goes.
  EXPECT_EQ(shared_->allocs(), (std::unordered_map<Pgid, Txid>{{3, 2}}))
      << "3 is in use by 2 again; 6's own allocation record is dropped";
  EXPECT_EQ(FreeIds(), (Pgids{5})) << "pages taken by the rolled-back transaction stay taken";

  // A transaction that freed nothing changes nothing.
  list_->Rollback(42);
  EXPECT_EQ(All(), (Pgids{5, 12}));
  EXPECT_EQ(shared_->allocs().size(), 1u);
}

TEST_P(FreelistTest, ReaderRegistry) {
  for (Txid t : {5, 3, 5, 8}) list_->AddReadonlyTXID(t);
  list_->RemoveReadonlyTXID(5);
  list_->RemoveReadonlyTXID(4);  // not registered
  std::vector<Txid> readers = shared_->readonlyTXIDs();
  std::sort(readers.begin(), readers.end());
  EXPECT_EQ(readers, (std::vector<Txid>{3, 5, 8}));
}

// One release scenario: readers, then pending pages as (freeing tx, page,
// allocating tx); the pages expected free afterwards and those left pending.
struct ReleaseCase {
  std::string name;
  std::vector<Txid> readers;
  std::vector<std::tuple<Txid, Pgid, Txid>> frees;
  Pgids freeAfter;
  Pgids pendingAfter;
};

// Groups freed below the oldest reader are released whole. Above it, a page goes only if its
// allocating and freeing transactions lie in the same gap between readers. Readers 3 and 8 leave
// the gap 4..7: page 30, allocated by 4 and freed by 5, is released, while page 31, allocated by
// 2, may still be read by 3 and stays. An unknown allocation, stored as 0, lies in no gap above a
// reader.
TEST_P(FreelistTest, ReleasePendingPagesFreesWhatNoReaderCanSee) {
  const ReleaseCase cases[] = {
      {"no readers", {}, {{4, 20, 0}, {7, 21, 6}, {9, 22, 9 - 1}}, {20, 21, 22}, {}},
      {"reader at 5", {5}, {{4, 20, 0}, {7, 21, 6}, {7, 22, 2}}, {20, 21}, {22}},
      {"readers at 3 and 8", {8, 3}, {{5, 30, 4}, {5, 31, 2}}, {30}, {31}},
      {"allocated and freed right below a reader", {3, 8}, {{7, 30, 7}, {8, 31, 7}}, {30}, {31}},
      {"reader at 0", {0}, {{4, 20, 0}, {7, 21, 3}}, {21}, {20}},
      {"unknown allocation waits for the oldest reader", {5}, {{6, 20, 0}}, {}, {20}},
      {"duplicate readers", {5, 5}, {{4, 20, 0}, {5, 21, 0}}, {20}, {21}},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's readers and pending groups, which Init would keep.
    Reset();
    list_->Init({});
    for (const auto& [freeing, id, allocating] : c.frees) {
      if (allocating != 0) {
        // With id as the only free page, Allocate has no other choice, and the record it makes
        // gives the later Free its allocating transaction.
        list_->Init({id});
        ASSERT_EQ(list_->Allocate(allocating, 1), id);
      }
      Free(freeing, id);
    }
    list_->Init({});
    for (Txid r : c.readers) list_->AddReadonlyTXID(r);
    list_->ReleasePendingPages();
    EXPECT_EQ(FreeIds(), c.freeAfter);
    Pgids pending;
    for (const auto& [txid, group] : list_->pendingPageIds()) {
      pending.insert(pending.end(), group.ids.begin(), group.ids.end());
      EXPECT_EQ(group.ids.size(), group.alloctx.size());
    }
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, c.pendingAfter);
    Pgids all = c.freeAfter;
    all.insert(all.end(), c.pendingAfter.begin(), c.pendingAfter.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(All(), all) << "released pages stay known as free";
  }
}

TEST_P(FreelistTest, ReleaseSkipsGroupsAlreadyScannedForTheSameExtent) {
  list_->Init({21});
  ASSERT_EQ(list_->Allocate(6, 1), 21u);
  list_->Init({22});
  ASSERT_EQ(list_->Allocate(2, 1), 22u);
  list_->Init({});
  Free(4, 20);
  Free(7, 21);
  Free(7, 22);
  list_->AddReadonlyTXID(5);
  list_->ReleasePendingPages();
  // Group 4 lies below reader 5 and goes whole. In group 7, page 21 was allocated by 6, after the
  // reader, and goes too; page 22 was allocated by 2 and stays.
  EXPECT_EQ(FreeIds(), (Pgids{20, 21}));
  EXPECT_EQ(Pending(7), (Pgids{22}));
  // The extent above reader 5 begins at 5 + 1 = 6. The group remembers that, and a later pass
  // beginning at 6 skips it.
  EXPECT_EQ(list_->pendingPageIds().at(7).lastReleaseBegin, 6u);

  // A page added to group 7 afterwards, though allocated inside the extent, is
  // not seen by a second pass with the same reader: the group is not rescanned.
  list_->Init({23});
  ASSERT_EQ(list_->Allocate(6, 1), 23u);
  // Init with 23 alone dropped 20 and 21 from the free ids; they are put back here for the final
  // comparison.
  list_->Init({20, 21});
  Free(7, 23);
  list_->ReleasePendingPages();
  EXPECT_EQ(Pending(7), (Pgids{22, 23}));

  // Once the reader is gone the whole group is released.
  list_->RemoveReadonlyTXID(5);
  list_->ReleasePendingPages();
  EXPECT_EQ(FreeIds(), (Pgids{20, 21, 22, 23}));
  EXPECT_TRUE(list_->pendingPageIds().empty());
}

// The header takes 16 bytes and an id 8. From 0xFFFF ids on, the 16-bit count can no longer state
// the number, so one more slot carries it: 0xFFFF ids need 0x10000 slots, 524304 bytes in all,
// while 0xFFFE ids need no extra slot.
TEST_P(FreelistTest, EstimatedWritePageSizeCountsTheSentinelSlot) {
  const struct {
    std::size_t count;
    std::size_t bytes;
  } cases[] = {{0, 16}, {1, 24}, {0xFFFE, 16 + 8 * 0xFFFE}, {0xFFFF, 16 + 8 * 0x10000}};
  for (const auto& c : cases) {
    list_->Init(c.count == 0 ? Pgids{} : Range(2, 1 + c.count));
    EXPECT_EQ(list_->Count(), c.count);
    EXPECT_EQ(list_->EstimatedWritePageSize(), c.bytes) << c.count;
  }
  // Pending ids count too.
  list_->Init({2});
  Free(3, 10, 1);
  EXPECT_EQ(list_->EstimatedWritePageSize(), 16u + 8 * 3);
}

TEST_P(FreelistTest, CopyallMergesFreeAndPendingIds) {
  list_->Init({3, 9});
  Free(5, 7);
  Free(6, 4);
  EXPECT_EQ(All(), (Pgids{3, 4, 7, 9}));
  Pgids shortDst(3);
  EXPECT_EQ(PanicText([&] { list_->Copyall(shortDst); }), "mergepgids bad len 3 < 2 + 2");
}

// 0xFFFF in the count field is a marker, so even exactly 0xFFFF ids use the long form: the real
// number sits at offset 16 and the ids begin at 24.
TEST_P(FreelistTest, WriteEncodesPlainAndSentinelForms) {
  const struct {
    std::size_t free;
    std::uint16_t count;
    std::size_t firstId;  // page offset of the first id
  } cases[] = {
      {0, 0, 16}, {3, 3, 16}, {0xFFFE, 0xFFFE, 16}, {0xFFFF, 0xFFFF, 24}, {0x10005, 0xFFFF, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    list_->Init(c.free == 0 ? Pgids{} : Range(2, 1 + c.free));
    // The buffer starts as a leaf page with id 77 and overflow 4, which shows that Write replaces
    // the flags but leaves the other two alone.
    PageBuffer buf(list_->EstimatedWritePageSize(), 77, common::LeafPageFlag);
    buf.page().SetOverflow(4);
    list_->Write(buf.page());
    EXPECT_EQ(buf.page().Flags(), common::FreelistPageFlag);
    EXPECT_EQ(buf.page().Id(), 77u);
    EXPECT_EQ(buf.page().Overflow(), 4u);
    EXPECT_EQ(buf.page().Count(), c.count);
    if (c.firstId == 24) {
      EXPECT_EQ(buf.load<std::uint64_t>(16), c.free);
    }
    if (c.free != 0) {
      EXPECT_EQ(buf.load<Pgid>(c.firstId), 2u);
      EXPECT_EQ(buf.load<Pgid>(c.firstId + 8 * (c.free - 1)), 1 + c.free);
    }

    std::unique_ptr<Interface> back = newFreelist(GetParam());
    back->Read(buf.page());
    EXPECT_EQ(back->FreeCount(), c.free);
  }
}

TEST_P(FreelistTest, WriteIncludesPendingIds) {
  list_->Init({3, 9});
  Free(5, 7, 1);
  PageBuffer buf(list_->EstimatedWritePageSize(), 12);
  list_->Write(buf.page());
  EXPECT_EQ(buf.page().Count(), 4u);
  EXPECT_EQ(buf.page().FreelistPageIds().ToPgids(), (Pgids{3, 7, 8, 9}));
}

// The first slot is a count only when the header says 0xFFFF: slots 3, 8, 6, 7 then mean three
// ids, 6, 7 and 8. The marker decides, however small the number in the slot is.
TEST_P(FreelistTest, ReadAcceptsEveryEncoding) {
  const struct {
    std::string name;
    std::uint16_t count;
    Pgids slots;  // the 8-byte slots after the header
    Pgids ids;    // the free ids afterwards
  } cases[] = {
      {"empty", 0, {}, {}},
      {"plain", 3, {4, 5, 9}, {4, 5, 9}},
      {"plain, unsorted", 3, {9, 4, 5}, {4, 5, 9}},
      {"sentinel with a small count", 0xFFFF, {3, 8, 6, 7}, {6, 7, 8}},
      {"sentinel, empty", 0xFFFF, {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageBuffer buf(16 + 8 * c.slots.size(), 2, common::FreelistPageFlag);
    buf.page().SetCount(c.count);
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      common::StoreAt(buf.data() + 16 + 8 * i, c.slots[i]);
    }
    const Pgids before = c.slots;
    list_->Read(buf.page());
    EXPECT_EQ(FreeIds(), c.ids);
    EXPECT_EQ(CacheIds(), c.ids);
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      // Guards against sorting in the page's own memory, which the unsorted cases would reveal.
      EXPECT_EQ(buf.load<Pgid>(16 + 8 * i), before[i]) << "the page is not modified";
    }
  }
}

TEST_P(FreelistTest, ReadRejectsOtherPages) {
  PageBuffer leaf(64, 3, common::LeafPageFlag);
  EXPECT_EQ(PanicText([&] { list_->Read(leaf.page()); }),
            "invalid freelist page: 3, page type is leaf");
  PageBuffer odd(64, 4, 0x03);
  EXPECT_EQ(PanicText([&] { list_->Read(odd.page()); }),
            "invalid freelist page: 4, page type is unknown<03>");
}

TEST_P(FreelistTest, ReloadKeepsPendingIdsOutOfTheFreeIds) {
  list_->Init({});
  Free(6, 4);
  // Page 4 is pending for 6. A stored list contains pending ids as well, so loading it without a
  // filter would make 4 both free and pending.
  list_->NoSyncReload(Pgids{3, 4, 5});
  EXPECT_EQ(FreeIds(), (Pgids{3, 5}));
  EXPECT_EQ(All(), (Pgids{3, 4, 5}));

  PageBuffer buf(64, 2, common::FreelistPageFlag);
  buf.page().SetCount(4);
  const Pgids stored = {3, 4, 5, 8};
  for (std::size_t i = 0; i < stored.size(); ++i)
    common::StoreAt(buf.data() + 16 + 8 * i, stored[i]);
  list_->Reload(buf.page());
  EXPECT_EQ(FreeIds(), (Pgids{3, 5, 8}));
  EXPECT_EQ(Pending(6), (Pgids{4}));
  EXPECT_EQ(CacheIds(), (Pgids{3, 4, 5, 8}));
}

// Writes a free-list page from random free and pending ids and reads it back.
TEST_P(FreelistTest, RandomPageRoundTrip) {
  const unsigned seed = testing::TestSeed("RandomPageRoundTrip");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < deadline; ++round) {
    // Mostly small lists, sometimes around and beyond the sentinel threshold.
    const std::size_t n = round % 8 == 7 ? 0xFFF0 + rng() % 0x20 : rng() % 300;
    // A set yields distinct ids in ascending order, so the two lists split from it below are
    // ascending, as Init requires.
    std::set<Pgid> chosen;
    while (chosen.size() < n) chosen.insert(2 + rng() % (4 * n + 10));
    Pgids free, pending;
    for (Pgid id : chosen) (rng() % 4 == 0 ? pending : free).push_back(id);

    Reset();
    list_->Init(free);
    // Frees arrive out of order and spread over transactions 3 to 5, so Write has to bring several
    // unsorted groups into one ascending list.
    std::shuffle(pending.begin(), pending.end(), rng);
    for (Pgid id : pending) Free(3 + rng() % 3, id);

    PageBuffer buf(list_->EstimatedWritePageSize(), 9);
    list_->Write(buf.page());
    ASSERT_EQ(buf.page().Count(), n < 0xFFFF ? n : 0xFFFF);
    std::unique_ptr<Interface> back = newFreelist(GetParam());
    back->Read(buf.page());
    ASSERT_EQ(Pgids(back->freePageIds().begin(), back->freePageIds().end()),
              Pgids(chosen.begin(), chosen.end()));
  }
}

// Random allocations, frees, readers and releases; checks after every step that
// no page is handed out twice and that each page is exactly one of free,
// pending or in use.
TEST_P(FreelistTest, RandomLifecycleKeepsPagesAccountedFor) {
  const unsigned seed = testing::TestSeed("RandomLifecycleKeepsPagesAccountedFor");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  ScopedVerify verify("assert");

  constexpr Pgid kPages = 400;
  list_->Init(Range(2, kPages - 1));
  std::map<Pgid, std::uint32_t> inUse;  // first page -> overflow
  std::multiset<Txid> readers;
  Txid txid = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int step = 0; step < 3000 && std::chrono::steady_clock::now() < deadline; ++step) {
    ++txid;
    list_->ReleasePendingPages();
    for (int k = 0, n = rng() % 4; k < n; ++k) {
      const int want = 1 + rng() % 4;
      const Pgid first = list_->Allocate(txid, want);
      if (first == 0) continue;
      for (Pgid p = first; p < first + want; ++p) {
        // Runs in inUse are disjoint, so only the last one starting at or before p can contain it.
        // Its last page is first plus overflow: a run at 10 with overflow 2 ends at 12, so p = 12
        // fails the check.
        auto after = inUse.upper_bound(p);
        ASSERT_TRUE(after == inUse.begin() ||
                    std::prev(after)->first + std::prev(after)->second < p)
            << "page " << p << " handed out twice";
        ASSERT_FALSE(list_->Freed(p));
      }
      inUse[first] = want - 1;
    }
    for (int k = 0, n = rng() % 4; k < n && !inUse.empty(); ++k) {
      auto it = std::next(inUse.begin(), rng() % inUse.size());
      // With verification on, freeing a page in the transaction that allocated it is a fatal
      // error, so runs taken in this step are passed over.
      if (shared_->allocs().contains(it->first) && shared_->allocs().at(it->first) == txid)
        continue;
      Free(txid, it->first, it->second);
      inUse.erase(it);
    }
    if (rng() % 3 == 0) readers.insert(txid - 1);
    if (!readers.empty() && rng() % 3 == 0) {
      auto it = std::next(readers.begin(), rng() % readers.size());
      list_->RemoveReadonlyTXID(*it);
      readers.erase(it);
    }
    if (rng() % 3 == 0) list_->AddReadonlyTXID(txid);  // a reader that starts and ends now
    if (rng() % 3 == 0) list_->RemoveReadonlyTXID(txid);

    std::size_t used = 0;
    for (const auto& [first, overflow] : inUse) used += overflow + 1;
    // Count covers free and pending pages and used the rest, so the sum must stay at the 398 pages
    // of 2..399. The strictly ascending Copyall below adds that no page is listed twice.
    ASSERT_EQ(list_->Count() + used, kPages - 2) << "step " << step;
    Pgids all = All();
    ASSERT_TRUE(std::adjacent_find(all.begin(), all.end(), std::greater_equal<Pgid>()) == all.end())
        << "Copyall is strictly ascending";
    ASSERT_EQ(shared_->cache().size(), all.size());
  }
}

}  // namespace
}  // namespace tembra::freelist
