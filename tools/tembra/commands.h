// The subcommands of the tembra command. Each takes its parsed arguments
// (names and keys already unescaped), writes data to standard output and
// messages to standard error, and returns the exit status: 0 on success, 1 on
// a failure, on findings, or when a named bucket or key is absent.
//
// Subcommands that only read open the file read-only with a shared lock and
// never create it; those that edit (put, delete, sequence --set and --next)
// open it writable with the exclusive lock and make their change in one
// durable transaction, or change nothing. The file lock is waited for up to
// `timeout` (0: without end), then "FILE: busy: locked by another process".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tembra/filter.h"

namespace tembra::cli {

struct FileArgs {
  std::string file;
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);
  // info, stats, buckets, keys and check: one JSON document (json.h) in place
  // of the text lines.
  bool json = false;
};

int RunInfo(const FileArgs& a);
int RunStats(const FileArgs& a, const std::vector<std::string>& path);
int RunBuckets(const FileArgs& a, const std::vector<std::string>& path);
// The keys that `filter` selects; `values` adds each pair's value after a tab
// (a nested bucket's line stays its name alone).
int RunKeys(const FileArgs& a, const std::vector<std::string>& path, const KeyFilter& filter,
            bool values);
// `path` is the bucket path; `key` the key in that bucket. `hex` prints the
// value in lower-case hexadecimal with a line feed instead of raw.
int RunGet(const FileArgs& a, const std::vector<std::string>& path, const std::string& key,
           bool hex);
// `all`: go on past pages that fail their self-check (WithAllDamage).
int RunCheck(const FileArgs& a, bool all);
// Of the bucket's own elements, only those that `filter` selects.
int RunDump(const FileArgs& a, const std::vector<std::string>& path, const KeyFilter& filter);
// `input` "" or "-": standard input.
int RunLoad(const FileArgs& a, const std::string& input, std::int64_t txMaxSize);
// `dest` "-": standard output.
int RunCopy(const FileArgs& a, const std::string& dest);
int RunCompact(const FileArgs& a, const std::string& dest, std::int64_t txMaxSize);
// Copies what can be read of a damaged `a.file` into the new file `dest`;
// every lost part is reported on standard error. 0 when nothing was lost, 1
// when something was (`dest` stays, with what could be read) or on a failure
// (`dest` removed).
int RunSalvage(const FileArgs& a, const std::string& dest, std::int64_t txMaxSize);

// Stores `value`, or the bytes of `valueFile` ("-": standard input) when it is
// set, under `key` in the bucket at `path`; `create` creates the missing
// buckets of the path (and a missing file).
int RunPut(const FileArgs& a, const std::vector<std::string>& path, const std::string& key,
           const std::string& value, const std::optional<std::string>& valueFile, bool create);
// Deletes the plain pair `key` of the bucket at `path`.
int RunDelete(const FileArgs& a, const std::vector<std::string>& path, const std::string& key);
// Deletes the bucket at `path` (not empty) with everything in it.
int RunDeleteBucket(const FileArgs& a, const std::vector<std::string>& path);
// Prints the sequence of the bucket at `path` (not empty); `set` sets it
// instead; `next` raises it by one and prints the new value.
int RunSequence(const FileArgs& a, const std::vector<std::string>& path,
                std::optional<std::uint64_t> set, bool next);

}  // namespace tembra::cli
