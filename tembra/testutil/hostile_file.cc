// Database files written page by page (see hostile_file.h).
#include "tembra/testutil/hostile_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/inode.h"
#include "tembra/internal/common/meta.h"

namespace tembra::testutil {

using common::Pgid;

// Builds a database file in memory and writes it in one go, without checking that the pages form a
// sensible tree. Leaf and Branch turn their arguments into inodes, fill lays these out as page
// bytes stored by id, and Write joins the stored pages with two metas and a free-list page. Child
// and root ids are taken as given, which lets WriteHostileFile link a bucket to itself or share
// one page among many parents.
std::string_view PageFileBuilder::keep(std::string s) {
  // Each string has its own allocation because the inodes hold views: a short string may store its
  // bytes inside the object, and growth of the vector would move them.
  kept_.push_back(std::make_unique<std::string>(std::move(s)));
  return *kept_.back();
}

void PageFileBuilder::Leaf(Pgid id, const std::vector<std::pair<std::string, std::string>>& kvs,
                           const std::vector<bool>& bucket) {
  common::Inodes in;
  for (std::size_t i = 0; i < kvs.size(); ++i) {
    // `bucket` may be shorter than `kvs`; elements past its end are plain values.
    const bool b = i < bucket.size() && bucket[i];
    in.push_back({b ? common::BucketLeafFlag : 0u, 0, keep(kvs[i].first), keep(kvs[i].second)});
  }
  fill(id, common::LeafPageFlag, in);
}

void PageFileBuilder::Branch(Pgid id, const std::vector<std::pair<std::string, Pgid>>& children) {
  common::Inodes in;
  for (const auto& [k, child] : children) in.push_back({0, child, keep(k), {}});
  fill(id, common::BranchPageFlag, in);
}

void PageFileBuilder::fill(Pgid id, std::uint16_t flags, const common::Inodes& in) {
  std::size_t size = common::PageHeaderSize;
  for (const auto& e : in) size += 16 + e.Key().size() + e.Value().size();
  // Rounds up to whole pages. A total of 5000 bytes becomes 8192, which gives an overflow of 1
  // below.
  std::string bytes((size + kPageSize - 1) / kPageSize * kPageSize, '\0');
  common::Page p(bytes.data());
  p.SetId(id);
  p.SetFlags(flags);
  p.SetOverflow(static_cast<std::uint32_t>(bytes.size() / kPageSize - 1));
  p.SetCount(static_cast<std::uint16_t>(in.size()));
  if (!in.empty()) common::WriteInodeToPage(in, p);
  pages_[id] = std::move(bytes);
}

void PageFileBuilder::Write(const std::string& path, Pgid root, bool freelist) const {
  // Pages 0 to 2 are reserved for the metas and the free list, even when the metas name no free
  // list, so ids passed to Leaf and Branch should start at 3.
  Pgid hwm = 3;
  // A page counts with its overflow: a single page 10 gives 11, so the file is 45056 bytes.
  for (const auto& [id, bytes] : pages_) hwm = std::max<Pgid>(hwm, id + bytes.size() / kPageSize);
  std::string file(hwm * kPageSize, '\0');
  for (const auto& [id, bytes] : pages_) file.replace(id * kPageSize, bytes.size(), bytes);
  common::Page fl(file.data() + 2 * kPageSize);
  fl.SetId(2);
  fl.SetFlags(common::FreelistPageFlag);
  for (Pgid i = 0; i < 2; ++i) {
    common::Page p(file.data() + i * kPageSize);
    p.SetId(i);
    p.SetFlags(common::MetaPageFlag);
    common::Meta* m = p.Meta();
    m->SetMagic(common::Magic);
    m->SetVersion(common::Version);
    m->SetPageSize(kPageSize);
    m->SetRootBucket(common::InBucket(root, 0));
    m->SetFreelist(freelist ? 2 : common::PgidNoFreelist);
    m->SetPgid(hwm);
    // The metas differ in page id and txid, so meta 1, with the higher txid, is the current one.
    m->SetTxid(i);
    // The checksum covers the fields set above, so it has to come last.
    m->SetChecksum(m->Sum64());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path);
  // A short write counts as a failure; the descriptor is closed before either outcome is reported.
  const bool ok = ::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("write " + path);
}

std::string BucketHeader(Pgid root) {
  std::string h(common::BucketHeaderSize, '\0');
  common::InBucket(root, 0).Write(h.data());
  return h;
}

void WriteHostileFile(const std::string& path, bool shared, bool freelist) {
  PageFileBuilder f;
  if (!shared) {
    f.Leaf(3, {{"b", BucketHeader(3)}}, {true});
    f.Write(path, 3, freelist);
    return;
  }
  f.Leaf(3, {{"b", BucketHeader(4)}}, {true});
  for (Pgid level = 4; level < 10; ++level) {
    std::vector<std::pair<std::string, Pgid>> children;
    // Zero padding keeps the keys in byte order: "k02" sorts before "k10".
    for (int i = 0; i < 100; ++i) children.emplace_back(fmt::format("k{:02}", i), level + 1);
    f.Branch(level, children);
  }
  f.Leaf(10, {{"k00", "v"}, {"k01", "w"}});
  f.Write(path, 3, freelist);
}

}  // namespace tembra::testutil
