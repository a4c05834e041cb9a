// The in-memory form of one branch or leaf element, and the conversion between
// a page and a list of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tembra/internal/common/page.h"

namespace tembra::common {

// One element of a node. On a leaf: Flags (BucketLeafFlag or 0), Key, Value;
// on a branch: Pgid (the child) and Key. Key and Value are views; the bytes
// belong to the mapping, a page buffer or the write transaction's arena and
// must outlive the Inode.
struct Inode {
  std::uint32_t Flags = 0;
  common::Pgid Pgid = 0;
  std::string_view Key;
  std::string_view Value;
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
