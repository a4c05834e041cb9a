// The in-memory form of one branch or leaf element, and the conversion between
// a page and a list of them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tembra/internal/common/page.h"

namespace tembra::common {

// The first eight bytes of `key` as a big-endian number, zero bytes standing
// in for the missing ones of a shorter key. Of two keys whose prefixes differ,
// the one with the smaller prefix sorts first (CompareKeys); equal prefixes
// leave the order to the bytes that follow.
inline std::uint64_t KeyPrefix(std::string_view key) {
  std::uint64_t p = 0;
  if (key.size() >= 8) {
    std::memcpy(&p, key.data(), 8);
  } else if (!key.empty()) {
    std::memcpy(&p, key.data(), key.size());
  }
  if constexpr (std::endian::native == std::endian::little) p = std::byteswap(p);
  return p;
}

// One element of a node. On a leaf: Flags (BucketLeafFlag or 0), Key, Value;
// on a branch: Pgid (the child) and Key. Key and Value are views; the bytes
// belong to the mapping, a page buffer or the write transaction's arena and
// must outlive the Inode. The element keeps its key's prefix (KeyPrefix), so
// that searches compare most keys without loading their bytes; each view is
// at most 2^32 - 1 bytes long (longer ones are fatal), as a page element's
// sizes are.
class Inode {
 public:
  Inode() = default;
  Inode(std::uint32_t flags, common::Pgid pgid, std::string_view key, std::string_view value)
      : Flags(flags), Pgid(pgid) {
    SetKey(key);
    SetValue(value);
  }

  std::string_view Key() const { return {key_, ksize_}; }
  std::string_view Value() const {
    return vsize_ == 0 ? std::string_view() : std::string_view(value_, vsize_);
  }
  std::uint64_t Prefix() const { return prefix_; }
  void SetKey(std::string_view key) {
    CheckSize(key.size());
    key_ = key.data();
    ksize_ = static_cast<std::uint32_t>(key.size());
    prefix_ = KeyPrefix(key);
  }
  void SetValue(std::string_view value) {
    CheckSize(value.size());
    value_ = value.empty() ? nullptr : value.data();
    vsize_ = static_cast<std::uint32_t>(value.size());
  }
  // A branch element's materialised child as a descent last met it: a hint,
  // to be checked before use, as the node may since have left this element.
  // It takes the place of the value, which a branch element does not have;
  // SetValue forgets it.
  void* Child() const { return vsize_ == 0 ? const_cast<char*>(value_) : nullptr; }
  void SetChild(void* child) {
    value_ = static_cast<const char*>(child);
    vsize_ = 0;
  }

  // <0, 0 or >0 as CompareKeys(Key(), key), where `prefix` is KeyPrefix(key).
  int CompareKey(std::string_view key, std::uint64_t prefix) const {
    if (prefix_ != prefix) return prefix_ < prefix ? -1 : 1;
    return CompareKeys(Key(), key);
  }
  bool KeyIs(std::string_view key, std::uint64_t prefix) const {
    return prefix_ == prefix && Key() == key;
  }

 private:
  static void CheckSize(std::size_t n);

  std::uint64_t prefix_ = 0;
  const char* key_ = nullptr;
  std::uint32_t ksize_ = 0;

 public:
  std::uint32_t Flags = 0;

 private:
  const char* value_ = nullptr;
  std::uint32_t vsize_ = 0;

 public:
  common::Pgid Pgid = 0;
};

using Inodes = std::vector<Inode>;

// Reads the `count` elements of a branch or leaf page (leaf when flags is
// exactly LeafPageFlag, branch otherwise). Keys and values are views into the
// page memory. Raises FatalError "assertion failed: read: zero-length inode
// key" on an empty key. A page read from the file passes the `extent` it spans
// (Page::CheckExtent): elements announced beyond it raise FatalError "page N:
// ..." before any of their bytes is viewed.
Inodes ReadInodeFromPage(Page page, std::size_t extent = SIZE_MAX);

// Writes `inodes` into `page` as its elements and data area. REQUIRES: the
// page's flags (leaf or branch) and count (inodes.size()) are set, the buffer
// is zeroed and holds at least 16 + 16 * n + the total key and value length.
// Returns the bytes used from the start of the page. Raises FatalError
// ("assertion failed: write: zero-length inode key", "assertion failed: write:
// circular dependency occurred" for a branch child equal to the page's id).
std::uint32_t WriteInodeToPage(const Inodes& inodes, Page page);

}  // namespace tembra::common
