// A recording, failure-injecting system layer for tests.
#include "tembra/testutil/fault_file.h"

#include <array>
#include <mutex>
#include <optional>

namespace tembra::testutil {

// Wraps real files so that a test can watch the system calls made on them and make chosen ones
// fail. The function returned by Opener opens a file and hands back a FaultFile that shares one
// State with the FaultFS object. A system call on that file first goes through State::enter, which
// logs it, runs the hook and answers with the planned error, if there is one. Apart from Close,
// the inner file is touched only when there is no such error. Plans, hooks and the path filter sit
// in State under one mutex, so changing them also affects files already open.
const char* OpName(Op op) {
  // Indexed by the numeric value of Op, so the names must stay in the order of the enum; an
  // operation added without a name here would yield a null pointer.
  static constexpr std::array<const char*, kOpCount> names = {
      "open",  "readAt", "writeAt", "sync",  "datasync", "startWriteback", "truncate", "stat",
      "flock", "mmap",   "munmap",  "madvise", "mlock",  "munlock",  "close",
      "ofdLock"};
  return names[static_cast<int>(op)];
}

errors::Error InjectedError(const std::string& what) {
  return errors::Error::New("injected " + what + " failure");
}

struct FaultFS::State {
  struct Plan {
    Op op;
    int remaining;  // calls to let through before failing; -1: fail every call
    errors::Error err;
  };

  mutable std::mutex mu;
  std::vector<Call> calls;                                       // Guarded by mu.
  std::array<int, kOpCount> counts{};                            // Guarded by mu.
  std::vector<Plan> plans;                                       // Guarded by mu.
  std::array<std::function<void(const Call&)>, kOpCount> hooks;  // Guarded by mu.
  std::string suffix;                                            // Guarded by mu.

  // Records the call and returns the failure planned for it, if any.
  errors::Error enter(const Call& c) {
    // Copied under the lock and called after its release: the mutex is not recursive, so a hook
    // that calls back into FaultFS, say Count or FailNth, would otherwise deadlock.
    std::function<void(const Call&)> hook;
    errors::Error err;
    {
      std::lock_guard<std::mutex> g(mu);
      // The length test comes first because the subtraction would wrap for a path shorter than the
      // suffix. A call on a path that does not match leaves no trace: no record, no plan advanced,
      // no hook run.
      if (c.path.size() < suffix.size() ||
          c.path.compare(c.path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return {};
      }
      calls.push_back(c);
      counts[static_cast<int>(c.op)]++;
      hook = hooks[static_cast<int>(c.op)];
      // The outcome is settled before the hook runs, so a plan added by the hook applies to later
      // calls, and a Clear from the hook does not lift a failure already picked for this one.
      for (auto it = plans.begin(); it != plans.end(); ++it) {
        if (it->op != c.op) continue;
        if (it->remaining < 0) {
          err = it->err;
          break;
        }
        if (it->remaining == 0) {
          err = it->err;
          // Erasing invalidates the iterator, so the loop must end here.
          plans.erase(it);
          break;
        }
        it->remaining--;
      }
    }
    if (hook) hook(c);
    return err;
  }
};

namespace {

// Name and Fd pass straight through and are not recorded. A file destroyed without Close records
// no Close call.
class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> inner, std::shared_ptr<FaultFS::State> st)
      : inner_(std::move(inner)), st_(std::move(st)) {}

  const std::string& Name() const override { return inner_->Name(); }
  int Fd() const override { return inner_->Fd(); }

