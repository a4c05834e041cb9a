// A system layer for tests that models what a power loss leaves of a file, and
// fails the N-th system call of any kind.
//
//   CrashFS fs;
//   Options o; o.OpenFile = fs.Opener();
//   fs.ResetCalls();
//   fs.FailCall(7, InjectedError("call"));      // the 7th call from now fails
//   fs.SetHook([&](int n, Op op) { images.push_back(fs.Durable(path)); });
//
// Every write reaches the real file at once (the engine maps it, so it sees
// what it wrote, as it would through the page cache), and is also kept as
// "unflushed" until a Sync or Datasync of that file succeeds. The durable image
// is the file's content when it was first opened through the layer plus every
// flushed write and truncation, in order. A truncation counts like a write; a
// write of several parts in one call (File::WriteVAt) is one call and one
// write of their concatenation.
//
// Only regular files are tracked (opens with O_DIRECTORY pass straight through,
// uncounted). The state is shared with every file the layer opened, so files
// may outlive the CrashFS object. All members are safe to call from several
// threads; hooks run without the layer's lock held and may call the image
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "tembra/errors/errors.h"
#include "tembra/stovar_unix.h"
#include "tembra/testutil/fault_file.h"

namespace tembra::testutil {

class CrashFS {
 public:
  // `inner` opens the real files; OpenOsFile when empty.
  explicit CrashFS(OpenFileFunc inner = {});

  // An OpenFile option that opens files through `inner` and wraps them.
  OpenFileFunc Opener();

  // The n-th call on a tracked file from now on (1 = the next one), of any
  // kind, fails with `err` without reaching the system. Replaces an earlier
  // plan; n <= 0 cancels it.
  void FailCall(int n, errors::Error err);

  // Calls made on tracked files since construction or the last ResetCalls()
  // (the open of a file counts as one).
  int Calls() const;
  void ResetCalls();

  // `hook(n, op)` runs before the n-th call (numbered as Calls() counts) is
  // made or failed. An empty function removes the hook.
  void SetHook(std::function<void(int n, Op op)> hook);

  // The file at `path` as the storage holds it after a power loss now:
  // only what was flushed.
  std::string Durable(const std::string& path) const;
  // Every write made so far, flushed or not: what a crash of the process
  // alone leaves.
  std::string Everything(const std::string& path) const;
  // The flushed content plus a random part of what was not flushed: every
  // unflushed write is cut at multiples of `piece` bytes of the file, and each
  // piece (and each unflushed truncation) is kept or lost on its own, applied
  // in the order the calls were made.
  std::string Torn(const std::string& path, std::mt19937_64& rng, std::size_t piece) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tembra::testutil
