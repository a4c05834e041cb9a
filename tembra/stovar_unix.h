// The engine's one thin layer over the operating system, and the platform glue
// of the database handle (file lock, map and unmap).
//
// Every system call the engine makes goes through a `File`: the one returned by
// `Options::OpenFile` (or by `OpenOsFile` when that is absent). A test puts a
// wrapper there that records, fails or alters calls (tembra/testutil/). The
// errno of a failed call becomes an error in exactly one place, `ErrnoError`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tembra/errors/errors.h"

namespace tembra {

class DB;

// What Stat reports about an open file.
struct FileInfo {
  std::int64_t size = 0;
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t nlink = 0;
};

// An open file and the system calls made on it or on memory mapped from it.
// Results: errors are those of ErrnoError (message of the errno, identity per
// errno) unless a wrapper returns others. One object is used by one database
// handle; calls on it are serialised by the handle's locks, except ReadAt,
// which readers may issue concurrently.
class File {
 public:
  virtual ~File() = default;

  // The name the file was opened with.
  virtual const std::string& Name() const = 0;
  // The descriptor, or -1 once closed.
  virtual int Fd() const = 0;

  // Reads up to `n` bytes at `offset`. Returns the count read, which is below
  // `n` only when the end of the file was reached.
  virtual std::expected<std::size_t, errors::Error> ReadAt(char* buf, std::size_t n,
                                                           std::int64_t offset) = 0;
  // Writes all `n` bytes at `offset` (retrying short writes). Returns `n`, or
  // an error with the count written so far lost.
  virtual std::expected<std::size_t, errors::Error> WriteAt(const char* buf, std::size_t n,
                                                            std::int64_t offset) = 0;
  // Writes the byte strings of `parts` one after another from `offset`, as
  // one positioned write of their concatenation would (retrying short
  // writes). Returns the total count, or an error with the count written so
  // far lost. The system's file issues one pwritev per up to IOV_MAX parts;
  // this default issues one WriteAt per part.
  virtual std::expected<std::size_t, errors::Error> WriteVAt(
      std::span<const std::string_view> parts, std::int64_t offset);
  // fsync: data and metadata.
  virtual errors::Error Sync() = 0;
  // fdatasync: data (and the metadata needed to read it back).
  virtual errors::Error Datasync() = 0;
  // Asks the system to start writing the written bytes of [offset, offset +
  // length) to the storage without waiting for them (sync_file_range with
  // SYNC_FILE_RANGE_WRITE only). Not a flush: nothing is durable because of
  // it, and a write error it meets is still reported by the next Datasync.
  virtual errors::Error StartWriteback(std::int64_t offset, std::int64_t length) = 0;
  // Sets the file's length.
  virtual errors::Error Truncate(std::int64_t size) = 0;
  virtual std::expected<FileInfo, errors::Error> Stat() = 0;
  // Clears O_NONBLOCK from the descriptor's status flags (fcntl F_GETFL /
  // F_SETFL), which the engine opens with so that a FIFO or a device does not
  // block the open. This default acts on Fd().
  virtual errors::Error ClearNonblock();
  // flock(2) with `operation` (LOCK_EX, LOCK_SH, LOCK_UN, optionally | LOCK_NB).
  // A lock held elsewhere under LOCK_NB gives ErrnoError(EWOULDBLOCK).
  virtual errors::Error Flock(int operation) = 0;

  // mmap(2) of `length` bytes from offset 0 of this file.
  virtual std::expected<char*, errors::Error> Mmap(std::size_t length, int prot, int flags) = 0;
  // mmap(2) of `length` bytes from `offset` of this file at exactly `addr`
  // (MAP_FIXED is added to `flags`), replacing what was mapped there; `addr`
  // and `offset` are multiples of the system's page size. This default makes
  // the plain system call on Fd().
  virtual std::expected<char*, errors::Error> MmapAt(char* addr, std::size_t length, int prot,
                                                     int flags, std::int64_t offset);
  virtual errors::Error Munmap(char* addr, std::size_t length) = 0;
  virtual errors::Error Madvise(char* addr, std::size_t length, int advice) = 0;
  virtual errors::Error Mlock(char* addr, std::size_t length) = 0;
  virtual errors::Error Munlock(char* addr, std::size_t length) = 0;

