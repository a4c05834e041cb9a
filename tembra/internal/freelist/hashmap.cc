// The hash-map kind of the free-page list: exact-size allocation by one lookup,
// larger requests split a span, releases merge with the neighbouring spans.
#include "tembra/internal/freelist/hashmap.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tembra/internal/common/verify.h"

namespace tembra::freelist {

// Keeps the free pages as spans in three maps that addSpan and delSpan change together, along with
// the page total. Init cuts a sorted id list into spans, Allocate takes one out and may put its
// tail back, and mergeSpans returns released ids run by run, absorbing the spans next to them. The
// base class's index of free and pending ids is kept in step by reindex after an Init and by
// noteAllocated after an allocation. With verification on, FreeCount and mergeSpans also compare
// the maps before relying on them.
std::unique_ptr<Interface> NewHashMapFreelist() { return std::make_unique<HashMap>(); }

// Size must be at least 1, since the last page is start + size - 1: a span of 3 pages at 3 is
// filed under 5 in backwardMap_. Neighbours are not looked at, so callers must have absorbed them
// first.
void HashMap::addSpan(Pgid start, std::uint64_t size) {
  backwardMap_[start + size - 1] = size;
  forwardMap_[start] = size;
  freemaps_[size].insert(start);
  freePagesCount_ += size;
}

// Size must be the one the span was added with, because both the backwardMap_ key and the
// freemaps_ set are derived from it.
void HashMap::delSpan(Pgid start, std::uint64_t size) {
  forwardMap_.erase(start);
  backwardMap_.erase(start + size - 1);
  auto set = freemaps_.find(size);
  if (set != freemaps_.end()) {
    set->second.erase(start);
    // Allocate calls begin() on a set it finds without testing for emptiness, so an emptied set
    // has to go.
    if (set->second.empty()) freemaps_.erase(set);
  }
  freePagesCount_ -= size;
}

void HashMap::Init(Pgids pgids) {
  freePagesCount_ = 0;
  freemaps_ = {};
  forwardMap_ = {};
  backwardMap_ = {};
  expanded_ = {};
  if (pgids.empty()) {
    reindex();  // drops free ids of a previous list from the index
    return;
  }
  // Runs are found by comparing each id with the one before it, so unsorted input would be cut
  // into false spans.
  if (!std::is_sorted(pgids.begin(), pgids.end())) common::Panic("pgids not sorted");

  Pgid start = pgids[0];
  std::uint64_t size = 1;
  for (std::size_t i = 1; i < pgids.size(); ++i) {
    if (pgids[i] == pgids[i - 1] + 1) {
      ++size;
    } else {
      addSpan(start, size);
      start = pgids[i];
      size = 1;
    }
  }
  // The loop adds a run only when the next one begins, so the last run is still open here: for 3 4
  // 5 9 10 20 that is 20:1.
  if (size != 0 && start != 0) addSpan(start, size);
  // Has to follow the last addSpan, because reindex rebuilds the id index from freePageIds() plus
  // the pending groups.
  reindex();
}

// Returns the first page of n contiguous pages, or 0 when no single span is long enough, even if
// the total free count would cover n.
Pgid HashMap::Allocate(Txid txid, int n) {
  if (n <= 0) return 0;
  const std::uint64_t want = static_cast<std::uint64_t>(n);

  if (auto exact = freemaps_.find(want); exact != freemaps_.end()) {
    // The set is unordered, so this is some span of the right size, not necessarily the lowest
    // one.
    const Pgid pid = *exact->second.begin();
    delSpan(pid, want);
    noteAllocated(txid, pid, want);
    return pid;
  }

  // The map is unordered, so this takes the first span met that is large enough, not the tightest
  // fit. The loop returns right after changing the map, so its iterator is not used again.
  for (const auto& [size, set] : freemaps_) {
    if (size < want) continue;
    const Pgid pid = *set.begin();
    const std::uint64_t k = size;  // `size` and `set` die with the deletion
    delSpan(pid, k);
    // An exact fit was handled above, so k > want and the remainder has at least one page. Asking
    // for 2 from 3:3 hands out 3 and 4 and leaves 5:1.
    addSpan(pid + want, k - want);
    noteAllocated(txid, pid, want);
    return pid;
  }
  return 0;
}

namespace {

std::uint64_t sumSizes(const std::unordered_map<Pgid, std::uint64_t>& spans) {
  std::uint64_t sum = 0;
  for (const auto& [start, size] : spans) sum += size;
  return sum;
}

// Renders a span index as "%v" prints a map: map[first:size ...] in key order.
std::string renderSpans(const std::unordered_map<Pgid, std::uint64_t>& spans) {
  return common::VMap(spans);
}

// Renders freemaps as map[size:map[first:{} ...] ...], both levels in key order.
std::string renderFreemaps(const std::unordered_map<std::uint64_t, PidSet>& freemaps) {
  // Ordered copies make the panic text the same whatever the hash order.
  std::map<std::uint64_t, std::vector<Pgid>> sorted;
  for (const auto& [size, set] : freemaps) {
    auto& firsts = sorted[size];
    firsts.assign(set.begin(), set.end());
    std::sort(firsts.begin(), firsts.end());
  }
  std::string out = "map[";
  bool firstSize = true;
  for (const auto& [size, firsts] : sorted) {
    if (!firstSize) out += ' ';
    firstSize = false;
    fmt::format_to(std::back_inserter(out), "{}:map[", size);
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      fmt::format_to(std::back_inserter(out), "{}{}:{{}}", i == 0 ? "" : " ", firsts[i]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace

std::size_t HashMap::FreeCount() {
  // The sum visits every span, so it is computed only under verification; otherwise the running
  // count is returned as it stands.
  common::Verify([&] {
    const std::uint64_t slow = sumSizes(forwardMap_);
    if (slow != freePagesCount_) {
      common::Panicf(
          "assertion failed: freePagesCount ({}) is out of sync with free pages map ({})",
          freePagesCount_, slow);
    }
  });
  return freePagesCount_;
}

// The result is a view of expanded_, so it holds only until the next call or the next Init; copy
// the ids to keep them longer.
std::span<const Pgid> HashMap::freePageIds() {
  const std::size_t count = FreeCount();
  expanded_.clear();
  if (count == 0) return expanded_;
  std::vector<Pgid> starts;
  starts.reserve(forwardMap_.size());
  for (const auto& [start, size] : forwardMap_) starts.push_back(start);
  // Spans do not overlap, so sorting the first pages is enough to make the whole expanded list
  // ascending.
  std::sort(starts.begin(), starts.end());
  expanded_.reserve(count);
  for (Pgid start : starts) {
    const std::uint64_t size = forwardMap_.find(start)->second;
    for (std::uint64_t k = 0; k < size; ++k) expanded_.push_back(start + k);
  }
  return expanded_;
}

// Expands each map into single pages, requires all three to cover the same pages, then checks the
// incoming ids against them. The ids must already be sorted.
void HashMap::verifyMerge(const Pgids& ids) {
  PgidSet fromFreemaps;
  for (const auto& [size, set] : freemaps_) {
    for (Pgid start : set) {
      for (std::uint64_t k = 0; k < size; ++k) {
        if (!fromFreemaps.insert(start + k)) {
          common::Panicf("detected duplicated free page ID: {} in f.freemaps: {}", start + k,
                         renderFreemaps(freemaps_));
        }
      }
    }
  }
  PgidSet fromForward;
  for (const auto& [start, size] : forwardMap_) {
    for (std::uint64_t k = 0; k < size; ++k) {
      if (!fromForward.insert(start + k)) {
        common::Panicf("detected duplicated free page ID: {} in f.forwardMap: {}", start + k,
                       renderSpans(forwardMap_));
      }
    }
  }
  PgidSet fromBackward;
  for (const auto& [last, size] : backwardMap_) {
    for (std::uint64_t k = 0; k < size; ++k) {
      // Entries here are keyed by last page, so the walk goes down: 5 with size 3 gives 5, 4, 3.
      if (!fromBackward.insert(last - k)) {
        common::Panicf("detected duplicated free page ID: {} in f.backwardMap: {}", last - k,
                       renderSpans(backwardMap_));
      }
    }
  }

  auto sameIds = [](const PgidSet& a, const PgidSet& b) {
    if (a.size() != b.size()) return false;
    bool same = true;
    // With equal sizes, finding every id of a in b proves the sets equal. forEach cannot stop
    // early, hence the flag.
    a.forEach([&](Pgid id) { same = same && b.contains(id); });
    return same;
  };
  if (!sameIds(fromFreemaps, fromForward)) {
    common::Panicf("Detected mismatch, f.freemaps: {}, f.forwardMap: {}", renderFreemaps(freemaps_),
                   renderSpans(forwardMap_));
  }
  if (!sameIds(fromFreemaps, fromBackward)) {
    common::Panicf("Detected mismatch, f.freemaps: {}, f.backwardMap: {}",
                   renderFreemaps(freemaps_), renderSpans(backwardMap_));
  }

  Pgid prev = 0;
  for (Pgid id : ids) {
    // Sorting puts equal ids side by side, so one remembered id is enough to spot a duplicate.
    if (id == prev)
      common::Panicf("detected duplicated free ID: {} in ids: {}", id, common::VList(ids));
    prev = id;
    if (fromFreemaps.contains(id)) {
      common::Panicf(
          "detected overlapped free page ID: {} between ids: {} and existing f.freemaps: {}", id,
          common::VList(ids), renderFreemaps(freemaps_));
    }
  }
}

void HashMap::mergeSpans(Pgids ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  // Runs before any map is touched, so a failed check leaves the spans as they were.
  common::Verify([&] { verifyMerge(ids); });

  std::size_t first = 0;
  // Goes one past the end so that the last run is closed too; that test comes first and keeps
  // ids[i] in range. Ids 6 and 8 make two runs, 6..6 and 8..8.
  for (std::size_t i = 1; i <= ids.size(); ++i) {
    if (i == ids.size() || ids[i] != ids[i - 1] + 1) {
      mergeWithExistingSpan(ids[first], ids[i - 1]);
      first = i;
    }
  }
}

// Spans never touch, so at most one can end at start - 1 and one begin at end + 1, and two lookups
// suffice. Adding 6..8 between 3:3 and 9:2 grows 3 pages to 6 from page 3, then to 8, giving 3:8.
void HashMap::mergeWithExistingSpan(Pgid start, Pgid end) {
  Pgid newStart = start;
  std::uint64_t newSize = end - start + 1;
  if (auto before = backwardMap_.find(start - 1); before != backwardMap_.end()) {
    // Copied out because delSpan erases the entry that the iterator points to.
    const std::uint64_t p = before->second;
    delSpan(start - p, p);
    newStart = start - p;
    newSize += p;
  }
  if (auto after = forwardMap_.find(end + 1); after != forwardMap_.end()) {
    const std::uint64_t q = after->second;
    delSpan(end + 1, q);
    newSize += q;
  }
  addSpan(newStart, newSize);
}

}  // namespace tembra::freelist
