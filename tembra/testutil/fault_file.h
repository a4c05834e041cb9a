// A system layer for tests: opens real files through the engine's File seam,
// records every call made on them, and fails chosen calls.
//
//   FaultFS fs;
//   Options o; o.OpenFile = fs.Opener();
//   fs.FailNth(Op::WriteAt, 2, SomeError);   // the 2nd write from now fails
//   ... fs.Count(Op::Datasync) ...
//
// The state is shared with every file the layer opened, so files may outlive
// the FaultFS object. All members are safe to call from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tembra/errors/errors.h"
#include "tembra/stovar_unix.h"

namespace tembra::testutil {

// The calls of the layer.
enum class Op {
  Open,
  ReadAt,
  WriteAt,
  Sync,
  Datasync,
  StartWriteback,
  Truncate,
  Stat,
  Flock,
  Mmap,
  Munmap,
  Madvise,
  Mlock,
  Munlock,
  Close,
  // A record lock taken, released or tested (File::OfdLock, File::OfdLocked).
  OfdLock,
};
inline constexpr int kOpCount = static_cast<int>(Op::OfdLock) + 1;

// "open", "readAt", "writeAt", "sync", "datasync", "startWriteback", "truncate",
// "stat", "flock", "mmap", "munmap", "madvise", "mlock", "munlock", "close",
// "ofdLock". A mapping at a fixed address (File::MmapAt) is an Mmap call.
const char* OpName(Op op);

// One recorded call: the operation, the file's path, and for reads, writes,
// writeback starts, truncates, locks and mappings the offset (or flock
// operation) and size.
// A write of several parts in one call (File::WriteVAt) is one WriteAt call
// whose size is that of all its parts.
struct Call {
  Op op;
  std::string path;
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

class FaultFS {
 public:
  FaultFS();

  // An OpenFile option that opens real files (OpenOsFile) and wraps them.
  OpenFileFunc Opener();

  // The n-th call of `op` from now on (1 = the next one) fails with `err`
  // without reaching the system. Several plans may be active at once.
  void FailNth(Op op, int n, errors::Error err);
  // Every call of `op` from now on fails with `err` until Clear().
  void FailAll(Op op, errors::Error err);
  // Removes every plan to fail and every hook.
  void Clear();

  // `hook` runs before every call of `op` (before a planned failure applies).
  void SetHook(Op op, std::function<void(const Call&)> hook);

  // Calls of `op` since construction or the last ResetCounts().
  int Count(Op op) const;
  // All recorded calls, in order.
  std::vector<Call> Calls() const;
  void ResetCounts();

  // Only calls on files whose path ends with `suffix` are recorded, counted
  // and failed (the default "" matches every file, directories included).
  void OnlyPathsEndingWith(std::string suffix);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// An error value for injected failures: "injected <what> failure".
errors::Error InjectedError(const std::string& what);

}  // namespace tembra::testutil
