// The writing side of a walk that rewrites a source database into a
// destination (a compaction, a salvage): bounded write transactions and the
// path of buckets being filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tembra/db.h"
#include "tembra/errors/errors.h"

namespace tembra {

class Bucket;
class Tx;

// Writes into `dst` in transactions of at most `txMaxSize` bytes of keys and
// values (none for txMaxSize <= 0), every bucket packed full (FillPercent 1).
// The path holds the names of the nested buckets (views, owned by the caller,
// that must outlive their place on the path) down to the bucket being filled;
// buckets are looked up again from the path after every intermediate commit,
// since a bucket object lives only as long as its transaction.
// `what` ("compact", "salvage") names the walk in its assertion messages.
// One thread at a time.
class BoundedWriter {
 public:
  BoundedWriter(DB& dst, std::int64_t txMaxSize, const char* what);
  ~BoundedWriter();

  // Opens the first write transaction; Begin's error.
  errors::Error Begin();

  // Commits the current transaction; Commit's error. The writer holds no
  // transaction afterwards.
  errors::Error Commit();

  // Accounts for `n` more bytes, committing and beginning again first when
  // they would pass the limit (never for the first bytes of a transaction).
  errors::Error Reserve(std::size_t n);

  // The destination bucket at the current path (the root bucket for the
  // empty path). REQUIRES: a transaction is open.
  Bucket* Current();

  // Creates (or opens) the nested bucket `name` in the current bucket, sets
  // its sequence to `sequence` and makes it the current one. Reserves
  // nothing: the caller accounts for the bucket's bytes first.
  // CreateBucketIfNotExists's or SetSequence's error; on an error the path
  // is unchanged.
  errors::Error Enter(std::string_view name, std::uint64_t sequence);

  // Makes the parent of the current bucket the current one.
  // REQUIRES: the path is not empty.
  void Leave();

  const std::vector<std::string_view>& path() const { return path_; }

 private:
  DB& dst_;
  const std::int64_t txMaxSize_;
  const char* const what_;
  std::int64_t written_ = 0;
  std::unique_ptr<Tx> tx_;
  std::vector<std::string_view> path_;
  Bucket* current_ = nullptr;
};

}  // namespace tembra
