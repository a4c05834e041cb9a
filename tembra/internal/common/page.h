// Page ids, the page header, branch and leaf elements, the free-list page
// encoding and the merge of sorted page-id lists.
//
// Pages are read in place. Page and the element types are small copyable views
// holding one pointer into page memory (the read-only mapping or a page
// buffer); they own nothing, and every field is loaded and stored through
// memcpy, so no alignment is assumed and no object is aliased. The bytes a view
// refers to must outlive the view; views into the mapping are valid while
// the transaction that produced them is open.
//
// Page layout (all integers native byte order, little-endian on x86-64):
//
//   offset 0   8 bytes  id        the page's own id
//   offset 8   2 bytes  flags     page kind: exactly one of 0x01, 0x02, 0x04, 0x10
//   offset 10  2 bytes  count     elements (branch, leaf), ids or 0xFFFF (free list)
//   offset 12  4 bytes  overflow  further pages that the content occupies
//   offset 16           elements, free-list ids or the meta record
//
// Branch element i and leaf element i start at page offset 16 + 16 * i; their
// `pos` is the distance from the element header's first byte to its key.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tembra::common {

// Page id. Page n occupies the file bytes [n * page size, (n + 1) * page size).
// Pages 0 and 1 are the meta pages; id 0 also stands for "no page".
using Pgid = std::uint64_t;
// Transaction id.
using Txid = std::uint64_t;
// A list of page ids; kept ascending where the engine says "sorted".
using Pgids = std::vector<Pgid>;

class Meta;  // meta.h

// Format constants.
inline constexpr std::size_t PageHeaderSize = 16;
inline constexpr std::size_t BranchPageElementSize = 16;
inline constexpr std::size_t LeafPageElementSize = 16;
inline constexpr std::size_t BucketHeaderSize = 16;
inline constexpr std::size_t pgidSize = 8;
// Largest byte range ever viewed over page memory (one element's key + value).
inline constexpr std::size_t MaxAllocSize = 0x7FFFFFFF;

inline constexpr std::uint16_t BranchPageFlag = 0x01;
inline constexpr std::uint16_t LeafPageFlag = 0x02;
inline constexpr std::uint16_t MetaPageFlag = 0x04;
inline constexpr std::uint16_t FreelistPageFlag = 0x10;

// Leaf element flag: the value is a bucket.
inline constexpr std::uint32_t BucketLeafFlag = 0x01;

// The meta page's free-list field when no free list is stored.
inline constexpr Pgid PgidNoFreelist = 0xFFFFFFFFFFFFFFFFull;

// The free-list page count that announces the sentinel form.
inline constexpr std::uint16_t FreelistCountSentinel = 0xFFFF;

// The operating system's memory page size, read once on first use.
int DefaultPageSize();

