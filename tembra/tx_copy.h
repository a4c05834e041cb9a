// The backup copy: byte sinks for Tx::WriteTo and the test for two open files
// naming one file.
//
// Tx::WriteTo streams, as the transaction sees the database, a complete
// database file: meta page 0 (the transaction's meta with txid T), meta page 1
// (the same with txid T - 1), then pages 2 to H - 1 byte for byte from the
// file (H = the high-water mark). The stream is exactly H x page size bytes and
// opens as a database of its own. In a read-only transaction it is a
// consistent image while writers go on committing.
//
// With Tx::WriteFlag set, the data pages are read from the path reopened
// read-only with those flags (O_DIRECT, say); access-mode bits and O_CREAT,
// O_EXCL and O_TRUNC among them are ignored, so the reopen never changes the
// database file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>

#include "tembra/errors/errors.h"

namespace tembra {

class File;

// What a byte sink took: the count, and the error that stopped it (a count
// below the size offered always comes with an error).
struct WriteResult {
  std::size_t n = 0;
  errors::Error err;
};

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes `bytes` (all of them unless it fails).
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor at its current position, retrying short and
// interrupted writes. The descriptor is not owned.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Writes to a standard output stream (not owned). A failing stream reports
// "write to stream failed" and a count of 0 for that call.
class OstreamWriter final : public Writer {
 public:
  explicit OstreamWriter(std::ostream& out) : out_(out) {}
  WriteResult Write(std::string_view bytes) override;

 private:
  std::ostream& out_;
};

// The result of Tx::WriteTo: bytes written (also those of a failing call) and
// the first error.
struct WriteToResult {
  std::int64_t n = 0;
  errors::Error err;
};

// Returned by Tx::WriteTo when the file ends before the high-water mark: "EOF".
extern const errors::Error ErrEOF;
// Returned for a sink that took fewer bytes than offered without an error:
// "short write".
extern const errors::Error ErrShortWrite;

// True when both open files are the same file of the file system (same device
// and inode). Errors: "failed to get fileInfo of the first file (NAME): ..."
// and "... of the second file (NAME): ...", keeping the status error as cause.
std::expected<bool, errors::Error> sameFile(File& first, File& second);

}  // namespace tembra
