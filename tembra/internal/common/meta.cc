// The meta record's checksum, validation and write into a page buffer.
#include "tembra/internal/common/meta.h"

#include "tembra/internal/common/verify.h"

namespace tembra::common {

namespace {

// Computes the meta record's checksum, compares it when a record is validated, and renews it when
// one is written. Write stamps the sum just before copying, so the page receives the record with a
// matching checksum.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t Fnv1a64(const char* p, std::size_t n) {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

std::uint64_t Meta::Sum64() const { return Fnv1a64(b_, ChecksumOffset); }

errors::Error Meta::Validate() const {
  if (Magic() != common::Magic) return errors::ErrInvalid;
  if (Version() != common::Version) return errors::ErrVersionMismatch;
  if (Checksum() != Sum64()) return errors::ErrChecksum;
  // A root or free-list page that no commit can have written: a meta page
  // only damage (with a checksum to match) can hold, so the other one is tried.
  const common::Pgid hwm = Pgid();
  const common::Pgid root = RootBucket().RootPage();
  const common::Pgid freelist = Freelist();
  if (root < 2 || root >= hwm || root == freelist) return errors::ErrInvalid;
  if (freelist != PgidNoFreelist && (freelist < 2 || freelist >= hwm)) return errors::ErrInvalid;
  return {};
}

void Meta::Write(Page page) {
  const common::Pgid root = RootBucket().RootPage();
  const common::Pgid hwm = Pgid();
  // The mark is the first id past the used pages, so equality is refused too: with a mark of 4,
  // root 3 passes and 4 raises.
  if (root >= hwm) Panicf("root bucket pgid ({}) above high water mark ({})", root, hwm);
  const common::Pgid freelist = Freelist();
  if (freelist >= hwm && freelist != PgidNoFreelist) {
    Panicf("freelist pgid ({}) above high water mark ({})", freelist, hwm);
  }
  // Consecutive transactions alternate between the meta pages: txid 6 gives page 0, 7 gives page
  // 1.
  page.SetId(Txid() & 1);
  page.SetFlags(MetaPageFlag);
  SetChecksum(Sum64());
  std::memcpy(page.Data() + PageHeaderSize, b_, Size);
}

}  // namespace tembra::common
