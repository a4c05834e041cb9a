// Moving a database's content as a stream of events: a walk over buckets
// gives the events, a sink takes them. The dump text (dump_text.h) is one sink
// and one source; DBSink writes into a database in bounded transactions. dump,
// load and compact are combinations of these.
//
// The stream of a bucket: its sequence (when the bucket is covered whole), then
// its elements in key order: a pair as Put, a nested bucket as Enter, the
// nested bucket's own stream, and Leave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/errors/errors.h"
#include "tools/tembra/filter.h"

namespace tembra::cli {

class Sink {
 public:
  virtual ~Sink() = default;
  // Opens the nested bucket `name` of the current bucket (creating it when
  // missing) and makes it the current one.
  virtual errors::Error Enter(std::string_view name) = 0;
  // Sets the current bucket's sequence counter.
  virtual errors::Error Sequence(std::uint64_t seq) = 0;
  // Stores a pair in the current bucket.
  virtual errors::Error Put(std::string_view key, std::string_view value) = 0;
  // Makes the parent of the current bucket the current one again.
  virtual errors::Error Leave() = 0;
  // The end of the stream: everything taken is made durable.
  virtual errors::Error Finish() = 0;
};

// The bucket at `path` below the root of `tx`, or nullptr when some name of
// the path is absent or names a plain pair. The empty path is the root.
Bucket* FindBucket(Tx& tx, std::span<const std::string> path);

// Streams the bucket at `path` of `tx` into `sink`: Enter for each name of the
// path, the bucket's sequence (unless it is the root, whose sequence the file
// does not store), its content, Leave for each name, then Finish. `done` is
// raised by one for every pair and nested bucket passed on. Of the bucket's
// own elements only those that `filter` selects are passed on (a selected
// nested bucket goes whole); a bucket not covered whole passes on no sequence.
// REQUIRES: the path names a bucket (FindBucket).
errors::Error Walk(Tx& tx, std::span<const std::string> path, Sink& sink,
                   std::atomic<std::int64_t>& done, const KeyFilter& filter = {});

// A sink that writes into a database opened writable. Its transaction is
// committed whenever the keys, values and names taken since the last commit
// would pass `txMaxSize` bytes (0 or less: one transaction for everything), and
// by Finish. Existing buckets are merged into: a pair replaces one with the
// same key, nothing is deleted. Commits made before an error stay. Every
// bucket written is packed at `fillPercent` (Bucket::FillPercent): 1.0 suits
// content that arrives in key order into a new file.
class DBSink final : public Sink {
 public:
  DBSink(DB& db, std::int64_t txMaxSize, double fillPercent = DefaultFillPercent)
      : db_(db), txMaxSize_(txMaxSize), fillPercent_(fillPercent) {}
  ~DBSink() override;

  errors::Error Enter(std::string_view name) override;
  errors::Error Sequence(std::uint64_t seq) override;
  errors::Error Put(std::string_view key, std::string_view value) override;
  errors::Error Leave() override;
  errors::Error Finish() override;

 private:
  // Accounts for `n` more bytes: commits and begins anew first when they would
  // pass the limit; begins the first transaction.
  errors::Error reserve(std::size_t n);
  // The bucket at the current path in the current transaction.
  Bucket* current();

  DB& db_;
  const std::int64_t txMaxSize_;
  const double fillPercent_;
  std::int64_t written_ = 0;
  std::unique_ptr<Tx> tx_;
  std::vector<std::string> path_;
  Bucket* current_ = nullptr;
};

}  // namespace tembra::cli
