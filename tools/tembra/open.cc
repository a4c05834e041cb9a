// Opening database files and their buckets for the subcommands (see open.h).
#include "tools/tembra/open.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "tembra/stovar_unix.h"
#include "tools/tembra/escape.h"
#include "tools/tembra/transfer.h"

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
  return open(a.file, o);
}

std::unique_ptr<DB> OpenForWriting(const FileArgs& a, bool exclusive, int pageSize) {
  Options o = DefaultOptions;
  o.Timeout = a.timeout;
  o.PageSize = pageSize;
  if (exclusive) {
    // Only the open that creates the database file changes; the engine's
    // other opens (its directory, for the flush of a new file) stay as they are.
    o.OpenFile = [](const std::string& path, int flags, mode_t mode) {
      // An open without O_CREAT goes through unchanged. With the added flags a file or symbolic
      // link already at the path makes the open fail, and open() above turns EEXIST or ELOOP into
      // "exists".
      if ((flags & O_CREAT) != 0) flags |= O_EXCL | O_NOFOLLOW;
      return OpenOsFile(path, flags, mode);
    };
  }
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
