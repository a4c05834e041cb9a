// The walk over buckets and the database sink (see transfer.h).
#include "tools/tembra/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/internal/common/verify.h"
#include "tembra/tx.h"
#include "tools/tembra/dump_text.h"
#include "tembra/walk_guard.h"

namespace tembra::cli {
namespace {

// The buckets on the walk's path: their root pages (inline ones have none),
// and how deep the walk is below the root.
struct Path {
  std::vector<common::Pgid> roots;
  std::int64_t depth = 0;
};

// Enters the nested bucket `child` of `parent` on `path`. A damaged file can
// hold what the writer never makes: a bucket whose root page is already on
// the path (a bucket nested in itself: fatal, as for Bucket::Stats), a nested
// bucket inside an inline bucket (fatal: such copies could fan out at every
// level inside one value), and nesting deeper than a dump holds (an error).
errors::Error enter(const Bucket& parent, const Bucket& child, Path& path) {
  if (parent.RootPage() == 0) {
    common::Panicf("a nested bucket inside an inline bucket (buckets: {})",
                   common::VList(path.roots));
  }
  const common::Pgid root = child.RootPage();
  if (root != 0) {
    if (std::find(path.roots.begin(), path.roots.end(), root) != path.roots.end()) {
      common::Panicf("page {}: bucket nested in itself (buckets: {})", root,
                     common::VList(path.roots));
    }
    path.roots.push_back(root);
  }
  if (++path.depth > kMaxDumpDepth) return ErrNestingTooDeep;
  return {};
}

void leave(const Bucket& child, Path& path) {
  if (child.RootPage() != 0) path.roots.pop_back();
  --path.depth;
}

// `guard` keeps the walk within the file's pages (walk_guard.h).
errors::Error walkBucket(Bucket& b, Sink& sink, std::atomic<std::int64_t>& done, Path& path,
                         WalkGuard& guard, const KeyFilter& filter = {}) {
  return ForEachSelected(b, filter, [&](const CursorEntry& e) -> errors::Error {
    done.fetch_add(1, std::memory_order_relaxed);
    if (!e.IsBucket) return sink.Put(e.Key, e.Value);
    Bucket* child = b.GetBucket(e.Key);
    if (child == nullptr) {
      return errors::Error::New("a nested bucket cannot be opened");
    }
    if (auto err = enter(b, *child, path)) return err;
    if (auto err = sink.Enter(e.Key)) return err;
    if (auto err = sink.Sequence(child->Sequence())) return err;
    if (auto err = walkBucket(*child, sink, done, path, guard)) return err;
    leave(*child, path);
    return sink.Leave();
  }, &guard);
}

}  // namespace

Bucket* FindBucket(Tx& tx, std::span<const std::string> path) {
  Bucket* b = tx.Root();
  for (const std::string& name : path) {
    // Tested before each step, so a name missing in mid-path ends the search with nullptr.
    if (b == nullptr) break;
    b = b->GetBucket(name);
  }
  return b;
}

errors::Error Walk(Tx& tx, std::span<const std::string> path, Sink& sink,
                   std::atomic<std::int64_t>& done, const KeyFilter& filter) {
  Bucket* b = tx.Root();
  Path on;
  on.roots.push_back(b->RootPage());
  for (const std::string& name : path) {
    Bucket* child = b->GetBucket(name);
    if (child == nullptr) return ErrBucketNotFound;
    if (auto err = enter(*b, *child, on)) return err;
    b = child;
    if (auto err = sink.Enter(name)) return err;
  }
  if (!path.empty() && filter.Whole()) {
    if (auto err = sink.Sequence(b->Sequence())) return err;
  }
  WalkGuard guard;
  if (auto err = walkBucket(*b, sink, done, on, guard, filter)) return err;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (auto err = sink.Leave()) return err;
  }
  return sink.Finish();
}

DBSink::~DBSink() = default;

errors::Error DBSink::reserve(std::size_t n) {
  auto add = static_cast<std::int64_t>(n);
  // The test on written_ lets an item larger than the limit go into a transaction with nothing
  // counted yet. With a limit of 100 and 80 written, 20 more still fit, while 30 more commit first
  // and leave written_ at 30.
  if (tx_ && txMaxSize_ > 0 && written_ > 0 && written_ + add > txMaxSize_) {
    current_ = nullptr;
    auto err = tx_->Commit();
    tx_.reset();
    if (err) return err;
    written_ = 0;
  }
  if (!tx_) {
    auto tx = db_.Begin(true);
    if (!tx) return tx.error();
    tx_ = std::move(*tx);
    current_ = nullptr;
  }
  written_ += add;
  return {};
}

Bucket* DBSink::current() {
  if (current_ == nullptr) {
    // Every bucket of the path was created in an earlier call (Enter), and
    // nothing deletes buckets, so each name is found again after a commit.
    Bucket* b = tx_->Root();
    b->FillPercent = fillPercent_;
    for (const std::string& name : path_) {
      b = b->GetBucket(name);
      b->FillPercent = fillPercent_;
    }
    current_ = b;
  }
  return current_;
}

errors::Error DBSink::Enter(std::string_view name) {
  if (auto err = reserve(name.size())) return err;
  Bucket* parent = current();
  auto child = parent->CreateBucketIfNotExists(name);
  if (!child) return child.error();
  // Added only once the bucket exists: current walks path_ and uses each bucket it finds without a
  // null check.
  path_.emplace_back(name);
  current_ = *child;
  current_->FillPercent = fillPercent_;
  return {};
}

errors::Error DBSink::Sequence(std::uint64_t seq) {
  if (auto err = reserve(sizeof seq)) return err;
  Bucket* b = current();
  if (b->Sequence() == seq) return {};
  return b->SetSequence(seq);
}

errors::Error DBSink::Put(std::string_view key, std::string_view value) {
  if (auto err = reserve(key.size() + value.size())) return err;
  return current()->Put(key, value);
}

errors::Error DBSink::Leave() {
  if (!path_.empty()) path_.pop_back();
  // The next call to current finds the parent again by walking the shortened path from the root.
  current_ = nullptr;
  return {};
}

errors::Error DBSink::Finish() {
  // Begins a transaction if the stream brought nothing, so that the Commit below has one to act
  // on.
  if (auto err = reserve(0)) return err;
  current_ = nullptr;
  auto err = tx_->Commit();
  tx_.reset();
  return err;
}

}  // namespace tembra::cli
