// The subcommands that move a file's content: dump, load, copy and compact.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tembra/bucket.h"
#include "tembra/internal/common/verify.h"
#include "tembra/tx.h"
#include "tembra/tx_copy.h"
#include "tools/tembra/commands.h"
#include "tools/tembra/dump_text.h"
#include "tools/tembra/open.h"
#include "tools/tembra/progress.h"
#include "tools/tembra/transfer.h"
#include "tools/tembra/truncation_guard.h"

namespace tembra::cli {
namespace {

// How full load (into a new file) and compact pack the pages they write.
constexpr double kPackedFillPercent = 1.0;

// The elements to be walked under `b`, for the progress line; counted only
// when the line is shown, since counting walks the tree's pages.
std::int64_t elementsBelow(Bucket& b) {
  if (::isatty(STDERR_FILENO) != 1) return 0;
  return b.Stats().KeyN;
}

// Counts the bytes a writer takes.
class CountingWriter final : public Writer {
 public:
  CountingWriter(Writer& inner, std::atomic<std::int64_t>& n) : inner_(inner), n_(n) {}
  WriteResult Write(std::string_view bytes) override {
    WriteResult r = inner_.Write(bytes);
    n_.fetch_add(static_cast<std::int64_t>(r.n), std::memory_order_relaxed);
    return r;
  }

 private:
  Writer& inner_;
  std::atomic<std::int64_t>& n_;
};

}  // namespace

int RunDump(const FileArgs& a, const std::vector<std::string>& path, const KeyFilter& filter) {
  // Set before anything is written to standard output.
  static char buffer[1 << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  return WithBucket(a, path, "dump: ", [&](Tx& tx, Bucket& b) {
    // A filtered dump has no total known in advance.
    Progress progress("dump", "elements", filter.Whole() ? elementsBelow(b) : 0);
    TextSink sink(stdout);
    return Walk(tx, path, sink, progress.counter(), filter);
  });
}

int RunLoad(const FileArgs& a, const std::string& input, std::int64_t txMaxSize) {
  const bool useStdin = input.empty() || input == "-";
  std::FILE* in = useStdin ? stdin : std::fopen(input.c_str(), "rb");
  if (in == nullptr) {
    Fail(input, std::strerror(errno));
    return 1;
  }
  struct Closer {
    std::FILE* f;
    bool own;
    ~Closer() {
      if (own) std::fclose(f);
    }
  } closer{in, !useStdin};
  std::int64_t total = 0;
  if (struct stat st {}; ::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
    total = st.st_size;
  }

  // A dump comes in key order: into a new file its pages are packed full.
  struct stat existing {};
  const bool newFile = ::stat(a.file.c_str(), &existing) != 0 || existing.st_size == 0;
  bool created = false;
  struct stat identity {};
  auto db = OpenForWriting(a, /*exclusive=*/false, 0, &created, &identity);
  if (!db) return 1;
  if (created) RemoveOnTruncation(a.file, identity);
  // A file this load made is removed again when the load fails, whatever
  // the way: no half-filled new database stays behind.
  auto removeNew = [&] {
    if (created) RemoveCreated(a.file, identity);
  };
  errors::Error err;
  try {
    Progress progress("load", "bytes", total);
    DBSink sink(*db, txMaxSize, newFile ? kPackedFillPercent : DefaultFillPercent);
    err = ReadDump(in, sink, progress.counter());
  } catch (const common::FatalError&) {
    removeNew();
    throw;
  }
  if (err) {
    removeNew();
    (void)db->Close();
    Fail(useStdin ? std::string("-") : input, fmt::format("load: {}", err.Message()));
    return 1;
  }
  if (auto cerr = db->Close()) {
    removeNew();
    Fail(a.file, cerr.Message());
    return 1;
  }
  return 0;
}

int RunCopy(const FileArgs& a, const std::string& dest) {
  auto db = OpenForReading(a);
  if (!db) return 1;
  const bool toStdout = dest == "-";
  int fd = STDOUT_FILENO;
  struct stat created {};
  if (!toStdout) {
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Fail(dest, errno == EEXIST ? std::string("exists") : std::strerror(errno));
      return 1;
    }
    ::fstat(fd, &created);
  }
  std::int64_t size = 0;
  errors::Error err = db->View([&](Tx& tx) -> errors::Error {
    size = tx.Size();
    Progress progress("copy", "bytes", tx.Size());
    FdWriter out(fd);
    CountingWriter counted(out, progress.counter());
    WriteToResult r = tx.WriteTo(counted);
    if (r.err) return r.err;
    if (!toStdout && ::fsync(fd) != 0) return errors::Error::New(fmt::format("sync: {}", std::strerror(errno)));
    return {};
  });
  if (!toStdout && ::close(fd) != 0 && !err) {
    err = errors::Error::New(fmt::format("close: {}", std::strerror(errno)));
  }
  if (err) {
    if (!toStdout) RemoveCreated(dest, created);
    // The copy reads the file, not its mapping: a file cut short meanwhile
    // ends it with the end of the data, named here as what it is.
    struct stat now {};
    if (::fstat(db->Fd(), &now) == 0 && now.st_size < size) {
      Fail(a.file, "damaged: the file was truncated while reading");
    } else {
      Fail(dest, fmt::format("copy: {}", err.Message()));
    }
    return 1;
  }
  return 0;
}

int RunCompact(const FileArgs& a, const std::string& dest, std::int64_t txMaxSize) {
  const int rc = FillNewFile(a, dest, "compact", [&](DB& src, DB& dst) {
    return src.View([&](Tx& tx) -> errors::Error {
      Progress progress("compact", "elements", elementsBelow(*tx.Root()));
      DBSink sink(dst, txMaxSize, kPackedFillPercent);
      return Walk(tx, {}, sink, progress.counter());
    });
  });
  if (rc != 0) return rc;
  struct stat before {}, after {};
  if (::stat(a.file.c_str(), &before) != 0 || ::stat(dest.c_str(), &after) != 0) {
    std::perror("stat");
    return 1;
  }
  fmt::print("{}: {} bytes\n{}: {} bytes\n", a.file, static_cast<std::int64_t>(before.st_size),
             dest, static_cast<std::int64_t>(after.st_size));
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tembra::cli