// Unaligned native-order load and store of a trivially copyable value. They
// compile to plain moves.
template <typename T>
inline T LoadAt(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void StoreAt(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The engine's single key order: unsigned byte-wise lexicographic, a proper
// prefix sorting first. Returns <0, 0 or >0.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 32) {
    // memcmp compares as unsigned char.
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  } else {
    // Short keys, the common case, without a library call: eight bytes at a
    // time, read big-endian so that integer order is byte order.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = std::byteswap(x);
          y = std::byteswap(y);
        }
        return x < y ? -1 : 1;
      }
    }
    for (; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Header of one branch element:
//   offset 0  4 bytes  pos    distance from this header to its key
//   offset 4  4 bytes  ksize  key length
//   offset 8  8 bytes  pgid   child page id
class branchPageElement {
 public:
  static constexpr std::size_t PosOffset = 0;
  static constexpr std::size_t KsizeOffset = 4;
  static constexpr std::size_t PgidOffset = 8;

  explicit branchPageElement(char* p) : p_(p) {}

  std::uint32_t Pos() const { return LoadAt<std::uint32_t>(p_ + PosOffset); }
  std::uint32_t Ksize() const { return LoadAt<std::uint32_t>(p_ + KsizeOffset); }
  common::Pgid Pgid() const { return LoadAt<common::Pgid>(p_ + PgidOffset); }
  void SetPos(std::uint32_t v) { StoreAt(p_ + PosOffset, v); }
  void SetKsize(std::uint32_t v) { StoreAt(p_ + KsizeOffset, v); }
  void SetPgid(common::Pgid v) { StoreAt(p_ + PgidOffset, v); }

  // View of the key bytes (ksize bytes at this header + pos).
  std::string_view Key() const { return {p_ + Pos(), Ksize()}; }

  // First byte of the element header.
  char* Data() const { return p_; }

 private:
  char* p_;
};

// Header of one leaf element:
//   offset 0   4 bytes  flags  BucketLeafFlag marks a bucket value
//   offset 4   4 bytes  pos    distance from this header to its key
//   offset 8   4 bytes  ksize  key length
//   offset 12  4 bytes  vsize  value length; the value follows the key
class leafPageElement {
 public:
  static constexpr std::size_t FlagsOffset = 0;
  static constexpr std::size_t PosOffset = 4;
  static constexpr std::size_t KsizeOffset = 8;
  static constexpr std::size_t VsizeOffset = 12;

  explicit leafPageElement(char* p) : p_(p) {}

  std::uint32_t Flags() const { return LoadAt<std::uint32_t>(p_ + FlagsOffset); }
  std::uint32_t Pos() const { return LoadAt<std::uint32_t>(p_ + PosOffset); }
  std::uint32_t Ksize() const { return LoadAt<std::uint32_t>(p_ + KsizeOffset); }
  std::uint32_t Vsize() const { return LoadAt<std::uint32_t>(p_ + VsizeOffset); }
  void SetFlags(std::uint32_t v) { StoreAt(p_ + FlagsOffset, v); }
  void SetPos(std::uint32_t v) { StoreAt(p_ + PosOffset, v); }
  void SetKsize(std::uint32_t v) { StoreAt(p_ + KsizeOffset, v); }
  void SetVsize(std::uint32_t v) { StoreAt(p_ + VsizeOffset, v); }

  // True when the value is a bucket (a bit test of BucketLeafFlag).
  bool IsBucketEntry() const { return (Flags() & BucketLeafFlag) != 0; }

  // View of the key bytes (ksize bytes at this header + pos).
  std::string_view Key() const { return {p_ + Pos(), Ksize()}; }
  // View of the value bytes (vsize bytes right after the key).
  std::string_view Value() const {
    const std::uint32_t pos = Pos();
    const std::uint32_t ksize = Ksize();
    return {p_ + static_cast<std::size_t>(pos) + ksize, Vsize()};
  }

  // First byte of the element header.
  char* Data() const { return p_; }

 private:
  char* p_;
};

// A random-access range of element views over consecutive 16-byte headers.
template <typename Elem>
class ElementRange {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Elem;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Elem;

    iterator() = default;
    explicit iterator(char* p) : p_(p) {}
    Elem operator*() const { return Elem(p_); }
    Elem operator[](difference_type n) const { return Elem(p_ + n * 16); }
    iterator& operator++() {
      p_ += 16;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      p_ += 16;
      return t;
    }
    iterator& operator--() {
      p_ -= 16;
      return *this;
    }
    iterator operator--(int) {
      iterator t = *this;
      p_ -= 16;
      return t;
    }
    iterator& operator+=(difference_type n) {
      p_ += n * 16;
      return *this;
    }
    iterator& operator-=(difference_type n) {
      p_ -= n * 16;
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(iterator a, iterator b) { return (a.p_ - b.p_) / 16; }
    friend auto operator<=>(iterator a, iterator b) = default;

   private:
    char* p_ = nullptr;
  };

  ElementRange() = default;
  ElementRange(char* first, std::size_t n) : first_(first), n_(n) {}

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Elem operator[](std::size_t i) const { return Elem(first_ + i * 16); }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + n_ * 16); }

 private:
  char* first_ = nullptr;
  std::size_t n_ = 0;
};

// A read-only view of page ids stored in page memory (the ids of a free-list
// page). Loads each id through memcpy; CopyTo copies them all at once.
class PgidsView {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Pgid;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Pgid;

    iterator() = default;
    explicit iterator(const char* p) : p_(p) {}
    Pgid operator*() const { return LoadAt<Pgid>(p_); }
    Pgid operator[](difference_type n) const { return LoadAt<Pgid>(p_ + n * 8); }
    iterator& operator++() {
      p_ += 8;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      p_ += 8;
      return t;
    }
    iterator& operator--() {
      p_ -= 8;
      return *this;
    }
    iterator operator--(int) {
      iterator t = *this;
      p_ -= 8;
      return t;
    }
    iterator& operator+=(difference_type n) {
      p_ += n * 8;
      return *this;
    }
    iterator& operator-=(difference_type n) {
      p_ -= n * 8;
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(iterator a, iterator b) { return (a.p_ - b.p_) / 8; }
    friend auto operator<=>(iterator a, iterator b) = default;

   private:
    const char* p_ = nullptr;
  };

