// A power-loss model and any-call failure layer for tests.
#include "tembra/testutil/crash_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tembra::testutil {

namespace {

// One unflushed change of a file: a write of `bytes` at `offset`, or a
// truncation to `size`.
struct Change {
  // Selects which fields count: when set, only `size` is read; otherwise only `offset` and `bytes`
  // are.
  bool truncate = false;
  std::int64_t offset = 0;
  std::string bytes;
  std::int64_t size = 0;
};

// Changes an image the way the system changes a file, so bytes that were never written read as
// zero. Writing 4 bytes at offset 16 to a 10-byte image grows it to 20, with bytes 10 to 15 zero.
void applyChange(std::string& image, const Change& c) {
  if (c.truncate) {
    image.resize(static_cast<std::size_t>(c.size), '\0');
    return;
  }
  const std::size_t end = static_cast<std::size_t>(c.offset) + c.bytes.size();
  // Only ever grows: a write inside the image must keep the tail behind it.
  if (image.size() < end) image.resize(end, '\0');
  std::memcpy(image.data() + c.offset, c.bytes.data(), c.bytes.size());
}

}  // namespace

// Shared through a shared_ptr by the CrashFS, the function `Opener` returns and each open
// CrashFile, so files may outlive the CrashFS and all handles of one name act on the same model.
struct CrashFS::State {
  struct Tracked {
    // Content as of the first open or the last successful flush. `unflushed` holds the later
    // changes in the order they were recorded, which matters because a later write overlays an
    // earlier one.
    std::string durable;
    std::vector<Change> unflushed;
  };

  OpenFileFunc inner;
  mutable std::mutex mu;
  int calls = 0;                         // Guarded by mu.
  int failAt = 0;                        // absolute call number; 0: none. Guarded by mu.
  errors::Error failErr;                 // Guarded by mu.
  std::function<void(int, Op)> hook;     // Guarded by mu.
  std::map<std::string, Tracked> files;  // Guarded by mu.

  // Counts the call, runs the hook and returns the failure planned for it.
  errors::Error enter(Op op) {
    // Copied under the lock but run after it is released: a hook may then call CrashFS methods,
    // which take the same non-recursive mutex, or replace itself.
    std::function<void(int, Op)> h;
    errors::Error err;
    int n;
    {
      std::lock_guard<std::mutex> g(mu);
      n = ++calls;
      h = hook;
      if (n == failAt) {
        err = failErr;
        // A planned failure fires once; later calls go through again.
        failAt = 0;
      }
    }
    // Runs before the real call is made and after its failure was decided, so a FailCall(1) made
    // inside the hook hits the next counted call, not this one.
    if (h) h(n, op);
    return err;
  }

  void record(const std::string& path, Change c) {
    std::lock_guard<std::mutex> g(mu);
    files[path].unflushed.push_back(std::move(c));
  }

  // Makes every pending change of the name durable, whichever handle wrote it, as fsync works on
  // the file and not on the descriptor.
  void flush(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    Tracked& t = files[path];
    for (const Change& c : t.unflushed) applyChange(t.durable, c);
    t.unflushed.clear();
  }

  // The caller holds `mu` for as long as it uses the returned reference.
  const Tracked& find(const std::string& path) const {
    auto it = files.find(path);
    if (it == files.end()) throw std::runtime_error("crash layer: file not tracked: " + path);
    return it->second;
  }
};

namespace {

// Counted operations pass through `enter` first; a planned failure returns there, so the real file
// is not touched. Changes enter the model only once the inner call has succeeded.
class CrashFile final : public File {
 public:
  CrashFile(std::unique_ptr<File> inner, std::shared_ptr<CrashFS::State> st)
      : inner_(std::move(inner)), st_(std::move(st)) {}

  const std::string& Name() const override { return inner_->Name(); }
  int Fd() const override { return inner_->Fd(); }

