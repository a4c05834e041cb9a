// The operating system's files for the engine, errno conversion, and the
// handle's file lock and mapping.
#include "tembra/stovar_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tembra/db.h"

namespace tembra {

errors::Error ErrnoError(int err) {
  // One value per errno, made on its first use (so that a process which meets
  // no error builds none); numbers outside the table get a fresh value.
  static std::mutex mu;
  static std::array<errors::Error, 256> table;
  // Numbers 1 to 255 index the table directly; the check keeps zero, negative and larger ones, 256
  // included, away from it.
  if (err <= 0 || err >= static_cast<int>(table.size()))
    return errors::Error::New(fmt::format("errno {}", err));
  // Held for both the filling of the slot and the copy made by the return, so concurrent first
  // uses of one errno still share a single value.
  std::lock_guard lock(mu);
  errors::Error& slot = table[err];
  if (!slot) {
    char buf[256];
    // This is the GNU form of strerror_r, which returns the text and may leave buf untouched, so
    // the result is used and not buf.
    std::string text = strerror_r(err, buf, sizeof buf);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    slot = errors::Error::New(std::move(text));
  }
  return slot;
}

std::expected<std::size_t, errors::Error> File::WriteVAt(std::span<const std::string_view> parts,
                                                         std::int64_t offset) {
  std::size_t done = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // Each part lands right behind the previous one: with offset 10 and parts of 100 and 3 bytes,
    // the writes start at 10 and 110. Adding part.size() relies on WriteAt writing everything or
    // failing.
    auto r = WriteAt(part.data(), part.size(), offset + static_cast<std::int64_t>(done));
    if (!r) return r;
    done += part.size();
  }
  return done;
}

namespace {

// A File whose operations are the plain system calls.
class OsFile final : public File {
 public:
  OsFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  // An error from this close is dropped; a caller that needs it has to call Close itself first.
  ~OsFile() override { (void)Close(); }

  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_; }

  std::expected<std::size_t, errors::Error> ReadAt(char* buf, std::size_t n,
                                                   std::int64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, offset + static_cast<std::int64_t>(done));
      if (r < 0) {
        // An interrupted call moved no bytes, so done is unchanged and the same range is asked for
        // again.
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoError(errno));
      }
      if (r == 0) break;  // end of file
      done += static_cast<std::size_t>(r);
    }
    return done;
  }

  std::expected<std::size_t, errors::Error> WriteAt(const char* buf, std::size_t n,
                                                    std::int64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, buf + done, n - done, offset + static_cast<std::int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoError(errno));
      }
      done += static_cast<std::size_t>(r);
    }
    return done;
  }

  std::expected<std::size_t, errors::Error> WriteVAt(std::span<const std::string_view> parts,
                                                     std::int64_t offset) override {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    std::size_t total = 0;
    for (std::string_view part : parts) {
      // Skipping empty parts gives every iovec a non-zero length. When all parts are empty, the
      // loop below never runs and the result is 0 without a system call.
      if (part.empty()) continue;
      iov.push_back(iovec{const_cast<char*>(part.data()), part.size()});
      total += part.size();
    }
    std::size_t first = 0;  // the first part not yet written completely
    std::int64_t off = offset;
    while (first < iov.size()) {
      // One pwritev accepts at most IOV_MAX entries. With a limit of 1024, 1500 parts go out as
      // 1024 and then 476, if no write is short.
      const int n = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
      ssize_t r = ::pwritev(fd_, iov.data() + first, n, off);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoError(errno));
      }
      off += r;
      // A short write: go on from the first byte not written.
      std::size_t left = static_cast<std::size_t>(r);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return total;
  }

  errors::Error Sync() override { return check(::fsync(fd_)); }
  errors::Error Datasync() override { return check(::fdatasync(fd_)); }
  errors::Error StartWriteback(std::int64_t offset, std::int64_t length) override {
    return check(::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE));
  }
  errors::Error Truncate(std::int64_t size) override { return check(::ftruncate(fd_, size)); }

  std::expected<FileInfo, errors::Error> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(ErrnoError(errno));
    return FileInfo{st.st_size, st.st_mode, st.st_dev, st.st_ino};
  }

  errors::Error Flock(int operation) override {
    for (;;) {
      // The leading :: is needed, because tembra declares its own flock, mmap and munmap, which
      // would hide the system calls here.
      if (::flock(fd_, operation) == 0) return {};
      if (errno != EINTR) return ErrnoError(errno);
    }
  }

  std::expected<char*, errors::Error> Mmap(std::size_t length, int prot, int flags) override {
    void* p = ::mmap(nullptr, length, prot, flags, fd_, 0);
    // Failure is signalled by MAP_FAILED, which is not a null pointer, so a null check would miss
    // it.
    if (p == MAP_FAILED) return std::unexpected(ErrnoError(errno));
    return static_cast<char*>(p);
  }
  errors::Error Munmap(char* addr, std::size_t length) override {
    // Needs only the address and length, not fd_, since a mapping stays valid after its descriptor
    // is closed.
    return check(::munmap(addr, length));
  }
  errors::Error Madvise(char* addr, std::size_t length, int advice) override {
    return check(::madvise(addr, length, advice));
  }
  errors::Error Mlock(char* addr, std::size_t length) override {
    return check(::mlock(addr, length));
  }
  errors::Error Munlock(char* addr, std::size_t length) override {
    return check(::munlock(addr, length));
  }

  errors::Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the call, so that a later Close or the destructor cannot close the same
    // number again after another open has been given it.
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; no retry.
    return check(::close(fd));
  }

 private:
  // Reads errno, so the system call has to be the argument itself, with nothing between that could
  // overwrite errno.
  static errors::Error check(int rc) { return rc == 0 ? errors::Error() : ErrnoError(errno); }

  std::string name_;
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<File>, errors::Error> OpenOsFile(const std::string& path, int flags,
                                                               mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errors::Wrapf(ErrnoError(errno), "open {}", path));
  return std::make_unique<OsFile>(path, fd);
}

