// Compaction: copying a database into another keeping only its live data.
//
// A database file never shrinks: pages freed by deletes and overwrites stay in
// the file for later writes. Compaction walks every bucket of a source database
// in key order and writes its pairs, nested buckets and bucket sequences into a
// destination database, which therefore holds the same content in about as
// many pages as that content needs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tembra/db.h"
#include "tembra/errors/errors.h"

namespace tembra {

// Copies every plain pair, nested bucket (at any depth) and bucket sequence of
// `src` into `dst`, as one read-only transaction of `src` sees them. The writes
// into `dst` are committed whenever the keys and values written since the last
// commit would pass `txMaxSize` bytes, and once at the end; `txMaxSize` 0 or
// less writes everything in one transaction. `dst` is meant to be empty: pairs
// of `dst` with the same bucket path and key are replaced, others kept.
// Errors: "compact: source and destination are the same database"; the
// errors of beginning transactions (ErrDatabaseReadOnly when `dst` is
// read-only), of Put and CreateBucketIfNotExists, and of Commit. Commits made
// before an error stay in `dst`.
// REQUIRES: the calling thread holds no transaction of `dst`.
[[nodiscard]] errors::Error Compact(DB& dst, DB& src, std::int64_t txMaxSize);

// File sizes in bytes around a compaction.
struct CompactResult {
  std::int64_t SrcSize = 0;  // the source file before
  std::int64_t DstSize = 0;  // the new file after, once closed
};

// Opens `srcPath` read-only, creates the new database `dstPath` (mode 0600)
// and compacts the first into the second (Compact above), then closes both.
// `options` (nullptr = DefaultOptions) are used for both files; the source is
// always opened ReadOnly. Errors: "compact: destination %s exists" (no
// existing file is ever overwritten), the errors of Open, Compact and Close,
// and file size errors. On an error after the new file was created, that file
// is left in place, incomplete.
std::expected<CompactResult, errors::Error> CompactFile(const std::string& dstPath,
                                                       const std::string& srcPath,
                                                       std::int64_t txMaxSize,
                                                       const Options* options = nullptr);

}  // namespace tembra