  std::expected<std::size_t, errors::Error> ReadAt(char* buf, std::size_t n,
                                                   std::int64_t offset) override {
    if (auto err = st_->enter(Op::ReadAt)) return std::unexpected(err);
    return inner_->ReadAt(buf, n, offset);
  }
  std::expected<std::size_t, errors::Error> WriteAt(const char* buf, std::size_t n,
                                                    std::int64_t offset) override {
    if (auto err = st_->enter(Op::WriteAt)) return std::unexpected(err);
    auto r = inner_->WriteAt(buf, n, offset);
    if (r) st_->record(Name(), Change{false, offset, std::string(buf, n), 0});
    return r;
  }
  std::expected<std::size_t, errors::Error> WriteVAt(std::span<const std::string_view> parts,
                                                     std::int64_t offset) override {
    // Counts as one WriteAt however many parts there are. The base class default would issue, and
    // count, one call per part.
    if (auto err = st_->enter(Op::WriteAt)) return std::unexpected(err);
    auto r = inner_->WriteVAt(parts, offset);
    if (r) {
      std::string bytes;
      bytes.reserve(*r);
      for (std::string_view p : parts) bytes.append(p);
      st_->record(Name(), Change{false, offset, std::move(bytes), 0});
    }
    return r;
  }
  errors::Error Sync() override {
    return flushing(Op::Sync, [this] { return inner_->Sync(); });
  }
  errors::Error Datasync() override {
    return flushing(Op::Datasync, [this] { return inner_->Datasync(); });
  }
  // Not a flush: what it covers stays unflushed.
  errors::Error StartWriteback(std::int64_t offset, std::int64_t length) override {
    if (auto err = st_->enter(Op::StartWriteback)) return err;
    return inner_->StartWriteback(offset, length);
  }
  errors::Error Truncate(std::int64_t size) override {
    if (auto err = st_->enter(Op::Truncate)) return err;
    errors::Error err = inner_->Truncate(size);
    if (!err) st_->record(Name(), Change{true, 0, {}, size});
    return err;
  }
  std::expected<FileInfo, errors::Error> Stat() override {
    if (auto err = st_->enter(Op::Stat)) return std::unexpected(err);
    return inner_->Stat();
  }
  errors::Error Flock(int operation) override {
    if (auto err = st_->enter(Op::Flock)) return err;
    return inner_->Flock(operation);
  }
  std::expected<char*, errors::Error> Mmap(std::size_t length, int prot, int flags) override {
    if (auto err = st_->enter(Op::Mmap)) return std::unexpected(err);
    return inner_->Mmap(length, prot, flags);
  }
  std::expected<char*, errors::Error> MmapAt(char* addr, std::size_t length, int prot, int flags,
                                             std::int64_t offset) override {
    if (auto err = st_->enter(Op::Mmap)) return std::unexpected(err);
    return inner_->MmapAt(addr, length, prot, flags, offset);
  }
  // Record locks bypass `enter`: they are not counted, cannot be made to fail and do not shift the
  // call numbers a test relies on.
  errors::Error OfdLock(std::int64_t offset, std::int64_t length, short type) override {
    return inner_->OfdLock(offset, length, type);
  }
  std::expected<bool, errors::Error> OfdLocked(std::int64_t offset, std::int64_t length,
                                               short type) override {
    return inner_->OfdLocked(offset, length, type);
  }
  errors::Error Munmap(char* addr, std::size_t length) override {
    if (auto err = st_->enter(Op::Munmap)) return err;
    return inner_->Munmap(addr, length);
  }
  errors::Error Madvise(char* addr, std::size_t length, int advice) override {
    if (auto err = st_->enter(Op::Madvise)) return err;
    return inner_->Madvise(addr, length, advice);
  }
  errors::Error Mlock(char* addr, std::size_t length) override {
    if (auto err = st_->enter(Op::Mlock)) return err;
    return inner_->Mlock(addr, length);
  }
  errors::Error Munlock(char* addr, std::size_t length) override {
    if (auto err = st_->enter(Op::Munlock)) return err;
    return inner_->Munlock(addr, length);
  }
  errors::Error Close() override {
    // Only the first close is counted and can fail by plan; repeated ones go straight to the inner
    // file.
    if (closed_) return inner_->Close();
    closed_ = true;
    if (auto err = st_->enter(Op::Close)) {
      (void)inner_->Close();  // the descriptor goes either way
      return err;
    }
    return inner_->Close();
  }

 private:
  // Shared path of Sync and Datasync. If the call fails, by plan or for real, the pending changes
  // stay unflushed.
  template <typename F>
  errors::Error flushing(Op op, F call) {
    if (auto err = st_->enter(op)) return err;
    errors::Error err = call();
    if (!err) st_->flush(Name());
    return err;
  }