  PgidsView() = default;
  PgidsView(const char* first, std::size_t n) : first_(first), n_(n) {}

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Pgid operator[](std::size_t i) const { return LoadAt<Pgid>(first_ + i * 8); }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + n_ * 8); }
  // Copies the ids to dst[0, size()).
  void CopyTo(Pgid* dst) const {
    if (n_ != 0) std::memcpy(dst, first_, n_ * 8);
  }
  // An owned copy of the ids.
  Pgids ToPgids() const {
    Pgids out(n_);
    CopyTo(out.data());
    return out;
  }
  // First byte of the ids.
  const char* Data() const { return first_; }

 private:
  const char* first_ = nullptr;
  std::size_t n_ = 0;
};

// A view of one page: a pointer to its first byte. The default-constructed
// Page refers to no page (operator bool is false).
class Page {
 public:
  static constexpr std::size_t IdOffset = 0;
  static constexpr std::size_t FlagsOffset = 8;
  static constexpr std::size_t CountOffset = 10;
  static constexpr std::size_t OverflowOffset = 12;

  Page() = default;
  explicit Page(char* p) : p_(p) {}

  // The page's first byte.
  char* Data() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(Page a, Page b) { return a.p_ == b.p_; }

  common::Pgid Id() const { return LoadAt<common::Pgid>(p_ + IdOffset); }
  void SetId(common::Pgid id) { StoreAt(p_ + IdOffset, id); }
  std::uint16_t Flags() const { return LoadAt<std::uint16_t>(p_ + FlagsOffset); }
  void SetFlags(std::uint16_t f) { StoreAt(p_ + FlagsOffset, f); }
  std::uint16_t Count() const { return LoadAt<std::uint16_t>(p_ + CountOffset); }
  void SetCount(std::uint16_t c) { StoreAt(p_ + CountOffset, c); }
  std::uint32_t Overflow() const { return LoadAt<std::uint32_t>(p_ + OverflowOffset); }
  void SetOverflow(std::uint32_t o) { StoreAt(p_ + OverflowOffset, o); }

  // Kind tests compare the whole flags field with one value.
  bool IsBranchPage() const { return Flags() == BranchPageFlag; }
  bool IsLeafPage() const { return Flags() == LeafPageFlag; }
  bool IsMetaPage() const { return Flags() == MetaPageFlag; }
  bool IsFreelistPage() const { return Flags() == FreelistPageFlag; }
  bool IsValidPage() const {
    const std::uint16_t f = Flags();
    return f == BranchPageFlag || f == LeafPageFlag || f == MetaPageFlag || f == FreelistPageFlag;
  }

  // "branch", "leaf", "meta", "freelist", or "unknown<%02x>" with the flags.
  std::string Typ() const;
  // "ID: %d, Type: %s, count: %d, overflow: %d".
  std::string String() const;

  // Checks that the page identifies itself as `id` and has a valid kind;
  // otherwise raises FatalError ("assertion failed: Page expected to be: ...",
  // "assertion failed: page %v: has unexpected type/flags: %x").
  void FastCheck(common::Pgid id) const {
    if (Id() != id || !IsValidPage()) [[unlikely]] {
      FastCheckFailed(id);
    }
  }

  // The meta record at page offset 16 (meta.h), in place.
  common::Meta* Meta() const { return reinterpret_cast<common::Meta*>(p_ + PageHeaderSize); }

  static constexpr std::size_t PageElementSize() { return 16; }

  // Header of element i (no bounds check against count).
  branchPageElement BranchPageElement(std::uint16_t i) const {
    return branchPageElement(p_ + PageHeaderSize + std::size_t{i} * BranchPageElementSize);
  }
  leafPageElement LeafPageElement(std::uint16_t i) const {
    return leafPageElement(p_ + PageHeaderSize + std::size_t{i} * LeafPageElementSize);
  }
  // All `count` element headers; empty when count is 0.
  ElementRange<branchPageElement> BranchPageElements() const {
    return {p_ + PageHeaderSize, Count()};
  }
  ElementRange<leafPageElement> LeafPageElements() const { return {p_ + PageHeaderSize, Count()}; }

  // ---- Bounds of what the page's bytes announce ------------------------------
  // Page bytes come from the file and are never trusted. `extent` is the number
  // of bytes the page spans: (overflow + 1) x page size for a page of the file
  // or a page buffer, the image's length for an inline bucket's page. Each
  // check raises FatalError naming the page (its Id()) when what the header or
  // an element announces lies beyond the extent; none reads past it.

