// The operating system's files for the engine, errno conversion, and the
// handle's file lock and mapping.
#include "tembra/stovar_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tembra/db.h"
#include "tembra/internal/access.h"

namespace tembra {

// Wraps the Linux system calls for files, locks and mappings so that failures come back as error
// values made from errno. OsFile implements File over one descriptor that it owns, and the free
// functions below use a DB's File to lock the database and to map it. A mapping goes either where
// the kernel chooses or into address space reserved beforehand, where mmapGrow can extend it
// without moving its base. mmap has to come before mmapGrow, and munmap clears the data pointers
// and size that both leave in the handle.
errors::Error ErrnoError(int err) {
  // One value per errno, made on its first use (so that a process which meets
  // no error builds none); numbers outside the table get a fresh value.
  static std::mutex mu;
  static std::array<errors::Error, 256> table;
  // Slot 0 would mean success, and the table ends at 255, so errno 256 gives the text "errno 256".
  if (err <= 0 || err >= static_cast<int>(table.size()))
    return errors::Error::New(fmt::format("errno {}", err));
  // The lock covers both the filling of the slot and the copy taken on return, so two threads
  // meeting the same errno first do not race.
  std::lock_guard lock(mu);
  errors::Error& slot = table[err];
  if (!slot) {
    char buf[256];
    std::string text = strerror_r(err, buf, sizeof buf);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    slot = errors::Error::New(std::move(text));
  }
  return slot;
}

// The parts go out one after another as if joined: "ab", "" and "cde" at offset 100 become writes
// at 100 and 102, and the result is 5. It counts whole parts, so it relies on WriteAt writing
// everything or failing. After a failure the earlier parts stay written.
std::expected<std::size_t, errors::Error> File::WriteVAt(std::span<const std::string_view> parts,
                                                         std::int64_t offset) {
  std::size_t done = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    auto r = WriteAt(part.data(), part.size(), offset + static_cast<std::int64_t>(done));
    if (!r) return r;
    done += part.size();
  }
  return done;
}

// MAP_FIXED replaces whatever is mapped in the range, so the caller must own all of it. The
// address and offset must be multiples of the page size.
std::expected<char*, errors::Error> File::MmapAt(char* addr, std::size_t length, int prot,
                                                int flags, std::int64_t offset) {
  void* p = ::mmap(addr, length, prot, flags | MAP_FIXED, Fd(), offset);
  if (p == MAP_FAILED) return std::unexpected(ErrnoError(errno));
  return static_cast<char*>(p);
}

namespace {

// A length of 0 reaches to the end of the file however far it grows. Open file description locks
// require l_pid to be 0.
struct flock ofdRange(std::int64_t offset, std::int64_t length, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  fl.l_pid = 0;
  return fl;
}

}  // namespace

// F_OFD_SETLK does not wait, so a conflict returns at once as the EAGAIN error. The lock belongs
// to the open file description, so two separate opens conflict even within one process.
errors::Error File::OfdLock(std::int64_t offset, std::int64_t length, short type) {
  struct flock fl = ofdRange(offset, length, type);
  for (;;) {
    if (::fcntl(Fd(), F_OFD_SETLK, &fl) == 0) return {};
    if (errno == EINTR) continue;
    // EACCES is what some systems report for a conflicting lock.
    return ErrnoError(errno == EACCES ? EAGAIN : errno);
  }
}

std::expected<bool, errors::Error> File::OfdLocked(std::int64_t offset, std::int64_t length,
                                                   short type) {
  struct flock fl = ofdRange(offset, length, type);
  for (;;) {
    // The kernel sets l_type to F_UNLCK when the asked lock could be placed, and otherwise
    // overwrites fl with a lock that stands in the way. Nothing is acquired here.
    if (::fcntl(Fd(), F_OFD_GETLK, &fl) == 0) return fl.l_type != F_UNLCK;
    if (errno == EINTR) continue;
    return std::unexpected(ErrnoError(errno));
  }
}

// The flag belongs to the open file description, so descriptors duplicated from this one change
// too.
errors::Error File::ClearNonblock() {
  const int fd = Fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ErrnoError(errno);
  if ((flags & O_NONBLOCK) == 0) return {};
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return ErrnoError(errno);
  return {};
}