  std::unique_ptr<File> inner_;
  std::shared_ptr<CrashFS::State> st_;
  bool closed_ = false;
};

// The whole content of `f`, read through its own calls.
std::string readAll(File& f) {
  std::string out;
  char buf[65536];
  // Only a short read marks the end, so a file of exactly 65536 bytes takes a second read that
  // returns 0.
  for (std::int64_t off = 0;; off += static_cast<std::int64_t>(sizeof buf)) {
    auto r = f.ReadAt(buf, sizeof buf, off);
    if (!r)
      throw std::runtime_error("crash layer: reading " + f.Name() + ": " + r.error().Message());
    out.append(buf, *r);
    if (*r < sizeof buf) return out;
  }
}

}  // namespace

CrashFS::CrashFS(OpenFileFunc inner) : st_(std::make_shared<State>()) {
  st_->inner = inner ? std::move(inner) : OpenFileFunc(OpenOsFile);
}

OpenFileFunc CrashFS::Opener() {
  std::shared_ptr<State> st = st_;
  return [st](const std::string& path, int flags,
              mode_t mode) -> std::expected<std::unique_ptr<File>, errors::Error> {
    // Directory handles are passed through unwrapped: not counted and not tracked.
    if ((flags & O_DIRECTORY) != 0) return st->inner(path, flags, mode);
    if (auto err = st->enter(Op::Open)) return std::unexpected(err);
    auto f = st->inner(path, flags, mode);
    if (!f) return std::unexpected(f.error());
    bool known;
    {
      std::lock_guard<std::mutex> g(st->mu);
      // A name seen before keeps its model, since closing and reopening a file flushes nothing.
      // Only on the first open is the content found there taken as durable.
      known = st->files.contains((*f)->Name());
    }
    if (!known) {
      // Reads through the inner file, so these calls are not counted. The open flags must permit
      // reading, or readAll throws.
      std::string content = readAll(**f);
      std::lock_guard<std::mutex> g(st->mu);
      st->files[(*f)->Name()].durable = std::move(content);
    }
    return std::make_unique<CrashFile>(std::move(*f), st);
  };
}

// `n` counts from now: after 5 calls, FailCall(3) plans call 8. Zero or less cancels the plan, and
// a new plan replaces the old one.
void CrashFS::FailCall(int n, errors::Error err) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->failAt = n > 0 ? st_->calls + n : 0;
  st_->failErr = std::move(err);
}

int CrashFS::Calls() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->calls;
}

void CrashFS::ResetCalls() {
  std::lock_guard<std::mutex> g(st_->mu);
  // Keeps the distance to a planned failure: with 5 calls made and call 8 planned, it becomes call
  // 3 of the new count.
  if (st_->failAt > 0) st_->failAt -= st_->calls;
  st_->calls = 0;
}

void CrashFS::SetHook(std::function<void(int n, Op op)> hook) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->hook = std::move(hook);
}

std::string CrashFS::Durable(const std::string& path) const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->find(path).durable;
}

// The file as the running program sees it, built on a copy so the model stays as it was.
std::string CrashFS::Everything(const std::string& path) const {
  std::lock_guard<std::mutex> g(st_->mu);
  const State::Tracked& t = st_->find(path);
  std::string image = t.durable;
  for (const Change& c : t.unflushed) applyChange(image, c);
  return image;
}

// One possible content after a power loss: each unflushed truncation and each piece of a write
// survives by its own coin toss. Survivors are applied in recorded order, and the same generator
// state gives the same image. `piece` must not be zero.
std::string CrashFS::Torn(const std::string& path, std::mt19937_64& rng, std::size_t piece) const {
  std::lock_guard<std::mutex> g(st_->mu);
  const State::Tracked& t = st_->find(path);
  std::string image = t.durable;
  std::bernoulli_distribution keep(0.5);
  for (const Change& c : t.unflushed) {
    if (c.truncate) {
      if (keep(rng)) applyChange(image, c);
      continue;
    }
    // Pieces end at multiples of `piece` bytes of the file.
    std::size_t done = 0;
    while (done < c.bytes.size()) {
      const std::size_t at = static_cast<std::size_t>(c.offset) + done;
      // With `piece` 4096, 5000 bytes at offset 1000 split into 3096 bytes up to offset 4096, then
      // the remaining 1904.
      const std::size_t n = std::min(c.bytes.size() - done, piece - at % piece);
      // A lost piece leaves the older bytes in place, or zeros if a surviving later change extends
      // the image past it.
      if (keep(rng)) {
        applyChange(image,
                    Change{false, static_cast<std::int64_t>(at), c.bytes.substr(done, n), 0});
      }
      done += n;
    }
  }
  return image;
}

}  // namespace tembra::testutil
