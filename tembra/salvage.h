// Salvage: copying what can still be read from a damaged database into a new
// one.
//
// Where compaction (compact.h) reads its source through buckets and cursors,
// which stop at the first page that fails its checks, a salvage reads the
// source's pages itself and goes on past every page it cannot use. It copies
// each plain pair, nested bucket (with its sequence) and inline bucket that
// it can read, and reports each part it cannot: a page that fails its checks
// (it does not identify itself, has no valid kind, or announces more than the
// file holds), a page that is not a branch or leaf page inside a tree, an
// element that points outside its page, a bucket value too short for its
// header, a page reached a second time (a loop or a subtree shared by two
// parents), buckets nested deeper than MaxSalvageDepth, and pairs the
// destination refuses (an empty key, a key or value over the engine's limits,
// a name that is both a pair and a bucket).
//
// When the root bucket's page itself cannot be read, the salvage copies the
// tree of the previous commit instead, as the other meta page names it (that
// loss is reported too).
//
// The walk is bounded by the file, not by its paths: no page is entered twice,
// so a hostile file cannot make it run for ever, and it keeps its own stack,
// so no nesting can overflow the thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/errors/errors.h"
#include "tembra/internal/common/page.h"

namespace tembra {

// The deepest nesting of buckets below the root that a salvage copies: the
// deepest the engine makes.
inline constexpr int MaxSalvageDepth = MaxBucketDepth;

// One part of the source that a salvage could not copy.
struct SalvageLoss {
  // The names of the buckets that lead to the bucket the part belongs to
  // (empty: the root bucket).
  std::vector<std::string> Path;
  // The page that failed, or the page holding the element that did; 0 for an
  // inline bucket's own page image.
  common::Pgid Page = 0;
  // How many elements (pairs and nested buckets) could not be copied, or -1
  // when that is not known (a page that cannot be read at all).
  std::int64_t Elements = -1;
  // What failed: the check's message or the destination's error.
  std::string Reason;
};

// What a salvage copied, and how many parts it lost.
struct SalvageResult {
  std::int64_t Pairs = 0;    // plain pairs copied
  std::int64_t Buckets = 0;  // nested buckets copied (created in the destination)
  std::int64_t Losses = 0;   // calls of the loss callback
};

// Copies what can be read of `src`, as one read-only transaction of `src`
// sees it, into `dst`, and calls `lost` (when set) with every part it could not
// copy, as it meets it. Writes into `dst` are committed whenever the keys and
// values written since the last commit would pass `txMaxSize` bytes, and once
// at the end; 0 or less: one transaction. `dst` is meant to be new and empty.
// Errors (the salvage stops; commits made before stay in `dst`): "salvage:
// source and destination are the same database", the errors of beginning
// transactions and of Commit in `dst`. Damage of `src` is never an error: it
// is a loss. The engine's fatal error may still come from `dst`.
// `pagesRead` (when set) is raised by every page the walk enters or gives up
// on, for a progress display; the walk enters at most `src`'s high-water mark
// of pages.
// REQUIRES: the calling thread holds no transaction of `dst` or `src`.
std::expected<SalvageResult, errors::Error> Salvage(
    DB& dst, DB& src, std::int64_t txMaxSize,
    const std::function<void(const SalvageLoss&)>& lost = {},
    std::atomic<std::int64_t>* pagesRead = nullptr);

}  // namespace tembra