namespace {

// A File whose operations are the plain system calls.
class OsFile final : public File {
 public:
  OsFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  // An error from closing is lost here; a caller that needs it must call Close itself first.
  ~OsFile() override { (void)Close(); }

  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_; }

  // A count below n means that the end of the file was reached: asking for 4096 bytes with 1000
  // left reads 1000, then 0, and returns 1000. An error discards the count.
  std::expected<std::size_t, errors::Error> ReadAt(char* buf, std::size_t n,
                                                   std::int64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, offset + static_cast<std::int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoError(errno));
      }
      if (r == 0) break;  // end of file
      done += static_cast<std::size_t>(r);
    }
    return done;
  }

  // Short writes are continued, so success means all n bytes. After an error, the bytes already
  // written remain in the file.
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
    // A private copy of the parts is needed because the base and length of a half-written entry
    // are changed below.
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    std::size_t total = 0;
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      iov.push_back(iovec{const_cast<char*>(part.data()), part.size()});
      total += part.size();
    }
    std::size_t first = 0;  // the first part not yet written completely
    std::int64_t off = offset;
    while (first < iov.size()) {
      // The kernel refuses more than IOV_MAX entries in one call, so longer lists go out in
      // batches.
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
    // The fields are filled by position, so this order must match the one in FileInfo.
    return FileInfo{st.st_size, st.st_mode, st.st_dev, st.st_ino, st.st_nlink};
  }

  errors::Error Flock(int operation) override {
    for (;;) {
      if (::flock(fd_, operation) == 0) return {};
      if (errno != EINTR) return ErrnoError(errno);
    }
  }

  std::expected<char*, errors::Error> Mmap(std::size_t length, int prot, int flags) override {
    void* p = ::mmap(nullptr, length, prot, flags, fd_, 0);
    if (p == MAP_FAILED) return std::unexpected(ErrnoError(errno));
    return static_cast<char*>(p);
  }
  errors::Error Munmap(char* addr, std::size_t length) override {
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
    // Clearing the member first makes a second Close, such as the destructor's, do nothing.
    // Otherwise it could close an unrelated file that has since been given the same number.
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; no retry.
    return check(::close(fd));
  }

 private:
  static errors::Error check(int rc) { return rc == 0 ? errors::Error() : ErrnoError(errno); }

  std::string name_;
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<File>, errors::Error> OpenOsFile(const std::string& path, int flags,
                                                               mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs this process starts, which would otherwise
    // hold the open file, and with it any flock, after the handle is closed.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errors::Wrapf(ErrnoError(errno), "open {}", path));
  return std::make_unique<OsFile>(path, fd);
}

errors::Error flock(DB& db, bool exclusive, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  // flock has no timeout of its own, so each attempt is non-blocking and the loop waits between
  // attempts.
  const int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const errors::Error wouldBlock = ErrnoError(EWOULDBLOCK);
  for (;;) {
    errors::Error err = internals(db).file()->Flock(how);
    if (!err) return {};
    if (err != wouldBlock) return err;
    // Zero means to wait without limit. Otherwise it gives up when another sleep would overrun:
    // with a retry interval of 50 ms, a timeout of 1 s ends after 950 ms. A timeout shorter than
    // the interval still gets one attempt.
    if (timeout != std::chrono::nanoseconds::zero() &&
        std::chrono::steady_clock::now() - start > timeout - flockRetryTimeout) {
      return errors::ErrTimeout;
    }
    std::this_thread::sleep_for(flockRetryTimeout);
  }
}

errors::Error funlock(DB& db) { return internals(db).file()->Flock(LOCK_UN); }

