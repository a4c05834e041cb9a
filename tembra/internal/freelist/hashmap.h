// The hash-map kind of the free-page list: free pages as spans (runs of
// contiguous ids) indexed by size, by first page and by last page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "tembra/internal/freelist/shared.h"

namespace tembra::freelist {

// A set of span first pages of one size.
using PidSet = std::unordered_set<Pgid>;

// Invariants, for every free span with first page s and size k:
//   1. s is in freemaps_[k], forwardMap_[s] == k and backwardMap_[s + k - 1] == k,
//      each exactly once;
//   2. spans neither overlap nor touch (a release merges with its neighbours);
//   3. freemaps_ holds no empty set;
//   4. freePagesCount_ is the sum of all span sizes.
class HashMap final : public Shared {
 public:
  HashMap() = default;

  void Init(Pgids pgids) override;
  Pgid Allocate(Txid txid, int n) override;
  std::size_t FreeCount() override;
  std::span<const Pgid> freePageIds() override;
  void mergeSpans(Pgids ids) override;

  const std::unordered_map<std::uint64_t, PidSet>& freemaps() const { return freemaps_; }
  const std::unordered_map<Pgid, std::uint64_t>& forwardMap() const { return forwardMap_; }
  const std::unordered_map<Pgid, std::uint64_t>& backwardMap() const { return backwardMap_; }

 private:
  friend class HashMapTestPeer;

  void addSpan(Pgid start, std::uint64_t size);
  void delSpan(Pgid start, std::uint64_t size);
  void mergeWithExistingSpan(Pgid start, Pgid end);
  void verifyMerge(const Pgids& ids);

  std::uint64_t freePagesCount_ = 0;
  std::unordered_map<std::uint64_t, PidSet> freemaps_;   // size -> first pages
  std::unordered_map<Pgid, std::uint64_t> forwardMap_;   // first page -> size
  std::unordered_map<Pgid, std::uint64_t> backwardMap_;  // last page -> size
  Pgids expanded_;                                       // the list freePageIds() last returned
};

// A new hash-map-kind free list with its own shared state.
std::unique_ptr<Interface> NewHashMapFreelist();

}  // namespace tembra::freelist
