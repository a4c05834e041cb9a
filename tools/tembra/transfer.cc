// The walk over buckets and the database sink (see transfer.h).
#include "tools/tembra/transfer.h"

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/tx.h"

namespace tembra::cli {
namespace {

errors::Error walkBucket(Bucket& b, Sink& sink, std::atomic<std::int64_t>& done,
                         const KeyFilter& filter = {}) {
  return ForEachSelected(b, filter, [&](const CursorEntry& e) -> errors::Error {
    done.fetch_add(1, std::memory_order_relaxed);
    if (!e.IsBucket) return sink.Put(e.Key, e.Value);
    Bucket* child = b.GetBucket(e.Key);
    if (child == nullptr) {
      return errors::Error::New("a nested bucket cannot be opened");
    }
    if (auto err = sink.Enter(e.Key)) return err;
    if (auto err = sink.Sequence(child->Sequence())) return err;
    if (auto err = walkBucket(*child, sink, done)) return err;
    return sink.Leave();
  });
}

}  // namespace

Bucket* FindBucket(Tx& tx, std::span<const std::string> path) {
  Bucket* b = tx.Root();
  for (const std::string& name : path) {
    if (b == nullptr) break;
    b = b->GetBucket(name);
  }
  return b;
}

errors::Error Walk(Tx& tx, std::span<const std::string> path, Sink& sink,
                   std::atomic<std::int64_t>& done, const KeyFilter& filter) {
  Bucket* b = tx.Root();
  for (const std::string& name : path) {
    b = b->GetBucket(name);
    if (b == nullptr) return ErrBucketNotFound;
    if (auto err = sink.Enter(name)) return err;
  }
  if (!path.empty() && filter.Whole()) {
    if (auto err = sink.Sequence(b->Sequence())) return err;
  }
  if (auto err = walkBucket(*b, sink, done, filter)) return err;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (auto err = sink.Leave()) return err;
  }
  return sink.Finish();
}

DBSink::~DBSink() = default;

errors::Error DBSink::reserve(std::size_t n) {
  auto add = static_cast<std::int64_t>(n);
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
  current_ = nullptr;
  return {};
}

errors::Error DBSink::Finish() {
  if (auto err = reserve(0)) return err;
  current_ = nullptr;
  auto err = tx_->Commit();
  tx_.reset();
  return err;
}

}  // namespace tembra::cli
