// The array kind of the free-page list: the free ids in one ascending array,
// runs handed out first-fit (the lowest ids that form a long enough run).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "tembra/internal/freelist/shared.h"

namespace tembra::freelist {

// Invariant: ids_[start_, ids_.size()) are the free ids, ascending (as given to
// Init; Init does not check the order). Dropping a run from the front only
// advances start_.
class Array final : public Shared {
 public:
  Array() = default;

  void Init(Pgids ids) override;
  Pgid Allocate(Txid txid, int n) override;
  std::size_t FreeCount() override { return ids_.size() - start_; }
  std::span<const Pgid> freePageIds() override {
    return std::span<const Pgid>(ids_).subspan(start_);
  }
  void mergeSpans(Pgids ids) override;

 private:
  Pgids ids_;
  std::size_t start_ = 0;  // index of the first free id in ids_
};

// A new array-kind free list with its own shared state.
std::unique_ptr<Interface> NewArrayFreelist();

}  // namespace tembra::freelist