  // Branch and leaf pages: the `count` element headers lie within the extent.
  // Free-list pages: the id count and the ids do. Other kinds pass.
  void CheckExtent(std::size_t extent) const {
    const std::uint16_t f = Flags();
    if (f == BranchPageFlag || f == LeafPageFlag) {
      if (PageHeaderSize + std::size_t{Count()} * BranchPageElementSize > extent) [[unlikely]] {
        panicCount(extent);
      }
    } else if (f == FreelistPageFlag) {
      checkFreelistExtent(extent);
    }
  }
  // Branch element i (below count): its key lies within the extent.
  void CheckBranchElement(std::uint16_t i, std::size_t extent) const {
    const branchPageElement e = BranchPageElement(i);
    const std::size_t end =
        PageHeaderSize + std::size_t{i} * BranchPageElementSize + std::size_t{e.Pos()} + e.Ksize();
    if (end > extent) [[unlikely]] {
      panicElement(i, e.Pos(), e.Ksize(), 0, extent);
    }
  }
  // Leaf element i (below count): its key and value lie within the extent.
  void CheckLeafElement(std::uint16_t i, std::size_t extent) const {
    const leafPageElement e = LeafPageElement(i);
    const std::size_t end = PageHeaderSize + std::size_t{i} * LeafPageElementSize +
                            std::size_t{e.Pos()} + e.Ksize() + e.Vsize();
    if (end > extent) [[unlikely]] {
      panicElement(i, e.Pos(), e.Ksize(), e.Vsize(), extent);
    }
  }

  // ---- Search within a branch or leaf page -----------------------------------

  // The lower bound of `key` among the page's Count() elements (branch
  // elements when Leaf is false, leaf elements otherwise): the first position
  // whose key is not less than `key`, or Count(). *exact is set when a probed
  // key equalled `key` (the bound's key then equals it). Positions are probed
  // in bisection order; each probed element is checked against `extent` as
  // CheckBranchElement / CheckLeafElement do, with the same fatal errors.
  // REQUIRES: CheckExtent(extent) passed (the element headers lie within it).
  //
  // The probes of one bisection go to scattered cache lines, header and key
  // apart; so that their misses overlap instead of following one another,
  // loads are started ahead of the probes. On a leaf of at most
  // kPrefetchAllKeys elements (a leaf's keys sit between values, mostly one to
  // a line) the key of every element is prefetched before the first probe, so
  // that the whole bisection waits for one round of misses. Otherwise the
  // headers of the probes a few steps ahead and the keys of both possible next
  // probes are prefetched. Prefetches never fault and change no result.
  static constexpr std::size_t kPrefetchAllKeys = 64;