  std::expected<std::size_t, errors::Error> ReadAt(char* buf, std::size_t n,
                                                   std::int64_t offset) override {
    if (auto err = enter(Op::ReadAt, offset, n)) return std::unexpected(err);
    return inner_->ReadAt(buf, n, offset);
  }
  std::expected<std::size_t, errors::Error> WriteAt(const char* buf, std::size_t n,
                                                    std::int64_t offset) override {
    if (auto err = enter(Op::WriteAt, offset, n)) return std::unexpected(err);
    return inner_->WriteAt(buf, n, offset);
  }
  std::expected<std::size_t, errors::Error> WriteVAt(std::span<const std::string_view> parts,
                                                     std::int64_t offset) override {
    // The sizes are summed before anything is written, so parts of 16 and 4080 bytes are logged as
    // one write of 4096, and an injected failure loses all of them together.
    std::size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    if (auto err = enter(Op::WriteAt, offset, n)) return std::unexpected(err);
    return inner_->WriteVAt(parts, offset);
  }
  errors::Error Sync() override {
    if (auto err = enter(Op::Sync, 0, 0)) return err;
    return inner_->Sync();
  }
  errors::Error Datasync() override {
    if (auto err = enter(Op::Datasync, 0, 0)) return err;
    return inner_->Datasync();
  }
  errors::Error StartWriteback(std::int64_t offset, std::int64_t length) override {
    if (auto err = enter(Op::StartWriteback, offset, length)) return err;
    return inner_->StartWriteback(offset, length);
  }
  errors::Error Truncate(std::int64_t size) override {
    if (auto err = enter(Op::Truncate, 0, size)) return err;
    return inner_->Truncate(size);
  }
  std::expected<FileInfo, errors::Error> Stat() override {
    if (auto err = enter(Op::Stat, 0, 0)) return std::unexpected(err);
    return inner_->Stat();
  }
  errors::Error Flock(int operation) override {
    // The lock operation travels in Call::offset, as flock has no file position.
    if (auto err = enter(Op::Flock, operation, 0)) return err;
    return inner_->Flock(operation);
  }
  std::expected<char*, errors::Error> Mmap(std::size_t length, int prot, int flags) override {
    if (auto err = enter(Op::Mmap, 0, length)) return std::unexpected(err);
    return inner_->Mmap(length, prot, flags);
  }
  std::expected<char*, errors::Error> MmapAt(char* addr, std::size_t length, int prot, int flags,
                                             std::int64_t offset) override {
    if (auto err = enter(Op::Mmap, offset, length)) return std::unexpected(err);
    return inner_->MmapAt(addr, length, prot, flags, offset);
  }
  errors::Error OfdLock(std::int64_t offset, std::int64_t length, short type) override {
    if (auto err = enter(Op::OfdLock, offset, static_cast<std::size_t>(length))) return err;
    return inner_->OfdLock(offset, length, type);
  }
  std::expected<bool, errors::Error> OfdLocked(std::int64_t offset, std::int64_t length,
                                               short type) override {
    // Testing a lock shares the OfdLock counter with taking and releasing one, so a plan for the
    // second OfdLock call may hit either kind.
    if (auto err = enter(Op::OfdLock, offset, static_cast<std::size_t>(length))) {
      return std::unexpected(err);
    }
    return inner_->OfdLocked(offset, length, type);
  }
  errors::Error Munmap(char* addr, std::size_t length) override {
    if (auto err = enter(Op::Munmap, 0, length)) return err;
    return inner_->Munmap(addr, length);
  }
  errors::Error Madvise(char* addr, std::size_t length, int advice) override {
    // The advice value is recorded in Call::offset; the address is not recorded.
    if (auto err = enter(Op::Madvise, advice, length)) return err;
    return inner_->Madvise(addr, length, advice);
  }
  errors::Error Mlock(char* addr, std::size_t length) override {
    if (auto err = enter(Op::Mlock, 0, length)) return err;
    return inner_->Mlock(addr, length);
  }
  errors::Error Munlock(char* addr, std::size_t length) override {
    if (auto err = enter(Op::Munlock, 0, length)) return err;
    return inner_->Munlock(addr, length);
  }
  errors::Error Close() override {
    // A repeated Close goes directly to the inner file, so at most one Close per file is counted.
    // The flag is set before the plan is consulted, so an injected failure uses up that one call
    // too.
    if (closed_) return inner_->Close();
    closed_ = true;
    if (auto err = enter(Op::Close, 0, 0)) {
      (void)inner_->Close();  // the descriptor goes either way
      return err;
    }
    return inner_->Close();
  }

 private:
  errors::Error enter(Op op, std::int64_t offset, std::size_t size) {
    // Callers with signed lengths pass them through size_t; the cast back restores the original
    // value, negative ones included.
    return st_->enter(Call{op, inner_->Name(), offset, static_cast<std::int64_t>(size)});
  }

  std::unique_ptr<File> inner_;
  std::shared_ptr<FaultFS::State> st_;
  bool closed_ = false;
};

}  // namespace

FaultFS::FaultFS() : st_(std::make_shared<State>()) {}

OpenFileFunc FaultFS::Opener() {
  // The lambda holds the state itself, not `this`, so the returned function stays usable after the
  // FaultFS object is gone.
  std::shared_ptr<State> st = st_;
  return [st](const std::string& path, int flags,
              mode_t mode) -> std::expected<std::unique_ptr<File>, errors::Error> {
    // The open flags are recorded in Call::offset. Because this runs before the real open, a
    // planned failure creates or truncates nothing, and an open that the system refuses is still
    // counted.
    if (auto err = st->enter(Call{Op::Open, path, flags, 0})) return std::unexpected(err);
    auto f = OpenOsFile(path, flags, mode);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<FaultFile>(std::move(*f), st);
  };
}

void FaultFS::FailNth(Op op, int n, errors::Error err) {
  std::lock_guard<std::mutex> g(st_->mu);
  // The plan keeps the number of calls to let through. With n = 2 it starts at 1: the next
  // matching call lowers it to 0 and passes, and the one after fails and removes the plan.
  st_->plans.push_back(State::Plan{op, n - 1, std::move(err)});
}

void FaultFS::FailAll(Op op, errors::Error err) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->plans.push_back(State::Plan{op, -1, std::move(err)});
}

void FaultFS::Clear() {
  std::lock_guard<std::mutex> g(st_->mu);
  // The call log, the counts and the path suffix survive a Clear.
  st_->plans.clear();
  for (auto& h : st_->hooks) h = nullptr;
}

void FaultFS::SetHook(Op op, std::function<void(const Call&)> hook) {
  std::lock_guard<std::mutex> g(st_->mu);
  // There is one slot per operation, so a new hook replaces the earlier one, and an empty function
  // switches it off.
  st_->hooks[static_cast<int>(op)] = std::move(hook);
}

int FaultFS::Count(Op op) const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->counts[static_cast<int>(op)];
}

std::vector<Call> FaultFS::Calls() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->calls;
}

void FaultFS::ResetCounts() {
  std::lock_guard<std::mutex> g(st_->mu);
  // Plans are left alone: one that had two calls still to let through keeps that number.
  st_->calls.clear();
  st_->counts.fill(0);
}

void FaultFS::OnlyPathsEndingWith(std::string suffix) {
  std::lock_guard<std::mutex> g(st_->mu);
  // The filter is applied as calls arrive, so records made under the earlier suffix stay in the
  // log.
  st_->suffix = std::move(suffix);
}

}  // namespace tembra::testutil
