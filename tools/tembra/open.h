// Opening database files, and the buckets in them, for the subcommands, with
// their messages.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/errors/errors.h"
#include "tembra/tx.h"
#include "tools/tembra/commands.h"

namespace tembra::cli {

// Writes "FILE: message" to standard error.
void Fail(std::string_view file, std::string_view message);

// Opens `a.file` read-only with a shared lock (never creating it); on failure
// writes the message ("FILE: busy: locked by another process", "FILE: no such
// file", "FILE: ...") and returns nullptr. `preloadFreelist` loads the
// free-page list during the open. The file's mapping is guarded: a read that
// meets the file truncated meanwhile ends the process with "FILE: damaged:
// the file was truncated while reading" and exit status 1
// (truncation_guard.h).
std::unique_ptr<DB> OpenForReading(const FileArgs& a, bool preloadFreelist = false);

// Opens (creating when missing, mode 0600) `file` writable; on failure writes
// the message and returns nullptr. `exclusive`: the file must not exist yet
// and is created without following a symbolic link ("FILE: exists"
// otherwise). `pageSize` 0: the system's page size for a new file. When the
// open succeeds, `*created` (if given) tells whether this open made the file
// and `*identity` (if given) holds the opened file's status (its device and
// inode), for RemoveCreated. The file's mapping is guarded as OpenForReading's.
std::unique_ptr<DB> OpenForWriting(const FileArgs& a, bool exclusive, int pageSize = 0,
                                   bool* created = nullptr, struct stat* identity = nullptr);

// Removes `path` when it is still the file whose status is `identity` (same
// device and inode), so that a file put there by someone else in the
// meantime stays.
void RemoveCreated(const std::string& path, const struct stat& identity);

// Opens `a.file` for reading (OpenForReading), creates `dest` (OpenForWriting,
// exclusive, with the source's page size) and runs `fill` with the two. The
// new file is removed (RemoveCreated) when `fill` or the close of `dest`
// fails, with "DEST: " + `verb` + ": " + the error's message, and when `fill`
// raises a fatal error, which is raised on. Returns 0 when `dest` is filled
// and closed; 1 when either open or the fill failed (the message written).
int FillNewFile(const FileArgs& a, const std::string& dest, std::string_view verb,
                const std::function<errors::Error(DB& src, DB& dst)>& fill);

// Opens `a.file` writable with the exclusive lock for an edit; a missing file
// is "FILE: no such file" unless `create`, which creates it (mode 0600). On
// failure writes the message and returns nullptr.
std::unique_ptr<DB> OpenForEditing(const FileArgs& a, bool create);

// Opens `a.file` for reading (OpenForReading) and runs `fn` with the bucket at
// `path` (the empty path: the root) in a read-only transaction. Returns 0 when
// `fn` succeeds; 1 with the open's message when the file cannot be opened; 1
// with "FILE: bucket not found: PATH" when there is no such bucket; 1 with
// "FILE: " + `prefix` + the error's message when `fn` or the transaction fails.
int WithBucket(const FileArgs& a, const std::vector<std::string>& path, std::string_view prefix,
               const std::function<errors::Error(Tx&, Bucket&)>& fn);

}  // namespace tembra::cli