errors::Error flock(DB& db, bool exclusive, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  // The attempt is non-blocking because a blocking one would leave the loop no chance to enforce
  // the timeout.
  const int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const errors::Error wouldBlock = ErrnoError(EWOULDBLOCK);
  for (;;) {
    errors::Error err = db.file->Flock(how);
    if (!err) return {};
    if (err != wouldBlock) return err;
    // A zero timeout waits without limit. Otherwise the loop gives up when another sleep would
    // pass the limit: with 120 ms the threshold is 70 ms, so tries at about 0, 50 and 100 ms end
    // in ErrTimeout. Below 50 ms the threshold is negative and the first busy try is the last.
    if (timeout != std::chrono::nanoseconds::zero() &&
        std::chrono::steady_clock::now() - start > timeout - flockRetryTimeout) {
      return errors::ErrTimeout;
    }
    std::this_thread::sleep_for(flockRetryTimeout);
  }
}

errors::Error funlock(DB& db) { return db.file->Flock(LOCK_UN); }

errors::Error mmap(DB& db, std::int64_t size) {
  auto b = db.file->Mmap(static_cast<std::size_t>(size), PROT_READ, MAP_SHARED | db.MmapFlags);
  if (!b) return b.error();
  // The advice only tunes read-ahead, so a system without the call (ENOSYS) can still use the
  // mapping.
  if (errors::Error err = db.file->Madvise(*b, static_cast<std::size_t>(size), MADV_RANDOM);
      err && err != ErrnoError(ENOSYS)) {
    (void)db.file->Munmap(*b, static_cast<std::size_t>(size));
    return errors::Error::WithCause("madvise: " + err.Message(), err);
  }
  // The handle is changed only after both calls succeed. These lines overwrite what is recorded,
  // so an earlier mapping must be released through munmap first or its address is lost.
  db.dataref = *b;
  db.data = *b;
  db.datasz = size;
  return {};
}

errors::Error munmap(DB& db) {
  if (db.dataref == nullptr) return {};
  errors::Error err = db.file->Munmap(db.dataref, static_cast<std::size_t>(db.datasz));
  // Cleared even when the release failed, so a second call does nothing and no one reads through
  // the old address.
  db.dataref = nullptr;
  db.data = nullptr;
  db.datasz = 0;
  return err;
}

}  // namespace tembra
