// The dump text: a line-oriented form of a database's content that a load
// turns back into the same buckets, pairs and sequences.
//
//   tembra dump 1        first line: the format and its version
//   bucket NAME          opens the nested bucket NAME of the current bucket
//   sequence N           the bucket's sequence counter (decimal); only right
//                        after the "bucket" line of a bucket the dump covers
//                        whole
//   key KEY              a pair of the current bucket: its key ...
//   value VALUE          ... and, on the next line, its value ("value" alone
//                        for an empty one)
//   end                  closes the current bucket; the last "end" closes the
//                        dump, and nothing may follow it
//
// Every line ends with a line feed. NAME, KEY and VALUE are escaped
// (escape.h), so they never hold a line feed. A dump starts at the root: a
// dump of one bucket lists the buckets that lead to it (without sequences),
// so that it loads back at its own path. Elements come in key order, a nested
// bucket's lines where its name sorts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tembra/bucket.h"
#include "tools/tembra/transfer.h"

namespace tembra::cli {

// The first line of every dump, without its line feed.
inline constexpr std::string_view kDumpHeader = "tembra dump 1";

// The deepest nesting of buckets a dump may hold, the engine's: a "bucket"
// line that would open a bucket deeper than this below the root is refused
// (ErrNestingTooDeep).
inline constexpr std::int64_t kMaxDumpDepth = MaxBucketDepth;

// A sink that writes the dump text to `out` (not owned). The header is
// written by the constructor; write errors are reported by the event that
// meets them, and at the latest by Finish, which flushes.
class TextSink final : public Sink {
 public:
  explicit TextSink(std::FILE* out);

  errors::Error Enter(std::string_view name) override;
  errors::Error Sequence(std::uint64_t seq) override;
  errors::Error Put(std::string_view key, std::string_view value) override;
  errors::Error Leave() override;
  errors::Error Finish() override;

 private:
  errors::Error emit();

  std::FILE* out_;
  std::string line_;
};

// Reads the dump text from `in` (not owned) line by line and passes its
// events to `sink`, then calls Finish. `bytesRead` is raised by every line's
// length as it is read. Memory stays within the longest field a line may
// stand for (a key of MaxKeySize bytes, a value of MaxValueSize, a bucket name
// of both together), however long the input's lines are: a line that stands
// for more is refused as soon as its reading passes that bound, and a byte
// outside 0x20-0x7e ends the read where it stands. Errors: "line N: ..." for
// text that is not a dump (bad header, unknown line, a byte the text never
// holds, bad escape, a field over its bound, a "key" without its "value", a
// sequence out of place, buckets nested deeper than kMaxDumpDepth, text after
// the last "end", a dump cut short); the sink's errors wrapped as
// "line N: ..."; read errors.
errors::Error ReadDump(std::FILE* in, Sink& sink, std::atomic<std::int64_t>& bytesRead);

}  // namespace tembra::cli