  // Open-file-description record locks (fcntl F_OFD_SETLK / F_OFD_GETLK) on
  // the bytes [offset, offset + length): held by this open file, released by
  // its close or by the end of the process that holds it, never by another
  // descriptor of the same process. `type` is F_WRLCK, F_RDLCK or F_UNLCK.
  // A range held elsewhere gives ErrnoError(EAGAIN). These defaults make the
  // plain system calls on Fd().
  virtual errors::Error OfdLock(std::int64_t offset, std::int64_t length, short type);
  // Whether an open file other than this one holds a lock on a byte of
  // [offset, offset + length) that a lock of `type` would conflict with.
  virtual std::expected<bool, errors::Error> OfdLocked(std::int64_t offset, std::int64_t length,
                                                       short type);

  // Closes the descriptor; a second call returns no error.
  virtual errors::Error Close() = 0;
};

// How the engine opens files: (path, open flags, permission mode) -> file.
// The engine always includes O_CLOEXEC in the flags it passes.
using OpenFileFunc = std::function<std::expected<std::unique_ptr<File>, errors::Error>(
    const std::string& path, int flags, mode_t mode)>;

// The operating system's open call, returning a File whose operations are the
// plain system calls. O_CLOEXEC is added to `flags`. An error reads
// "open <path>: <errno text>" and wraps ErrnoError(errno).
std::expected<std::unique_ptr<File>, errors::Error> OpenOsFile(const std::string& path, int flags,
                                                               mode_t mode);

// The error value for an errno: one distinct value per errno number (so that
// `err == ErrnoError(EWOULDBLOCK)` works), whose message is the system's text
// for it with a lower-case first letter ("resource temporarily unavailable").
errors::Error ErrnoError(int err);

// Platform glue of the handle (engine-internal).

// Locks the handle's file: exclusive when `exclusive`, else shared; retries
// every flockRetryTimeout while it is held elsewhere. With a non-zero timeout,
// ErrTimeout once more than `timeout` - 50 ms have passed. Other errors of the
// lock call are returned unchanged.
errors::Error flock(DB& db, bool exclusive, std::chrono::nanoseconds timeout);
// Releases the file lock.
errors::Error funlock(DB& db);
// Maps `size` bytes of the file read-only and shared (plus db.MmapFlags), advises
// random access, and sets db.dataref/data/datasz. On an advice error other than
// ENOSYS the new mapping is released and "madvise: <error>" returned.
errors::Error mmap(DB& db, std::int64_t size);
// Releases exactly the current mapping (nothing when there is none) and clears
// db.dataref/data/datasz; returns the release error. With an address-space
// reservation (db.reserved), the whole reservation goes with one call.
errors::Error munmap(DB& db);

// Reserves `size` bytes of address space: an inaccessible, private anonymous
// mapping that commits no memory. Returns its first byte.
std::expected<char*, errors::Error> reserveAddressSpace(std::int64_t size);
// Releases a reservation that nothing was mapped into.
void releaseAddressSpace(char* addr, std::int64_t size);
// The address space the process may still map: RLIMIT_AS less what it has
// mapped, or INT64_MAX when the limit is infinite (or cannot be read).
std::int64_t addressSpaceLeft();
// Maps [db.datasz, size) of the file in place behind the current mapping,
// inside its reservation, advises random access for it and raises db.datasz
// (with an atomic store: readers load it concurrently). On error nothing
// changed. REQUIRES: db.reserved, size <= db.reservedsz, db.datasz a multiple
// of the system's page size.
errors::Error mmapGrow(DB& db, std::int64_t size);
// The system's memory page size.
std::int64_t systemPageSize();

// The lock retry interval.
inline constexpr std::chrono::milliseconds flockRetryTimeout{50};

}  // namespace tembra
