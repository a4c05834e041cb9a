// The bounded writer of compactions and salvages (bounded_writer.h).
#include "tembra/bounded_writer.h"

#include <utility>

#include "tembra/bucket.h"
#include "tembra/errors/fatal.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

// What a rewrite writes is packed full: a compaction writes in key order,
// and a salvage has no better guess for the order the damaged source gives.
constexpr double kFillPercent = 1.0;

}  // namespace

BoundedWriter::BoundedWriter(DB& dst, std::int64_t txMaxSize, const char* what)
    : dst_(dst), txMaxSize_(txMaxSize), what_(what) {}

BoundedWriter::~BoundedWriter() = default;

errors::Error BoundedWriter::Begin() {
  auto tx = dst_.Begin(true);
  if (!tx) return tx.error();
  tx_ = std::move(*tx);
  current_ = nullptr;
  return {};
}

errors::Error BoundedWriter::Commit() {
  current_ = nullptr;
  auto err = tx_->Commit();
  tx_.reset();
  return err;
}

errors::Error BoundedWriter::Reserve(std::size_t n) {
  const auto add = static_cast<std::int64_t>(n);
  if (txMaxSize_ > 0 && written_ > 0 && written_ + add > txMaxSize_) {
    if (auto err = Commit()) return err;
    if (auto err = Begin()) return err;
    written_ = 0;
  }
  written_ += add;
  return {};
}

Bucket* BoundedWriter::Current() {
  if (current_ == nullptr) {
    Bucket* b = tx_->Root();
    b->FillPercent = kFillPercent;
    for (std::string_view name : path_) {
      b = b->GetBucket(name);
      errors::Assert(b != nullptr, "{}: bucket {} vanished from the destination", what_,
                     errors::Quote(name));
      b->FillPercent = kFillPercent;
    }
    current_ = b;
  }
  return current_;
}

errors::Error BoundedWriter::Enter(std::string_view name, std::uint64_t sequence) {
  auto child = Current()->CreateBucketIfNotExists(name);
  if (!child) return child.error();
  Bucket* b = *child;
  b->FillPercent = kFillPercent;
  if (b->Sequence() != sequence) {
    if (auto err = b->SetSequence(sequence)) return err;
  }
  path_.push_back(name);
  current_ = b;
  return {};
}

void BoundedWriter::Leave() {
  path_.pop_back();
  current_ = nullptr;
}

}  // namespace tembra
