// A flat hash set of page ids: open addressing with linear probing, no node
// allocations, for the free list's page-by-page index of free and pending ids.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tembra/internal/common/page.h"

namespace tembra::freelist {

// Slots hold the id itself; 0 marks an empty slot, and id 0 is kept aside in
// `hasZero_`. The table is a power of two and at most 7/8 full; erasing shifts
// the following entries back, so there are no tombstones and lookups stay short.
class PgidSet {
 public:
  PgidSet() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    slots_.clear();
    size_ = 0;
    hasZero_ = false;
  }

  // Makes room for `n` ids without rehashing.
  void reserve(std::size_t n) {
    std::size_t want = 8;
    while (want - want / 8 < n + 1) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

  bool contains(common::Pgid id) const {
    if (id == 0) return hasZero_;
    if (slots_.empty()) return false;
    for (std::size_t i = home(id);; i = (i + 1) & mask()) {
      if (slots_[i] == id) return true;
      if (slots_[i] == 0) return false;
    }
  }

  // Adds `id`; false when it was already present.
  bool insert(common::Pgid id) {
    if (id == 0) {
      if (hasZero_) return false;
      hasZero_ = true;
      ++size_;
      return true;
    }
    if (size_ + 1 > slots_.size() - slots_.size() / 8) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = home(id);
    for (; slots_[i] != 0; i = (i + 1) & mask()) {
      if (slots_[i] == id) return false;
    }
    slots_[i] = id;
    ++size_;
    return true;
  }

  // Removes `id`; false when it was absent.
  bool erase(common::Pgid id) {
    if (id == 0) {
      if (!hasZero_) return false;
      hasZero_ = false;
      --size_;
      return true;
    }
    if (slots_.empty()) return false;
    std::size_t i = home(id);
    for (; slots_[i] != id; i = (i + 1) & mask()) {
      if (slots_[i] == 0) return false;
    }
    // Backward-shift: move up every later entry of the cluster whose home does
    // not lie cyclically in (i, j].
    for (std::size_t j = (i + 1) & mask(); slots_[j] != 0; j = (j + 1) & mask()) {
      std::size_t h = home(slots_[j]);
      bool stays = (i < j) ? (i < h && h <= j) : (i < h || h <= j);
      if (!stays) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = 0;
    --size_;
    return true;
  }

  // Calls fn(id) for every id, in no defined order.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    if (hasZero_) fn(common::Pgid{0});
    for (common::Pgid id : slots_) {
      if (id != 0) fn(id);
    }
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }

  // Fibonacci hashing: the high bits of id × 2^64/φ, spread well for runs of ids.
  std::size_t home(common::Pgid id) const {
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  void rehash(std::size_t capacity) {
    std::vector<common::Pgid> old;
    old.swap(slots_);
    slots_.assign(capacity, 0);
    shift_ = 64 - std::countr_zero(capacity);
    for (common::Pgid id : old) {
      if (id == 0) continue;
      std::size_t i = home(id);
      while (slots_[i] != 0) i = (i + 1) & mask();
      slots_[i] = id;
    }
  }

  std::vector<common::Pgid> slots_;  // power-of-two table; 0 = empty
  int shift_ = 64;
  std::size_t size_ = 0;  // ids held, including 0
  bool hasZero_ = false;
};

}  // namespace tembra::freelist
