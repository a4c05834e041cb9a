// Conversion between branch or leaf pages and lists of Inode records.
#include "tembra/internal/common/inode.h"

#include <cstring>

#include "tembra/internal/common/verify.h"

namespace tembra::common {

// Turns page elements into Inode views and lays Inode lists out as page bytes. Reading checks the
// element table, then each element, against the extent before viewing its key or value. Writing
// takes the element kind and the page's own id from the page header, so both must be set
// beforehand; it packs keys and values behind the table in list order. Sizes and positions must
// fit the 32 bits an element stores.
void Inode::CheckSize(std::size_t n) {
  if (n > 0xFFFFFFFF) {
    Panicf("element of {} bytes: a key or value spans at most {} bytes", n, 0xFFFFFFFFu);
  }
}

void Inode::branchWithLeafFields(common::Pgid pgid) {
  Panicf("assertion failed: branch element of child page {} given flags or a value", pgid);
}

Inodes ReadInodeFromPage(Page page, std::size_t extent) {
  const std::uint16_t count = page.Count();
  const bool leaf = page.IsLeafPage();
  // Runs before the list is allocated or an element is touched. Three elements need 16 + 3 * 16 =
  // 64 bytes, so an extent of 63 raises; the default extent accepts any count.
  if (PageHeaderSize + std::size_t{count} * Page::PageElementSize() > extent) {
    Panicf("page {}: {} elements do not fit in its {} bytes", page.Id(), count, extent);
  }
  Inodes inodes(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    Inode& in = inodes[i];
    if (leaf) {
      page.CheckLeafElement(i, extent);
      const leafPageElement e = page.LeafPageElement(i);
      in.SetFlags(e.Flags());
      in.SetKey(e.Key());
      in.SetValue(e.Value());
    } else {
      page.CheckBranchElement(i, extent);
      const branchPageElement e = page.BranchPageElement(i);
      in.SetPgid(e.Pgid());
      in.SetKey(e.Key());
    }
    Assert(!in.Key().empty(), "read: zero-length inode key");
  }
  return inodes;
}

std::uint32_t WriteInodeToPage(const Inodes& inodes, Page page) {
  const std::size_t n = inodes.size();
  std::size_t off = PageHeaderSize + Page::PageElementSize() * n;
  const bool leaf = page.IsLeafPage();
  const Pgid own = page.Id();
  char* base = page.Data();
  for (std::size_t i = 0; i < n; ++i) {
    const Inode& in = inodes[i];
    const std::string_view key = in.Key();
    const std::string_view value = in.Value();
    Assert(!key.empty(), "write: zero-length inode key");
    const std::size_t sz = key.size() + value.size();
    const std::size_t elem = PageHeaderSize + Page::PageElementSize() * i;
    // The split keeps every page within 32-bit positions; a wrapped one would
    // point at another element's bytes.
    Assert(off + sz - elem <= 0xFFFFFFFF, "write: element {} of page {} ends past {} bytes", i,
           own, 0xFFFFFFFFu);
    // Counted from the element's own start, not the page's: with three elements and 4 data bytes
    // in the first, element 1 starts at 32 and its data at 68, giving 36.
    const auto pos = static_cast<std::uint32_t>(off - elem);
    if (leaf) {
      leafPageElement e(base + elem);
      e.SetPos(pos);
      e.SetFlags(in.Flags());
      e.SetKsize(static_cast<std::uint32_t>(key.size()));
      e.SetVsize(static_cast<std::uint32_t>(value.size()));
    } else {
      branchPageElement e(base + elem);
      e.SetPos(pos);
      e.SetKsize(static_cast<std::uint32_t>(key.size()));
      e.SetPgid(in.Pgid());
      Assert(in.Pgid() != own, "write: circular dependency occurred");
    }
    std::memcpy(base + off, key.data(), key.size());
    // An empty value has a null data pointer, which memcpy must not be given even for zero bytes.
    if (!value.empty()) std::memcpy(base + off + key.size(), value.data(), value.size());
    off += sz;
  }
  return static_cast<std::uint32_t>(off);
}

}  // namespace tembra::common