  template <bool Leaf>
  std::size_t LowerBound(std::string_view key, std::size_t extent, bool* exact) const {
    constexpr std::size_t posOff = Leaf ? leafPageElement::PosOffset : branchPageElement::PosOffset;
    constexpr std::size_t ksizeOff =
        Leaf ? leafPageElement::KsizeOffset : branchPageElement::KsizeOffset;
    const char* const hdr = p_ + PageHeaderSize;
    // Element headers are 16 bytes: four to a cache line.
    auto header = [hdr](std::size_t i) { return hdr + i * 16; };
    // Prefetches the key of element i from its header (a hint only: a damaged
    // pos may point anywhere, and a prefetch of any address is harmless).
    auto prefetchKey = [&](std::size_t i) {
      const char* h = header(i);
      __builtin_prefetch(h + LoadAt<std::uint32_t>(h + posOff));
    };
    // Prefetches the headers of the probes two steps below [lo, hi) (their
    // positions to within one element, which is near enough for a hint).
    auto prefetchHeaders = [&](std::size_t lo, std::size_t w) {
      const std::size_t q = w >> 3;
      __builtin_prefetch(header(lo + q));
      __builtin_prefetch(header(lo + 3 * q));
      __builtin_prefetch(header(lo + 5 * q));
      __builtin_prefetch(header(lo + 7 * q));
    };

    std::size_t lo = 0;
    std::size_t hi = Count();
    bool eq = false;
    const bool allKeys = Leaf && hi <= kPrefetchAllKeys;
    if (allKeys) {
      // The headers lie within the extent (REQUIRES); a damaged pos only
      // misdirects a hint. Keys sharing a line are fetched once.
      std::uintptr_t prev = 0;
      for (std::size_t i = 0; i < hi; ++i) {
        const char* h = header(i);
        const char* k = h + LoadAt<std::uint32_t>(h + posOff);
        const std::uintptr_t line = reinterpret_cast<std::uintptr_t>(k) >> 6;
        if (line != prev) __builtin_prefetch(k);
        prev = line;
      }
    } else if (hi <= 32) {
      // All headers: at most eight lines.
      for (std::size_t i = 0; i < hi; i += 4) __builtin_prefetch(header(i));
    } else {
      __builtin_prefetch(header(hi / 2));
      __builtin_prefetch(header(hi / 4));
      __builtin_prefetch(header(hi * 3 / 4));
      prefetchHeaders(0, hi);
    }
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      const char* h = header(mid);
      if (!allKeys) {
        // The keys of both possible next probes, and the headers after them.
        if (lo < mid) prefetchKey((lo + mid) / 2);
        if (mid + 1 < hi) prefetchKey((mid + 1 + hi) / 2);
        if (hi - lo > 32) prefetchHeaders(lo, hi - lo);
      }

      const std::uint32_t pos = LoadAt<std::uint32_t>(h + posOff);
      const std::uint32_t ksize = LoadAt<std::uint32_t>(h + ksizeOff);
      std::size_t end = PageHeaderSize + mid * 16 + std::size_t{pos} + ksize;
      if constexpr (Leaf) end += LoadAt<std::uint32_t>(h + leafPageElement::VsizeOffset);
      if (end > extent) [[unlikely]] {
        if constexpr (Leaf) {
          CheckLeafElement(static_cast<std::uint16_t>(mid), extent);
        } else {
          CheckBranchElement(static_cast<std::uint16_t>(mid), extent);
        }
      }
      const int c = CompareKeys(std::string_view(h + pos, ksize), key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        if (c == 0) eq = true;
        hi = mid;
      }
    }
    *exact = eq;
    return lo;
  }

  // Free-list page: (start slot, number of ids N). The start slot counts 8-byte
  // slots after the page header: 0 in the plain form, 1 in the sentinel form.
  // Raises FatalError on a page that is not a free-list page, and when a
  // sentinel count does not fit a signed 64-bit number.
  std::pair<std::size_t, std::size_t> FreelistPageCount() const;
  // Free-list page: view of its N ids in page memory, not a copy. Raises
  // FatalError on a page that is not a free-list page.
  PgidsView FreelistPageIds() const;

 private:
  // Raises the FatalError FastCheck describes for this page and `id`.
  [[noreturn]] void FastCheckFailed(common::Pgid id) const;

  [[noreturn]] void panicCount(std::size_t extent) const;
  [[noreturn]] void panicElement(std::uint16_t i, std::uint32_t pos, std::uint32_t ksize,
                                 std::uint32_t vsize, std::size_t extent) const;
  void checkFreelistExtent(std::size_t extent) const;

  char* p_ = nullptr;
};

// A list of page views; sorted by page id before dirty pages are written.
using Pages = std::vector<Page>;

static_assert(Page::IdOffset == 0 && Page::FlagsOffset == 8 && Page::CountOffset == 10 &&
              Page::OverflowOffset == 12);
static_assert(branchPageElement::PosOffset == 0 && branchPageElement::KsizeOffset == 4 &&
              branchPageElement::PgidOffset == 8);
static_assert(leafPageElement::FlagsOffset == 0 && leafPageElement::PosOffset == 4 &&
              leafPageElement::KsizeOffset == 8 && leafPageElement::VsizeOffset == 12);
static_assert(PageHeaderSize == Page::OverflowOffset + sizeof(std::uint32_t));
static_assert(BranchPageElementSize == branchPageElement::PgidOffset + sizeof(Pgid));
static_assert(LeafPageElementSize == leafPageElement::VsizeOffset + sizeof(std::uint32_t));
static_assert(pgidSize == sizeof(Pgid));

// Merges two ascending lists into a new ascending list, keeping duplicates.
// Returns b when a is empty, a when b is empty.
Pgids Merge(const Pgids& a, const Pgids& b);

// Merges ascending a and b into dst[0, a.size() + b.size()), keeping
// duplicates (of equal ids those of the current lead run come first). Moves
// whole runs found by binary search. Raises FatalError "mergepgids bad len %d <
// %d + %d" when dst is too short. dst must not overlap a or b.
void Mergepgids(std::span<Pgid> dst, std::span<const Pgid> a, std::span<const Pgid> b);

}  // namespace tembra::common
