// What the tembra command does when a file it reads through its mapping is
// cut short by someone else while it runs.
//
// A database is read in place, through a read-only shared mapping of its file.
// When the file's owner truncates it meanwhile, the first read of a mapped
// page past the new end raises SIGBUS, which would end the process by a
// signal. Once a reading database is guarded, such a fault instead writes
// "FILE: damaged: the file was truncated while reading" to standard error,
// removes the new file registered with RemoveOnTruncation (when it is still
// the same file), and ends the process with exit status 1. The handler does
// only what is safe inside a signal handler (write, lstat, unlink, _exit);
// standard output is not flushed. The engine's read path is unchanged: the
// cost is one handler installed once.
//
// A SIGBUS at any other address (not in a guarded mapping, or sent by
// another process) keeps its default action.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tembra/db.h"

namespace tembra::cli {

// Guards the mapping of `db`, opened from `file`, for the rest of the process:
// its address-space reservation when it has one (a writable database grows
// its mapping inside it), otherwise its current mapping (a read-only
// database keeps it until closed; after that its addresses fault with
// SIGSEGV, not SIGBUS). Up to two databases are guarded at once; a further
// call replaces the oldest.
// REQUIRES: called by the main thread before the reads start.
void GuardAgainstTruncation(const std::string& file, const DB& db);

// The file at `path`, whose status is `identity`, is removed when a guarded
// fault ends the process (only while it is still the same device and inode).
// One at a time: a later call replaces the earlier. An empty path clears it.
void RemoveOnTruncation(const std::string& path, const struct stat& identity);

}  // namespace tembra::cli
