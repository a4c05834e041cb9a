// Opening database files and their buckets for the subcommands (see open.h).
#include "tools/tembra/open.h"

#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "tembra/errors/fatal.h"
#include "tembra/stovar_unix.h"
#include "tools/tembra/escape.h"
#include "tools/tembra/transfer.h"
#include "tools/tembra/truncation_guard.h"

namespace tembra::cli {
namespace {

// DB::Open yields either a database or an error. The database is moved out to the caller; an error
// becomes one message through Fail and a null pointer, so the openers below just pass the result
// on.
std::unique_ptr<DB> open(const std::string& file, const Options& o) {
  auto db = DB::Open(file, 0600, &o);
  if (db) return std::move(*db);
  const errors::Error& err = db.error();
  if (err == ErrTimeout) {
    Fail(file, "busy: locked by another process");
  } else if (err.Is(ErrnoError(ENOENT))) {
    Fail(file, "no such file");
  } else if (err.Is(ErrnoError(EEXIST)) || err.Is(ErrnoError(ELOOP))) {
    Fail(file, "exists");
  } else {
    Fail(file, err.Message());
  }
  return nullptr;
}

}  // namespace

void Fail(std::string_view file, std::string_view message) {
  fmt::print(stderr, "{}: {}\n", file, message);
}

std::unique_ptr<DB> OpenForReading(const FileArgs& a, bool preloadFreelist) {
  Options o = DefaultOptions;
  o.ReadOnly = true;
  o.Timeout = a.timeout;
  o.PreLoadFreelist = preloadFreelist;
  auto db = open(a.file, o);
  if (db) GuardAgainstTruncation(a.file, *db);
  return db;
}

std::unique_ptr<DB> OpenForWriting(const FileArgs& a, bool exclusive, int pageSize,
                                   bool* created, struct stat* identity) {
  Options o = DefaultOptions;
  o.Timeout = a.timeout;
  o.PageSize = pageSize;
  bool made = false;
  // The engine opens an existing file as it is and creates a missing one only
  // where nothing is (O_CREAT | O_EXCL | O_NOFOLLOW), so an open with O_CREAT
  // that succeeds made the file. `exclusive` makes every open of the database
  // file such a create; the engine's other opens (its directory, for the flush
  // of a new file, and its lock file beside it) stay as they are.
  const std::string dbPath = a.file;
  o.OpenFile = [exclusive, &made, dbPath](const std::string& path, int flags, mode_t mode)
      -> std::expected<std::unique_ptr<File>, errors::Error> {
    const bool theFile = path == dbPath;
    if (exclusive && theFile && (flags & O_DIRECTORY) == 0) flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    auto f = OpenOsFile(path, flags, mode);
    if (f && theFile && (flags & O_CREAT) != 0) made = true;
    return f;
  };
  auto db = open(a.file, o);
  if (db) {
    GuardAgainstTruncation(a.file, *db);
    if (created != nullptr) *created = made;
    if (identity != nullptr && ::fstat(db->Fd(), identity) != 0) *identity = {};
  }
  return db;
}

void RemoveCreated(const std::string& path, const struct stat& identity) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == identity.st_dev &&
      now.st_ino == identity.st_ino) {
    ::unlink(path.c_str());
  }
}

int FillNewFile(const FileArgs& a, const std::string& dest, std::string_view verb,
                const std::function<errors::Error(DB& src, DB& dst)>& fill) {
  auto src = OpenForReading(a);
  if (!src) return 1;
  FileArgs d{dest, a.timeout};
  struct stat created {};
  auto dst = OpenForWriting(d, /*exclusive=*/true, src->PageSize(), nullptr, &created);
  if (!dst) return 1;
  RemoveOnTruncation(dest, created);

  errors::Error err;
  try {
    err = fill(*src, *dst);
  } catch (const errors::FatalError&) {
    // A damaged source or a failing destination: no incomplete file stays
    // behind.
    (void)dst->Close();
    RemoveCreated(dest, created);
    throw;
  }
  if (auto cerr = dst->Close(); cerr && !err) err = cerr;
  if (err) {
    RemoveCreated(dest, created);
    Fail(dest, fmt::format("{}: {}", verb, err.Message()));
    return 1;
  }
  return 0;
}

std::unique_ptr<DB> OpenForEditing(const FileArgs& a, bool create) {
  if (create) return OpenForWriting(a, /*exclusive=*/false);
  Options o = DefaultOptions;
  o.Timeout = a.timeout;
  // The database file must exist; its lock file beside it is made as usual.
  const std::string dbPath = a.file;
  o.OpenFile = [dbPath](const std::string& path, int flags, mode_t mode) {
    return OpenOsFile(path, path == dbPath ? flags & ~O_CREAT : flags, mode);
  };
  return open(a.file, o);
}

int WithBucket(const FileArgs& a, const std::vector<std::string>& path, std::string_view prefix,
               const std::function<errors::Error(Tx&, Bucket&)>& fn) {
  auto db = OpenForReading(a);
  if (!db) return 1;
  // Kept apart from the error, because a missing bucket gets its own message without `prefix`,
  // while the transaction itself ends without an error.
  bool found = true;
  errors::Error err = db->View([&](Tx& tx) -> errors::Error {
    Bucket* b = FindBucket(tx, path);
    if (b == nullptr) {
      found = false;
      return {};
    }
    // `fn` runs inside the transaction, so it must not keep the Tx or Bucket references after it
    // returns.
    return fn(tx, *b);
  });
  if (!found) {
    Fail(a.file, fmt::format("bucket not found: {}", EscapePath(path)));
    return 1;
  }
  if (err) {
    Fail(a.file, fmt::format("{}{}", prefix, err.Message()));
    return 1;
  }
  return 0;
}

}  // namespace tembra::cli
