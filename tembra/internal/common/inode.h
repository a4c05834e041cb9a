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

// One element of a node: a leaf element (Flags, BucketLeafFlag or 0; Key;
// Value) or a branch element (Pgid, the child; Key). Key and Value are views;
// the bytes belong to the mapping, a page buffer or the write transaction's
// arena and must outlive the Inode. The element keeps its key's prefix
// (KeyPrefix), so that searches compare most keys without loading their
// bytes; each view is at most 2^32 - 1 bytes long (longer ones are fatal), as
// a page element's sizes are.
//
// The two kinds share their storage (40 bytes an element, as a large load
// holds one per key): a branch element reads as Flags 0 and an empty Value,
// a leaf element as Pgid 0 and no Child. SetPgid makes a branch element of
// it; SetFlags and SetValue make a leaf element (whatever the other kind held
// is gone).
class Inode {
 public:
  Inode() = default;
  // A branch element when `pgid` is not 0, a leaf element otherwise. Fatal: a
  // branch element given flags or a value (it could not keep them).
  Inode(std::uint32_t flags, common::Pgid pgid, std::string_view key, std::string_view value) {
    SetKey(key);
    if (pgid != 0) {
      if (flags != 0 || !value.empty()) branchWithLeafFields(pgid);
      branch_ = true;
      u_.branch = {pgid, nullptr};
    } else {
      CheckSize(value.size());
      u_.leaf = {value.empty() ? nullptr : value.data(), static_cast<std::uint32_t>(value.size()),
                 flags};
    }
  }

  std::string_view Key() const { return {key_, ksize_}; }
  std::uint64_t Prefix() const { return prefix_; }
  void SetKey(std::string_view key) {
    CheckSize(key.size());
    key_ = key.data();
    ksize_ = static_cast<std::uint32_t>(key.size());
    prefix_ = KeyPrefix(key);
  }

  bool IsBranch() const { return branch_; }

  // Leaf elements.
  std::uint32_t Flags() const { return branch_ ? 0 : u_.leaf.flags; }
  // Empty values view no bytes (data() is null).
  std::string_view Value() const {
    return branch_ ? std::string_view() : std::string_view(u_.leaf.value, u_.leaf.vsize);
  }
  std::size_t ValueSize() const { return branch_ ? 0 : u_.leaf.vsize; }
  void SetFlags(std::uint32_t flags) {
    becomeLeaf();
    u_.leaf.flags = flags;
  }
  void SetValue(std::string_view value) {
    CheckSize(value.size());
    becomeLeaf();
    u_.leaf.value = value.empty() ? nullptr : value.data();
    u_.leaf.vsize = static_cast<std::uint32_t>(value.size());
  }

  // Branch elements.
  common::Pgid Pgid() const { return branch_ ? u_.branch.pgid : 0; }
  // Also forgets the child hint.
  void SetPgid(common::Pgid pgid) {
    branch_ = true;
    u_.branch.pgid = pgid;
    u_.branch.child = nullptr;
  }
  // A branch element's materialised child as a descent last met it: a hint,
  // to be checked before use, as the node may since have left this element.
  void* Child() const { return branch_ ? u_.branch.child : nullptr; }
  // REQUIRES: a branch element.
  void SetChild(void* child) { u_.branch.child = child; }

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
  [[noreturn]] static void branchWithLeafFields(common::Pgid pgid);
  void becomeLeaf() {
    if (!branch_) return;
    branch_ = false;
    u_.leaf = {};
  }

  struct LeafPart {
    const char* value = nullptr;
    std::uint32_t vsize = 0;
    std::uint32_t flags = 0;
  };
  struct BranchPart {
    common::Pgid pgid;
    void* child;
  };

  std::uint64_t prefix_ = 0;
  const char* key_ = nullptr;
  std::uint32_t ksize_ = 0;
  bool branch_ = false;
  union {
    LeafPart leaf;
    BranchPart branch;
  } u_{};
};

static_assert(sizeof(Inode) == 40, "an element of a node takes 40 bytes");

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
