// The array kind of the free-page list: first-fit allocation over one ascending
// array, releases merged in place.
#include "tembra/internal/freelist/array.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tembra/internal/common/verify.h"

namespace tembra::freelist {

std::unique_ptr<Interface> NewArrayFreelist() { return std::make_unique<Array>(); }

void Array::Init(Pgids ids) {
  ids_ = std::move(ids);
  start_ = 0;
  reindex();
}

Pgid Array::Allocate(Txid txid, int n) {
  const std::size_t size = FreeCount();
  if (size == 0) return 0;
  const std::uint64_t want = n > 0 ? static_cast<std::uint64_t>(n) : 0;  // 0 never matches
  Pgid* a = ids_.data() + start_;
  Pgid previd = 0;
  Pgid initial = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const Pgid id = a[i];
    if (id <= 1) common::Panicf("invalid page allocation: {}", id);
    if (previd == 0 || id - previd != 1) initial = id;
    if (id - initial + 1 == want) {
      // The run occupies positions first..i. Close the gap by moving the shorter
      // side; a run at the front only advances the start.
      const std::size_t first = i + 1 - want;
      const std::size_t after = size - i - 1;
      if (first <= after) {
        std::memmove(a + want, a, first * sizeof(Pgid));
        start_ += want;
      } else {
        std::memmove(a + first, a + i + 1, after * sizeof(Pgid));
        ids_.resize(ids_.size() - want);
      }
      if (start_ == ids_.size()) {
        ids_.clear();
        start_ = 0;
      }
      noteAllocated(txid, initial, want);
      return initial;
    }
    previd = id;
  }
  return 0;
}

namespace {

// Checks, with verification on, that neither list repeats an id and that the
// released ids are not free already.
void verifyMerge(std::span<const Pgid> existing, const Pgids& ids) {
  std::unordered_set<Pgid> seen;
  seen.reserve(existing.size());
  for (Pgid id : existing) {
    if (!seen.insert(id).second) {
      common::Panicf("detected duplicated free page ID: {} in existing f.ids: {}", id,
                     common::VList(existing));
    }
  }
  Pgid prev = 0;
  for (Pgid id : ids) {
    if (id == prev)
      common::Panicf("detected duplicated free ID: {} in ids: {}", id, common::VList(ids));
    if (seen.contains(id)) {
      common::Panicf("detected overlapped free page ID: {} between ids: {} and existing f.ids: {}",
                     id, common::VList(ids), common::VList(existing));
    }
    prev = id;
  }
}

}  // namespace

void Array::mergeSpans(Pgids ids) {
  std::sort(ids.begin(), ids.end());
  common::Verify([&] { verifyMerge(freePageIds(), ids); });
  if (ids.empty()) return;
  if (FreeCount() == 0) {
    ids_ = std::move(ids);
    start_ = 0;
    return;
  }

  // Merge in place, moving whole runs found by binary search. Going backwards
  // moves the free ids at or above the smallest released id; going forwards into
  // the free room before start_ moves those up to the largest released id. Take
  // the cheaper direction.
  const std::size_t m = ids.size();
  Pgid* a = ids_.data() + start_;
  const std::size_t size = FreeCount();
  const std::size_t costForward = std::upper_bound(a, a + size, ids.back()) - a;
  const std::size_t costBackward = a + size - std::lower_bound(a, a + size, ids.front());

  if (start_ >= m && costForward < costBackward) {
    Pgid* out = a - m;
    Pgid* ai = a;
    Pgid* const aend = a + size;
    const Pgid* bj = ids.data();
    const Pgid* const bend = bj + m;
    while (bj != bend) {
      Pgid* run = std::upper_bound(ai, aend, *bj);  // free ids <= the next released id
      const std::size_t nrun = run - ai;
      std::memmove(out, ai, nrun * sizeof(Pgid));
      out += nrun;
      ai = run;
      const Pgid* q = ai == aend ? bend : std::lower_bound(bj, bend, *ai);
      std::memcpy(out, bj, (q - bj) * sizeof(Pgid));
      out += q - bj;
      bj = q;
    }
    start_ -= m;
    return;
  }

  const std::size_t oldEnd = ids_.size();
  ids_.resize(oldEnd + m);
  Pgid* const lo = ids_.data() + start_;
  Pgid* ai = ids_.data() + oldEnd;  // one past the unmerged free ids
  Pgid* out = ids_.data() + oldEnd + m;
  const Pgid* const bbeg = ids.data();
  const Pgid* bj = bbeg + m;  // one past the unmerged released ids
  while (bj != bbeg) {
    Pgid* run = std::lower_bound(lo, ai, *(bj - 1));  // free ids >= the last released id
    const std::size_t nrun = ai - run;
    out -= nrun;
    std::memmove(out, run, nrun * sizeof(Pgid));
    ai = run;
    const Pgid* q = ai == lo ? bbeg : std::upper_bound(bbeg, bj, *(ai - 1));
    out -= bj - q;
    std::memcpy(out, q, (bj - q) * sizeof(Pgid));
    bj = q;
  }
}

}  // namespace tembra::freelist
