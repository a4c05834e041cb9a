// Page kinds, self-identification checks, the free-list page count and the
// merge of sorted page-id lists.
#include "tembra/internal/common/page.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "tembra/internal/common/verify.h"

namespace tembra::common {

int DefaultPageSize() {
  // The function-local static is initialised by the first call, and the language makes that safe
  // when several threads arrive at once.
  static const int size = static_cast<int>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::string Page::Typ() const {
  // The whole flags field is matched, so a combination of kind bits is no known kind: 0x03 yields
  // "unknown<03>".
  switch (Flags()) {
    case BranchPageFlag:
      return "branch";
    case LeafPageFlag:
      return "leaf";
    case MetaPageFlag:
      return "meta";
    case FreelistPageFlag:
      return "freelist";
    default:
      return fmt::format("unknown<{:02x}>", Flags());
  }
}

std::string Page::String() const {
  return fmt::format("ID: {}, Type: {}, count: {}, overflow: {}", Id(), Typ(), Count(), Overflow());
}

// FastCheck calls this once one of its two conditions has failed. A wrong id is reported first; if
// the id matches, the kind must be the invalid part, so the last Panicf needs no test.
void Page::FastCheckFailed(common::Pgid id) const {
  const common::Pgid own = Id();
  if (own != id) {
    Panicf("assertion failed: Page expected to be: {}, but self identifies as {}", id, own);
  }
  Panicf("assertion failed: page {}: has unexpected type/flags: {:x}", own, Flags());
}

// Counts up to 65534 sit in the header. A header count of 0xFFFF means the real count is in the
// first 8-byte slot after the header, so the ids start one slot later. Nothing here compares the
// count with the page's size; checkFreelistExtent does that.
std::pair<std::size_t, std::size_t> Page::FreelistPageCount() const {
  Assert(IsFreelistPage(), "can't get freelist page count from a non-freelist page: {:2x}",
         Flags());
  const std::uint16_t count = Count();
  if (count != FreelistCountSentinel) return {0, count};
  const std::uint64_t n = LoadAt<std::uint64_t>(p_ + PageHeaderSize);
  if (n >= (std::uint64_t{1} << 63)) Panicf("leading element count {} overflows int", n);
  return {1, static_cast<std::size_t>(n)};
}

PgidsView Page::FreelistPageIds() const {
  Assert(IsFreelistPage(), "can't get freelist page IDs from a non-freelist page: {:2x}", Flags());
  const auto [slot, n] = FreelistPageCount();
  if (n == 0) return {};
  // In the sentinel form slot is 1, so the ids begin at page offset 16 + 8 = 24.
  return {p_ + PageHeaderSize + slot * pgidSize, n};
}

void Page::panicCount(std::size_t extent) const {
  Panicf("page {}: {} elements do not fit in its {} bytes", Id(), Count(), extent);
}

void Page::panicElement(std::uint16_t i, std::uint32_t pos, std::uint32_t ksize,
                        std::uint32_t vsize, std::size_t extent) const {
  Panicf("page {}: element {} lies outside the page (pos {}, ksize {}, vsize {}, {} bytes)", Id(),
         i, pos, ksize, vsize, extent);
}

void Page::checkFreelistExtent(std::size_t extent) const {
  // The count slot of the sentinel form must be there before it is read.
  const bool sentinel = Count() == FreelistCountSentinel;
  const std::size_t head = PageHeaderSize + (sentinel ? pgidSize : 0);
  // Must come before FreelistPageCount, which loads the count slot, and before the subtraction
  // below, which would wrap if head exceeded extent.
  if (head > extent) Panicf("page {}: free-list count lies outside its {} bytes", Id(), extent);
  const std::size_t n = FreelistPageCount().second;
  // Dividing the space avoids multiplying n, which can be close to 2^63 and would overflow. With
  // 4096 bytes, the plain form has room for 510 ids and the sentinel form for 509.
  if (n > (extent - head) / pgidSize) {
    Panicf("page {}: {} free-list ids do not fit in its {} bytes", Id(), n, extent);
  }
}

Pgids Merge(const Pgids& a, const Pgids& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Sized up front because Mergepgids writes into existing elements and does not grow dst.
  Pgids merged(a.size() + b.size());
  Mergepgids(merged, a, b);
  return merged;
}

void Mergepgids(std::span<Pgid> dst, std::span<const Pgid> a, std::span<const Pgid> b) {
  if (dst.size() < a.size() + b.size()) {
    Panicf("mergepgids bad len {} < {} + {}", dst.size(), a.size(), b.size());
  }
  if (a.empty()) {
    std::copy(b.begin(), b.end(), dst.begin());
    return;
  }
  if (b.empty()) {
    std::copy(a.begin(), a.end(), dst.begin());
    return;
  }
  std::span<const Pgid> lead = a;
  std::span<const Pgid> follow = b;
  // lead must start with the smaller id, so that each pass of the loop moves at least one id. On a
  // tie a stays in the lead.
  if (b[0] < a[0]) std::swap(lead, follow);
  Pgid* out = dst.data();
  // For a = {1, 4, 7} and b = {2, 3, 9} the blocks are 1, then 2 3, then 4 7, and the copy after
  // the loop adds 9.
  while (!lead.empty()) {
    // The run of lead that is <= follow[0] goes out as one block.
    const auto stop = std::upper_bound(lead.begin(), lead.end(), follow[0]);
    const auto n = static_cast<std::size_t>(stop - lead.begin());
    out = std::copy(lead.begin(), stop, out);
    // Leaving here keeps follow non-empty, so follow[0] is valid on every pass and the rest of
    // follow remains for the final copy.
    if (n == lead.size()) break;
    std::span<const Pgid> rest = lead.subspan(n);
    lead = follow;
    follow = rest;
  }
  std::copy(follow.begin(), follow.end(), out);
}

}  // namespace tembra::common
