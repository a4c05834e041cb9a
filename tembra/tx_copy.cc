// The backup copy of a transaction's view (Tx::WriteTo, Tx::CopyFile), its
// byte sinks and sameFile.
#include "tembra/tx_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tembra/db.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/logger.h"
#include "tembra/stovar_unix.h"
#include "tembra/tx.h"

namespace tembra {

const errors::Error ErrEOF = errors::Error::New("EOF");
const errors::Error ErrShortWrite = errors::Error::New("short write");

WriteResult FdWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoError(errno)};
    }
    if (n == 0) return {done, ErrShortWrite};
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

WriteResult OstreamWriter::Write(std::string_view bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out_) return {0, errors::Error::New("write to stream failed")};
  return {bytes.size(), {}};
}

std::expected<bool, errors::Error> sameFile(File& first, File& second) {
  auto a = first.Stat();
  if (!a) {
    return std::unexpected(errors::Error::WithCause(
        fmt::format("failed to get fileInfo of the first file ({}): {}", first.Name(), a.error()),
        a.error()));
  }
  auto b = second.Stat();
  if (!b) {
    return std::unexpected(errors::Error::WithCause(
        fmt::format("failed to get fileInfo of the second file ({}): {}", second.Name(),
                    b.error()),
        b.error()));
  }
  return a->dev == b->dev && a->ino == b->ino;
}

namespace {

// Hands `bytes` to `w`, treating a silent short count as ErrShortWrite.
WriteResult writeAll(Writer& w, std::string_view bytes) {
  WriteResult r = w.Write(bytes);
  if (!r.err && r.n < bytes.size()) r.err = ErrShortWrite;
  return r;
}

// A zero-filled buffer aligned for direct I/O, so that a reopen with O_DIRECT
// among the WriteFlag flags can read into it.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t n)
      : size(n), data(static_cast<char*>(std::aligned_alloc(kAlign, roundUp(n)))) {
    if (data == nullptr) throw std::bad_alloc();
    std::memset(data, 0, size);
  }
  ~AlignedBuffer() { std::free(data); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  static constexpr std::size_t kAlign = 4096;
  static std::size_t roundUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

  std::size_t size;
  char* data;
};

// Largest amount of data pages read and written per call.
constexpr std::size_t kCopyChunk = 1 << 20;

}  // namespace

WriteToResult Tx::WriteTo(Writer& w) {
  if (db == nullptr) return {0, errors::ErrTxClosed};
  DB& d = *db;
  tembra::Logger* log = d.Logger();

  // The file the data pages come from.
  File* src = d.file.get();
  std::unique_ptr<File> reopened;
  if (WriteFlag != 0) {
    // Read-only whatever the flags say: a reopen must never create, empty or
    // open the database file for writing (O_TRUNC would destroy it).
    const int extra = static_cast<int>(WriteFlag) & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC);
    auto f = d.openFile(d.path, O_RDONLY | O_CLOEXEC | extra, 0);
    if (!f) return {0, f.error()};
    auto same = sameFile(*d.file, **f);
    if (same && *same) {
      reopened = std::move(*f);
      src = reopened.get();
    } else {
      if (errors::Error cerr = (*f)->Close()) {
        log->Errorf("failed to close the file ({}): {}", d.path, cerr);
      }
      const errors::Error why = same ? errors::Error() : same.error();
      log->Warningf("The underlying file has changed, so reuse the already opened file ({}): {}",
                    d.path, why);
    }
  }

  WriteToResult result = [&]() -> WriteToResult {
    const std::size_t pageSize = static_cast<std::size_t>(d.pageSize);
    std::int64_t count = 0;

    // Meta pages 0 and 1, built in a buffer of their own.
    {
      std::unique_ptr<char[]> buf(new char[pageSize]());
      common::Page p(buf.get());
      p.SetFlags(common::MetaPageFlag);
      common::Meta* m = p.Meta();
      meta->Copy(m);

      p.SetId(0);
      m->SetChecksum(m->Sum64());
      WriteResult r = writeAll(w, {buf.get(), pageSize});
      count += static_cast<std::int64_t>(r.n);
      if (r.err) return {count, errors::Error::New("meta 0 copy: " + r.err.Message())};

      p.SetId(1);
      m->DecTxid();
      m->SetChecksum(m->Sum64());
      r = writeAll(w, {buf.get(), pageSize});
      count += static_cast<std::int64_t>(r.n);
      if (r.err) return {count, errors::Error::New("meta 1 copy: " + r.err.Message())};
    }

    // Pages 2 to the high-water mark, with positioned reads of the file.
    const std::int64_t end = static_cast<std::int64_t>(meta->Pgid()) * d.pageSize;
    std::int64_t off = 2 * static_cast<std::int64_t>(pageSize);
    const std::size_t chunk = std::max<std::size_t>(pageSize, kCopyChunk / pageSize * pageSize);
    AlignedBuffer buf(chunk);
    while (off < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - off, chunk));
      auto got = src->ReadAt(buf.data, want, off);
      if (!got) return {count, got.error()};
      if (*got > 0) {
        WriteResult r = writeAll(w, {buf.data, *got});
        count += static_cast<std::int64_t>(r.n);
        if (r.err) return {count, r.err};
      }
      off += static_cast<std::int64_t>(*got);
      if (*got < want) return {count, ErrEOF};
    }
    return {count, {}};
  }();

  if (reopened) {
    errors::Error cerr = reopened->Close();
    if (cerr && !result.err) result.err = cerr;
  }
  return result;
}

errors::Error Tx::CopyFile(const std::string& path, mode_t mode) {
  if (db == nullptr) return errors::ErrTxClosed;
  // Opened without truncation first: truncating the database's own file would
  // destroy the very pages the copy is to read.
  auto f = OpenOsFile(path, O_WRONLY | O_CREAT, mode);
  if (!f) return f.error();
  File& out = **f;
  auto same = sameFile(*db->file, out);
  if (same && *same) {
    (void)out.Close();
    return errors::Error::New(
        fmt::format("copy target ({}) is the database file itself", path));
  }
  if (!same) {
    (void)out.Close();
    return same.error();
  }
  errors::Error err = out.Truncate(0);
  if (!err) {
    FdWriter w(out.Fd());
    err = WriteTo(w).err;
  }
  if (!err) err = out.Sync();
  if (errors::Error cerr = out.Close(); cerr && !err) err = cerr;
  // A partial copy is no database: do not leave one behind.
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace tembra
