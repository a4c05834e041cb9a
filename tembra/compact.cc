// Compaction: a walk over a source database that rewrites its live content
// into a destination database in bounded transactions.
#include "tembra/compact.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tembra/bounded_writer.h"
#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/verify.h"
#include "tembra/tx.h"
#include "tembra/walk_guard.h"

namespace tembra {
namespace {

// Copies the elements of `src` into the writer's current bucket, descending
// into nested buckets. `roots` holds the root pages of the buckets on the way
// down: a damaged file can list a bucket inside itself, whose root page then
// comes round again (fatal, as for Bucket::Stats); and a nested bucket inside
// an inline bucket, which the writer never makes, is fatal too (its copies
// could fan out at every level inside one value). `guard` keeps the walk
// within the source file's pages (walk_guard.h).
errors::Error copyBucket(Bucket& src, BoundedWriter& w, std::vector<common::Pgid>& roots,
                         WalkGuard& guard) {
  tembra::Cursor c = guard.Enter(src);
  for (auto e = c.First(); e; e = c.Next()) {
    if (!e->IsBucket) {
      if (auto err = w.Reserve(e->Key.size() + e->Value.size())) {
        return err;
      }
      if (auto err = w.Current()->Put(e->Key, e->Value)) {
        return err;
      }
      continue;
    }
    Bucket* child = src.GetBucket(e->Key);
    common::Assert(child != nullptr, "compact: nested bucket {} cannot be opened", e->Key);
    if (src.RootPage() == 0) {
      common::Panicf("a nested bucket inside an inline bucket (buckets: {})", common::VList(roots));
    }
    const common::Pgid root = child->RootPage();
    if (root != 0) {
      if (std::find(roots.begin(), roots.end(), root) != roots.end()) {
        common::Panicf("page {}: bucket nested in itself (buckets: {})", root, common::VList(roots));
      }
      roots.push_back(root);
    }
    if (auto err = w.Reserve(e->Key.size())) {
      return err;
    }
    if (auto err = w.Enter(e->Key, child->Sequence())) {
      return err;
    }
    if (auto err = copyBucket(*child, w, roots, guard)) {
      return err;
    }
    w.Leave();
    if (root != 0) roots.pop_back();
  }
  guard.Leave();
  return {};
}

std::expected<std::int64_t, errors::Error> fileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    return std::unexpected(
        errors::Error::New(fmt::format("compact: size of {}: {}", path, ec.message())));
  }
  return static_cast<std::int64_t>(size);
}

}  // namespace

errors::Error Compact(DB& dst, DB& src, std::int64_t txMaxSize) {
  if (&dst == &src) {
    return errors::Error::New("compact: source and destination are the same database");
  }
  auto rtx = src.Begin(false);
  if (!rtx) {
    return rtx.error();
  }
  BoundedWriter w(dst, txMaxSize, "compact");
  if (auto err = w.Begin()) {
    return err;
  }
  std::vector<common::Pgid> roots{(*rtx)->Root()->RootPage()};
  WalkGuard guard;
  if (auto err = copyBucket(*(*rtx)->Root(), w, roots, guard)) {
    return err;
  }
  return w.Commit();
}

std::expected<CompactResult, errors::Error> CompactFile(const std::string& dstPath,
                                                       const std::string& srcPath,
                                                       std::int64_t txMaxSize,
                                                       const Options* options) {
  Options base = options != nullptr ? *options : DefaultOptions;
  std::error_code ec;
  if (std::filesystem::exists(dstPath, ec) || ec) {
    return std::unexpected(
        errors::Error::New(fmt::format("compact: destination {} exists", dstPath)));
  }
  CompactResult result;
  auto srcSize = fileSize(srcPath);
  if (!srcSize) {
    return std::unexpected(srcSize.error());
  }
  result.SrcSize = *srcSize;

  Options srcOptions = base;
  srcOptions.ReadOnly = true;
  auto src = DB::Open(srcPath, 0400, &srcOptions);
  if (!src) {
    return std::unexpected(src.error());
  }
  Options dstOptions = base;
  dstOptions.ReadOnly = false;
  // The new file is created exclusively, so that a file appearing after the
  // check above is not overwritten either.
  OpenFileFunc open = base.OpenFile ? base.OpenFile : OpenFileFunc(OpenOsFile);
  auto first = std::make_shared<bool>(true);
  dstOptions.OpenFile = [open, first](const std::string& path, int flags, mode_t mode) {
    if (std::exchange(*first, false)) flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    return open(path, flags, mode);
  };
  auto dst = DB::Open(dstPath, 0600, &dstOptions);
  if (!dst) {
    return std::unexpected(dst.error());
  }
  auto err = Compact(**dst, **src, txMaxSize);
  auto dstClose = (*dst)->Close();
  auto srcClose = (*src)->Close();
  for (const auto& e : {err, dstClose, srcClose}) {
    if (e) {
      return std::unexpected(e);
    }
  }
  auto dstSize = fileSize(dstPath);
  if (!dstSize) {
    return std::unexpected(dstSize.error());
  }
  result.DstSize = *dstSize;
  return result;
}

}  // namespace tembra