errors::Error mmap(DB& db, std::int64_t size) {
  const DBInternals<DB> in = internals(db);
  // Into the start of the reservation when there is one that holds it.
  auto b =
      in.reserved() != nullptr && size <= in.reservedsz()
          ? in.file()->MmapAt(in.reserved(), static_cast<std::size_t>(size), PROT_READ,
                              MAP_SHARED | db.MmapFlags, 0)
          : in.file()->Mmap(static_cast<std::size_t>(size), PROT_READ, MAP_SHARED | db.MmapFlags);
  if (!b) return b.error();
  // The advice only turns off read-ahead, so a kernel without madvise (ENOSYS) is accepted.
  if (errors::Error err = in.file()->Madvise(*b, static_cast<std::size_t>(size), MADV_RANDOM);
      err && err != ErrnoError(ENOSYS)) {
    // A mapping inside the reservation must not simply be unmapped, as another mapping could then
    // take the hole. It is covered with inaccessible pages again, so the range stays reserved.
    if (in.reserved() != nullptr && *b == in.reserved()) {
      (void)::mmap(*b, static_cast<std::size_t>(size), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    } else {
      (void)in.file()->Munmap(*b, static_cast<std::size_t>(size));
    }
    return errors::Error::WithCause("madvise: " + err.Message(), err);
  }
  // The handle is changed only after each step has succeeded, so a failed call leaves its fields
  // as they were.
  in.dataref() = *b;
  in.data() = *b;
  in.datasz() = size;
  return {};
}

errors::Error munmap(DB& db) {
  const DBInternals<DB> in = internals(db);
  errors::Error err;
  if (in.reserved() != nullptr) {
    // The file's pieces and the rest of the reservation go together.
    err = in.file()->Munmap(in.reserved(), static_cast<std::size_t>(in.reservedsz()));
    in.reserved() = nullptr;
    in.reservedsz() = 0;
  } else if (in.dataref() != nullptr) {
    err = in.file()->Munmap(in.dataref(), static_cast<std::size_t>(in.datasz()));
  }
  // The fields are cleared even when unmapping failed, so a second call finds nothing to unmap and
  // returns no error.
  in.dataref() = nullptr;
  in.data() = nullptr;
  in.datasz() = 0;
  return err;
}

// PROT_NONE with MAP_NORESERVE claims addresses but no memory; touching them faults until file
// pieces are mapped over them.
std::expected<char*, errors::Error> reserveAddressSpace(std::int64_t size) {
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(ErrnoError(errno));
  return static_cast<char*>(p);
}

void releaseAddressSpace(char* addr, std::int64_t size) {
  (void)::munmap(addr, static_cast<std::size_t>(size));
}

std::int64_t addressSpaceLeft() {
  struct rlimit rl {};
  // Having no limit, or being unable to read it, counts as unbounded room.
  if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  const std::int64_t limit =
      rl.rlim_cur > static_cast<rlim_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(rl.rlim_cur);
  // The first figure of /proc/self/statm is the mapped size in pages.
  std::int64_t used = 0;
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[128];
    // One byte is kept back for the terminator that strtoll needs.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      buf[n] = 0;
      // With 1000 pages of 4096 bytes in use and a limit of 1 GiB, 4096000 is subtracted and
      // 1069645824 is left. If statm cannot be read, used stays 0 and the whole limit is returned.
      used = std::strtoll(buf, nullptr, 10) * systemPageSize();
    }
  }
  return limit > used ? limit - used : 0;
}

std::int64_t systemPageSize() {
  static const std::int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

// Maps only the part of the file from the current size up to the new one, right behind what is
// mapped, so pointers into the old part stay valid. The caller must ensure that a reservation
// exists and holds size, that size is above the current one, and that the current size is a
// multiple of the page size, since it is also the file offset.
errors::Error mmapGrow(DB& db, std::int64_t size) {
  const DBInternals<DB> in = internals(db);
  const std::int64_t from = in.datasz();
  const std::size_t len = static_cast<std::size_t>(size - from);
  auto b = in.file()->MmapAt(in.reserved() + from, len, PROT_READ, MAP_SHARED | db.MmapFlags, from);
  if (!b) return b.error();
  if (errors::Error err = in.file()->Madvise(*b, len, MADV_RANDOM);
      err && err != ErrnoError(ENOSYS)) {
    // Back to an inaccessible part of the reservation.
    (void)::mmap(*b, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
                 0);
    return errors::Error::WithCause("madvise: " + err.Message(), err);
  }
  // The size is published last and with release order, so a thread that loads it with acquire
  // finds the new pages already mapped.
  std::atomic_ref<std::int64_t>(in.datasz()).store(size, std::memory_order_release);
  return {};
}

}  // namespace tembra
