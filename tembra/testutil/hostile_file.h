// Database files written page by page, for tests of what a hostile writer
// can link together: pages that no commit of the engine would write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tembra/internal/common/inode.h"
#include "tembra/internal/common/page.h"

namespace tembra::testutil {

// A file of 4096-byte pages: two meta pages (txid 0 and 1) naming the root
// bucket's page, an empty free-list page 2 (or none), and the pages given.
class PageFileBuilder {
 public:
  static constexpr int kPageSize = 4096;

  // Leaf page `id` with `kvs`, a nested-bucket element where `bucket` says so.
  void Leaf(common::Pgid id, const std::vector<std::pair<std::string, std::string>>& kvs,
            const std::vector<bool>& bucket = {});
  // Branch page `id` with (key, child) elements.
  void Branch(common::Pgid id, const std::vector<std::pair<std::string, common::Pgid>>& children);
  // Writes the file: high-water mark past the last page given; `freelist`
  // false stores no free-page list. I/O failures throw std::runtime_error.
  void Write(const std::string& path, common::Pgid root, bool freelist = true) const;

 private:
  std::string_view keep(std::string s);
  void fill(common::Pgid id, std::uint16_t flags, const common::Inodes& in);
  std::map<common::Pgid, std::string> pages_;
  std::vector<std::unique_ptr<std::string>> kept_;
};

// A stored bucket value on pages: the 16-byte header with root `root`.
std::string BucketHeader(common::Pgid root);

// A file whose root leaf (page 3) holds bucket "b". `shared`: b's tree is 6
// branch levels (pages 4 to 9) of 100 elements each, every element of a
// level naming the one page of the next, over one leaf (page 10, keys "k00"
// and "k01"): 100^6 paths to it in 44 KB. Otherwise b's root is page 3
// itself: a bucket nested in itself.
void WriteHostileFile(const std::string& path, bool shared, bool freelist = true);

}  // namespace tembra::testutil
