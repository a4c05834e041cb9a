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

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/internal/common/verify.h"
#include "tembra/tx.h"
#include "tembra/walk_guard.h"

namespace tembra {
namespace {

// The destination is written in key order, so its pages are packed full.
constexpr double kCompactFillPercent = 1.0;

// The writing side of a compaction: the current transaction of the destination
// and the path of bucket names (views into the source's read transaction) that
// leads to the bucket being filled. Buckets of the destination are reopened
// from that path after every intermediate commit, since a bucket object lives
// only as long as its transaction.
class CompactWriter {
 public:
  CompactWriter(DB& dst, std::int64_t txMaxSize) : dst_(dst), txMaxSize_(txMaxSize) {}

  errors::Error Begin() {
    auto tx = dst_.Begin(true);
    if (!tx) {
      return tx.error();
    }
    tx_ = std::move(*tx);
    current_ = nullptr;
    return {};
  }

  errors::Error Commit() {
    current_ = nullptr;
    auto err = tx_->Commit();
    tx_.reset();
    return err;
  }

  // Accounts for `n` more bytes, committing first when they would pass the
  // transaction limit (never for the first bytes of a transaction).
  errors::Error Reserve(std::size_t n) {
    auto add = static_cast<std::int64_t>(n);
    if (txMaxSize_ > 0 && written_ > 0 && written_ + add > txMaxSize_) {
      if (auto err = Commit()) {
        return err;
      }
      if (auto err = Begin()) {
        return err;
      }
      written_ = 0;
    }
    written_ += add;
    return {};
  }

  // The destination bucket at the current path (the root bucket for the empty
  // path).
  Bucket* Current() {
    if (current_ == nullptr) {
      Bucket* b = tx_->root.get();
      b->FillPercent = kCompactFillPercent;
      for (std::string_view name : path_) {
        b = b->GetBucket(name);
        common::Assert(b != nullptr, "compact: bucket {} vanished from the destination", name);
        b->FillPercent = kCompactFillPercent;
      }
      current_ = b;
    }
    return current_;
  }

  errors::Error Put(std::string_view key, std::string_view value) {
    if (auto err = Reserve(key.size() + value.size())) {
      return err;
    }
    return Current()->Put(key, value);
  }

  // Creates the nested bucket `name` with `sequence` in the current bucket and
  // makes it the current one.
  errors::Error Enter(std::string_view name, std::uint64_t sequence) {
    if (auto err = Reserve(name.size())) {
      return err;
    }
    auto child = Current()->CreateBucketIfNotExists(name);
    if (!child) {
      return child.error();
    }
    Bucket* b = *child;
    b->FillPercent = kCompactFillPercent;
    if (b->Sequence() != sequence) {
      if (auto err = b->SetSequence(sequence)) {
        return err;
      }
    }
    path_.push_back(name);
    current_ = b;
    return {};
  }

  void Leave() {
    path_.pop_back();
    current_ = nullptr;
  }

 private:
  DB& dst_;
  const std::int64_t txMaxSize_;
  std::int64_t written_ = 0;
  std::unique_ptr<Tx> tx_;
  std::vector<std::string_view> path_;
  Bucket* current_ = nullptr;
};

// Copies the elements of `src` into the writer's current bucket, descending
// into nested buckets. `roots` holds the root pages of the buckets on the way
// down: a damaged file can list a bucket inside itself, whose root page then
// comes round again (fatal, as for Bucket::Stats); and a nested bucket inside
// an inline bucket, which the writer never makes, is fatal too (its copies
// could fan out at every level inside one value). `guard` keeps the walk
// within the source file's pages (walk_guard.h).
errors::Error copyBucket(Bucket& src, CompactWriter& w, std::vector<common::Pgid>& roots,
                         WalkGuard& guard) {
  tembra::Cursor c = guard.Enter(src);
  for (auto e = c.First(); e; e = c.Next()) {
    if (!e->IsBucket) {
      if (auto err = w.Put(e->Key, e->Value)) {
        return err;
      }
      continue;
    }
    Bucket* child = src.GetBucket(e->Key);
    common::Assert(child != nullptr, "compact: nested bucket {} cannot be opened", e->Key);
    if (src.InBucket.RootPage() == 0) {
      common::Panicf("a nested bucket inside an inline bucket (buckets: {})", common::VList(roots));
    }
    const common::Pgid root = child->InBucket.RootPage();
    if (root != 0) {
      if (std::find(roots.begin(), roots.end(), root) != roots.end()) {
        common::Panicf("page {}: bucket nested in itself (buckets: {})", root, common::VList(roots));
      }
      roots.push_back(root);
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
  CompactWriter w(dst, txMaxSize);
  if (auto err = w.Begin()) {
    return err;
  }
  std::vector<common::Pgid> roots{(*rtx)->root->InBucket.RootPage()};
  WalkGuard guard;
  if (auto err = copyBucket(*(*rtx)->root, w, roots, guard)) {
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
