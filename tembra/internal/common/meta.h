// The meta record: the format's identity, the page size, the root bucket, the
// free-list page, the high-water mark and the writing transaction, with its
// checksum.
//
// Meta layout (64 bytes, at page offset 16 of meta pages 0 and 1):
//   offset 0   4  magic     0xED0CDAED
//   offset 4   4  version   2
//   offset 8   4  pageSize  the file's page size
//   offset 12  4  flags     always 0; covered by the checksum
//   offset 16  16 root      the root bucket's header (InBucket)
//   offset 32  8  freelist  free-list page id, or PgidNoFreelist
//   offset 40  8  pgid      high-water mark: first page id past the used pages
//   offset 48  8  txid      the transaction that wrote this meta
//   offset 56  8  checksum  FNV-1a 64 of bytes 0 to 55
//
// Meta is a 64-byte value with no alignment requirement: a transaction keeps
// its own copy, and Page::Meta() views the record in place in page memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tembra/errors/errors.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/page.h"

namespace tembra::common {

inline constexpr std::uint32_t Magic = 0xED0CDAED;
inline constexpr std::uint32_t Version = 2;

class Meta {
 public:
  static constexpr std::size_t MagicOffset = 0;
  static constexpr std::size_t VersionOffset = 4;
  static constexpr std::size_t PageSizeOffset = 8;
  static constexpr std::size_t FlagsOffset = 12;
  static constexpr std::size_t RootOffset = 16;
  static constexpr std::size_t FreelistOffset = 32;
  static constexpr std::size_t PgidOffset = 40;
  static constexpr std::size_t TxidOffset = 48;
  static constexpr std::size_t ChecksumOffset = 56;
  static constexpr std::size_t Size = 64;

  // All fields zero.
  Meta() = default;

  std::uint32_t Magic() const { return LoadAt<std::uint32_t>(b_ + MagicOffset); }
  void SetMagic(std::uint32_t v) { StoreAt(b_ + MagicOffset, v); }
  std::uint32_t Version() const { return LoadAt<std::uint32_t>(b_ + VersionOffset); }
  void SetVersion(std::uint32_t v) { StoreAt(b_ + VersionOffset, v); }
  std::uint32_t PageSize() const { return LoadAt<std::uint32_t>(b_ + PageSizeOffset); }
  void SetPageSize(std::uint32_t v) { StoreAt(b_ + PageSizeOffset, v); }
  std::uint32_t Flags() const { return LoadAt<std::uint32_t>(b_ + FlagsOffset); }
  void SetFlags(std::uint32_t v) { StoreAt(b_ + FlagsOffset, v); }
  // A copy of the root bucket's header.
  InBucket RootBucket() const { return InBucket::Read(b_ + RootOffset); }
  void SetRootBucket(const InBucket& b) { b.Write(b_ + RootOffset); }
  common::Pgid Freelist() const { return LoadAt<common::Pgid>(b_ + FreelistOffset); }
  void SetFreelist(common::Pgid v) { StoreAt(b_ + FreelistOffset, v); }
  // Whether a free-list page is stored (freelist != PgidNoFreelist).
  bool IsFreelistPersisted() const { return Freelist() != PgidNoFreelist; }
  common::Pgid Pgid() const { return LoadAt<common::Pgid>(b_ + PgidOffset); }
  void SetPgid(common::Pgid v) { StoreAt(b_ + PgidOffset, v); }
  common::Txid Txid() const { return LoadAt<common::Txid>(b_ + TxidOffset); }
  void SetTxid(common::Txid v) { StoreAt(b_ + TxidOffset, v); }
  void IncTxid() { SetTxid(Txid() + 1); }
  void DecTxid() { SetTxid(Txid() - 1); }
  std::uint64_t Checksum() const { return LoadAt<std::uint64_t>(b_ + ChecksumOffset); }
  void SetChecksum(std::uint64_t v) { StoreAt(b_ + ChecksumOffset, v); }

  // FNV-1a 64 of bytes 0 to 55 (everything but the checksum).
  std::uint64_t Sum64() const;

  // Checks magic, then version, then checksum, then the page ids; the first
  // failure decides: ErrInvalid, ErrVersionMismatch, ErrChecksum, and
  // ErrInvalid again for a root page that is not in [2, high-water mark) or
  // is the free-list page, or a free-list page (unless PgidNoFreelist) not in
  // [2, high-water mark). Empty when valid.
  errors::Error Validate() const;

  // Writes this record into a zeroed page buffer: page id = txid & 1, flags =
  // MetaPageFlag (replacing what was there), this record's checksum = Sum64(),
  // then the 64 bytes at page offset 16. count and overflow are not touched.
  // Raises FatalError "root bucket pgid (%d) above high water mark (%d)" or
  // "freelist pgid (%d) above high water mark (%d)" (checked in that order).
  void Write(Page page);

  // Copies all 64 bytes into *dest.
  void Copy(common::Meta* dest) const { std::memcpy(dest->b_, b_, Size); }

  // The record's 64 bytes.
  const char* Data() const { return b_; }
  char* Data() { return b_; }

 private:
  char b_[Size] = {};
};

static_assert(sizeof(Meta) == Meta::Size && alignof(Meta) == 1);
static_assert(std::is_trivially_copyable_v<Meta> && std::is_standard_layout_v<Meta>);
static_assert(Meta::VersionOffset == Meta::MagicOffset + 4 &&
              Meta::PageSizeOffset == Meta::VersionOffset + 4 &&
              Meta::FlagsOffset == Meta::PageSizeOffset + 4 &&
              Meta::RootOffset == Meta::FlagsOffset + 4 &&
              Meta::FreelistOffset == Meta::RootOffset + BucketHeaderSize &&
              Meta::PgidOffset == Meta::FreelistOffset + 8 &&
              Meta::TxidOffset == Meta::PgidOffset + 8 &&
              Meta::ChecksumOffset == Meta::TxidOffset + 8 &&
              Meta::Size == Meta::ChecksumOffset + 8);

}  // namespace tembra::common
