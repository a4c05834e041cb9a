// The subcommands that change a file: put, delete and sequence. Each makes its
// change in one durable write transaction, or changes nothing.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>

#include "tembra/bucket.h"
#include "tembra/tx.h"
#include "tools/tembra/commands.h"
#include "tools/tembra/escape.h"
#include "tools/tembra/open.h"
#include "tools/tembra/transfer.h"

namespace tembra::cli {
namespace {

// The bytes of `path` ("-": standard input), at most MaxValueSize of them; an
// error message otherwise.
std::expected<std::string, std::string> readValue(const std::string& path) {
  const bool useStdin = path == "-";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(
      useStdin ? nullptr : std::fopen(path.c_str(), "rb"), &std::fclose);
  std::FILE* in = useStdin ? stdin : owned.get();
  if (in == nullptr) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  const auto tooLarge = [&] {
    return std::unexpected(
        fmt::format("{}: value too large (more than {} bytes)", path, MaxValueSize));
  };
  // A regular file too large is refused before it is read.
  if (struct stat st {}; ::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode) &&
                         static_cast<std::uint64_t>(st.st_size) > MaxValueSize) {
    return tooLarge();
  }
  std::string value;
  char buf[1 << 16];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > MaxValueSize - value.size()) return tooLarge();
    value.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(in))
    return std::unexpected(fmt::format("{}: read: {}", path, std::strerror(errno)));
  return value;
}

errors::Error notFound(const std::vector<std::string>& path) {
  return errors::Error::New(fmt::format("bucket not found: {}", EscapePath(path)));
}

// The bucket at `path` of the writable `tx`; with `create`, missing buckets of
// the path are created. Errors: "bucket not found: PATH"; "not a bucket:
// PATH" when a name of the path holds a plain pair (the path up to it).
std::expected<Bucket*, errors::Error> bucketAt(Tx& tx, const std::vector<std::string>& path,
                                               bool create) {
  Bucket* b = tx.Root();
  for (std::size_t i = 0; i < path.size(); ++i) {
    Bucket* next = b->GetBucket(path[i]);
    if (next == nullptr && create) {
      auto made = b->CreateBucketIfNotExists(path[i]);
      if (!made && made.error() == ErrIncompatibleValue) {
        std::vector<std::string> upTo(path.begin(),
                                      path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return std::unexpected(
            errors::Error::New(fmt::format("not a bucket: {}", EscapePath(upTo))));
      }
      if (!made) return std::unexpected(made.error());
      next = *made;
    }
    if (next == nullptr) return std::unexpected(notFound(path));
    b = next;
  }
  return b;
}

// Opens the file for an edit, runs `fn` in one write transaction and closes
// the file. Returns 0 when the transaction committed and the file closed; 1
// with "FILE: " + the error's message otherwise (nothing changed then).
int edit(const FileArgs& a, bool create, const std::function<errors::Error(Tx&)>& fn) {
  auto db = OpenForEditing(a, create);
  if (!db) return 1;
  if (auto err = db->Update(fn)) {
    Fail(a.file, err.Message());
    return 1;
  }
  if (auto err = db->Close()) {
    Fail(a.file, err.Message());
    return 1;
  }
  return 0;
}

}  // namespace

int RunPut(const FileArgs& a, const std::vector<std::string>& path, const std::string& key,
           const std::string& value, const std::optional<std::string>& valueFile, bool create) {
  std::string fromFile;
  if (valueFile) {
    // Read before the file is locked, so a slow input holds no lock.
    auto bytes = readValue(*valueFile);
    if (!bytes) {
      fmt::print(stderr, "{}\n", bytes.error());
      return 1;
    }
    fromFile = std::move(*bytes);
  }
  const std::string& v = valueFile ? fromFile : value;
  return edit(a, create, [&](Tx& tx) -> errors::Error {
    auto b = bucketAt(tx, path, create);
    if (!b) return b.error();
    if ((*b)->GetBucket(key) != nullptr) {
      return errors::Error::New(fmt::format("not a plain value: {}", Escape(key)));
    }
    return (*b)->Put(key, v);
  });
}

int RunDelete(const FileArgs& a, const std::vector<std::string>& path, const std::string& key) {
  return edit(a, false, [&](Tx& tx) -> errors::Error {
    auto b = bucketAt(tx, path, false);
    if (!b) return b.error();
    if (!(*b)->Get(key)) {
      return errors::Error::New(fmt::format(
          "{}: {}", (*b)->GetBucket(key) != nullptr ? "not a plain value" : "key not found",
          Escape(key)));
    }
    return (*b)->Delete(key);
  });
}

int RunDeleteBucket(const FileArgs& a, const std::vector<std::string>& path) {
  return edit(a, false, [&](Tx& tx) -> errors::Error {
    const std::vector<std::string> parentPath(path.begin(), path.end() - 1);
    Bucket* parent = FindBucket(tx, parentPath);
    if (parent == nullptr || parent->GetBucket(path.back()) == nullptr) return notFound(path);
    return parent->DeleteBucket(path.back());
  });
}

int RunSequence(const FileArgs& a, const std::vector<std::string>& path,
                std::optional<std::uint64_t> set, bool next) {
  if (!set && !next) {
    // Only reads: beside other readers, with the shared lock.
    return WithBucket(a, path, "", [](Tx&, Bucket& b) -> errors::Error {
      fmt::print("{}\n", b.Sequence());
      return std::fflush(stdout) == 0
                 ? errors::Error{}
                 : errors::Error::New(fmt::format("write: {}", std::strerror(errno)));
    });
  }
  std::uint64_t taken = 0;
  int status = edit(a, false, [&](Tx& tx) -> errors::Error {
    auto b = bucketAt(tx, path, false);
    if (!b) return b.error();
    if (set) return (*b)->SetSequence(*set);
    // The counter would wrap around to 0 and hand out its values again.
    if ((*b)->Sequence() == UINT64_MAX) {
      return errors::Error::New(fmt::format("sequence overflow: {} is the largest", UINT64_MAX));
    }
    auto n = (*b)->NextSequence();
    if (!n) return n.error();
    taken = *n;
    return {};
  });
  if (status != 0 || !next) return status;
  // Printed once the new value is durable.
  fmt::print("{}\n", taken);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tembra::cli
