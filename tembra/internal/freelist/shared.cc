// The bookkeeping both free-list kinds share: pending groups, the reader
// registry, the release rules, rollback, counts, and the free-list page.
#include "tembra/internal/freelist/shared.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/array.h"
#include "tembra/internal/freelist/hashmap.h"

namespace tembra::freelist {

namespace {

constexpr Txid kMaxTxid = std::numeric_limits<Txid>::max();

// The count field's sentinel: the real count is in the first 8-byte slot.
constexpr std::size_t kSentinelCount = 0xFFFF;

}  // namespace

std::unique_ptr<Interface> newFreelist(std::string_view freelistType) {
  if (freelistType == "hashmap") return NewHashMapFreelist();
  return NewArrayFreelist();
}

void Shared::AddReadonlyTXID(Txid tid) { readonlyTXIDs_.push_back(tid); }

void Shared::RemoveReadonlyTXID(Txid tid) {
  auto it = std::find(readonlyTXIDs_.begin(), readonlyTXIDs_.end(), tid);
  if (it == readonlyTXIDs_.end()) return;
  *it = readonlyTXIDs_.back();
  readonlyTXIDs_.pop_back();
}

std::size_t Shared::PendingCount() {
  std::size_t n = 0;
  for (const auto& [txid, group] : pending_) n += group.ids.size();
  return n;
}

std::size_t Shared::Count() { return FreeCount() + PendingCount(); }

std::size_t Shared::EstimatedWritePageSize() {
  std::size_t n = Count();
  if (n >= kSentinelCount) ++n;  // the slot that holds the count
  return common::PageHeaderSize + sizeof(Pgid) * n;
}

bool Shared::Freed(Pgid id) { return cache_.contains(id); }

void Shared::Free(Txid txid, common::Page page) {
  const Pgid id = page.Id();
  if (id <= 1) common::Panicf("cannot free page 0 or 1: {}", id);

  TxPending& group = pending_[txid];

  Txid allocTxid = 0;
  auto alloc = allocs_.find(id);
  if (alloc != allocs_.end()) allocTxid = alloc->second;

  if (allocTxid == txid) {
    common::Verify([&] {
      common::Panicf("free: freed page ({}) was allocated by the same transaction ({})", id, txid);
    });
  }

  if (alloc != allocs_.end()) allocs_.erase(alloc);

  // Every page of the run inherits the allocating transaction of its first page.
  // No exact reserve here: growing by push_back stays geometric over the many
  // frees of one transaction.
  const std::uint64_t overflow = page.Overflow();
  for (std::uint64_t k = 0; k <= overflow; ++k) {
    const Pgid p = id + k;
    if (!cache_.insert(p)) common::Panicf("page {} already freed", p);
    group.ids.push_back(p);
    group.alloctx.push_back(allocTxid);
  }
}

void Shared::Rollback(Txid txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  TxPending& group = it->second;
  for (std::size_t i = 0; i < group.ids.size(); ++i) {
    const Pgid id = group.ids[i];
    cache_.erase(id);
    const Txid tx = group.alloctx[i];
    if (tx == 0) continue;
    if (tx == txid) {
      common::Panicf("rollback: freed page ({}) was allocated by the same transaction ({})", id,
                     txid);
    }
    allocs_[id] = tx;
  }
  pending_.erase(it);
  std::erase_if(allocs_, [txid](const auto& entry) { return entry.second == txid; });
}

void Shared::ReleasePendingPages() {
  std::sort(readonlyTXIDs_.begin(), readonlyTXIDs_.end());
  Txid minid = readonlyTXIDs_.empty() ? kMaxTxid : readonlyTXIDs_.front();
  if (minid > 0) release(minid - 1);
  for (Txid tid : readonlyTXIDs_) {
    if (tid > minid) releaseRange(minid, tid - 1);
    if (tid == kMaxTxid) return;  // nothing lies above the newest possible reader
    minid = tid + 1;
  }
  releaseRange(minid, kMaxTxid);
}

void Shared::release(Txid txid) {
  Pgids ids;
  auto end = pending_.upper_bound(txid);
  for (auto it = pending_.begin(); it != end; ++it) {
    if (ids.empty()) {
      ids = std::move(it->second.ids);  // the group is deleted below
    } else {
      ids.insert(ids.end(), it->second.ids.begin(), it->second.ids.end());
    }
  }
  pending_.erase(pending_.begin(), end);
  if (!ids.empty()) mergeSpans(std::move(ids));
}

void Shared::releaseRange(Txid begin, Txid end) {
  if (end < begin) return;
  Pgids ids;
  auto stop = pending_.upper_bound(end);
  for (auto it = pending_.lower_bound(begin); it != stop;) {
    TxPending& group = it->second;
    if (group.lastReleaseBegin == begin) {
      ++it;
      continue;
    }
    for (std::size_t i = 0; i < group.ids.size();) {
      const Txid atx = group.alloctx[i];
      if (atx >= begin && atx <= end) {
        ids.push_back(group.ids[i]);
        group.ids[i] = group.ids.back();
        group.ids.pop_back();
        group.alloctx[i] = group.alloctx.back();
        group.alloctx.pop_back();
      } else {
        ++i;
      }
    }
    group.lastReleaseBegin = begin;
    if (group.ids.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // Runs at every writer's start for each gap between readers; most find nothing.
  if (!ids.empty()) mergeSpans(std::move(ids));
}

Pgids Shared::sortedPendingIds() {
  Pgids ids;
  ids.reserve(PendingCount());
  for (const auto& [txid, group] : pending_) {
    ids.insert(ids.end(), group.ids.begin(), group.ids.end());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Shared::Copyall(std::span<Pgid> dst) {
  const Pgids pendingIds = sortedPendingIds();
  common::Mergepgids(dst, freePageIds(), pendingIds);
}

namespace {

// Merges ascending a and b into page memory at `out`, as Mergepgids does into a
// list: whole runs found by binary search, stored with memcpy (no alignment or
// object type is assumed of the page bytes).
void mergeIntoPage(char* out, std::span<const Pgid> a, std::span<const Pgid> b) {
  auto put = [&out](const Pgid* first, std::size_t n) {
    if (n == 0) return;
    std::memcpy(out, first, n * sizeof(Pgid));
    out += n * sizeof(Pgid);
  };
  const Pgid* ai = a.data();
  const Pgid* const aend = ai + a.size();
  const Pgid* bi = b.data();
  const Pgid* const bend = bi + b.size();
  while (ai != aend && bi != bend) {
    const Pgid* run = std::upper_bound(ai, aend, *bi);  // a's ids <= b's next id
    put(ai, run - ai);
    ai = run;
    if (ai == aend) break;
    const Pgid* brun = std::upper_bound(bi, bend, *ai);  // b's ids <= a's next id
    put(bi, brun - bi);
    bi = brun;
  }
  put(ai, aend - ai);
  put(bi, bend - bi);
}

}  // namespace

void Shared::Write(common::Page page) {
  page.SetFlags(common::FreelistPageFlag);
  const std::size_t l = Count();
  char* data = page.Data();
  if (l == 0) {
    page.SetCount(0);
    return;
  }
  std::size_t offset = common::PageHeaderSize;
  if (l < kSentinelCount) {
    page.SetCount(static_cast<std::uint16_t>(l));
  } else {
    page.SetCount(static_cast<std::uint16_t>(kSentinelCount));
    common::StoreAt(data + offset, static_cast<std::uint64_t>(l));
    offset += sizeof(Pgid);
  }
  const Pgids pendingIds = sortedPendingIds();
  mergeIntoPage(data + offset, freePageIds(), pendingIds);
}

void Shared::Read(common::Page page) {
  if (page.Flags() != common::FreelistPageFlag) {
    common::Panicf("invalid freelist page: {}, page type is {}", page.Id(), page.Typ());
  }
  Pgids ids = page.FreelistPageIds().ToPgids();
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  Init(std::move(ids));
}

void Shared::NoSyncReload(std::span<const Pgid> ids) {
  const Pgids pendingIds = sortedPendingIds();
  Pgids kept;
  kept.reserve(ids.size());
  for (Pgid id : ids) {
    if (!std::binary_search(pendingIds.begin(), pendingIds.end(), id)) kept.push_back(id);
  }
  Init(std::move(kept));
}

void Shared::Reload(common::Page page) {
  Read(page);
  if (pending_.empty()) return;  // nothing to drop
  NoSyncReload(freePageIds());
}

void Shared::reindex() {
  std::span<const Pgid> free = freePageIds();
  PgidSet cache;
  cache.reserve(free.size() + PendingCount());
  for (Pgid id : free) cache.insert(id);
  for (const auto& [txid, group] : pending_) {
    for (Pgid id : group.ids) cache.insert(id);
  }
  cache_ = std::move(cache);
}

void Shared::noteAllocated(Txid txid, Pgid first, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) cache_.erase(first + k);
  allocs_[first] = txid;
}

}  // namespace tembra::freelist
