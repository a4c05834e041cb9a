// The bucket header stored at the start of every bucket value and in the meta
// record.
#pragma once

#include <cstdint>
#include <string>

#include "tembra/internal/common/page.h"

namespace tembra::common {

// Bucket header, 16 bytes in the file:
//   offset 0  8 bytes  root      page id of the bucket's root page; 0 = inline
//   offset 8  8 bytes  sequence  the bucket's sequence counter
// An InBucket is a small value; Read and Write move it to and from bytes.
class InBucket {
 public:
  static constexpr std::size_t RootOffset = 0;
  static constexpr std::size_t SequenceOffset = 8;

  constexpr InBucket() = default;
  constexpr InBucket(Pgid root, std::uint64_t sequence) : root_(root), sequence_(sequence) {}

  Pgid RootPage() const { return root_; }
  void SetRootPage(Pgid id) { root_ = id; }
  std::uint64_t InSequence() const { return sequence_; }
  void SetInSequence(std::uint64_t v) { sequence_ = v; }
  void IncSequence() { ++sequence_; }

  // True for an inline bucket (root page id 0).
  bool IsInline() const { return root_ == 0; }

  // "<pgid=%d,seq=%d>".
  std::string String() const;

  // Reads the header from its 16 bytes at p (any alignment).
  static InBucket Read(const char* p) {
    return InBucket(LoadAt<Pgid>(p + RootOffset), LoadAt<std::uint64_t>(p + SequenceOffset));
  }
  // Stores the header into the 16 bytes at p (any alignment).
  void Write(char* p) const {
    StoreAt(p + RootOffset, root_);
    StoreAt(p + SequenceOffset, sequence_);
  }

  friend bool operator==(const InBucket&, const InBucket&) = default;

 private:
  Pgid root_ = 0;
  std::uint64_t sequence_ = 0;
};

static_assert(InBucket::RootOffset == 0 && InBucket::SequenceOffset == 8);
static_assert(BucketHeaderSize == InBucket::SequenceOffset + sizeof(std::uint64_t));
static_assert(sizeof(InBucket) == BucketHeaderSize);

}  // namespace tembra::common
