// The subcommands of the tembra command. Each takes its parsed arguments
// (names and keys already unescaped), writes data to standard output and
// messages to standard error, and returns the exit status: 0 on success, 1 on
// a failure, on findings, or when a named bucket or key is absent.
//
// Subcommands that only read open the file read-only with a shared lock and
// never create it; the file lock is waited for up to `timeout` (0: without
// end), then "FILE: busy: locked by another process".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tembra::cli {

struct FileArgs {
  std::string file;
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);
};

int RunInfo(const FileArgs& a);
int RunStats(const FileArgs& a, const std::vector<std::string>& path);
int RunBuckets(const FileArgs& a, const std::vector<std::string>& path);
int RunKeys(const FileArgs& a, const std::vector<std::string>& path);
// `path` is the bucket path; `key` the key in that bucket. `hex` prints the
// value in lower-case hexadecimal with a line feed instead of raw.
int RunGet(const FileArgs& a, const std::vector<std::string>& path, const std::string& key,
           bool hex);
int RunCheck(const FileArgs& a);
int RunDump(const FileArgs& a, const std::vector<std::string>& path);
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

}  // namespace tembra::cli
