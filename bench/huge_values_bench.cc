// One large run, not part of the test suite: two values of the largest allowed
// size (MaxValueSize, 2^31 - 2 bytes) and a small third key in one bucket, in
// one transaction. Together they pass what the 32-bit element positions of a
// single page can address, so the commit must put them on separate pages.
// After reopening, every key must read back whole and the consistency check
// must find nothing.
//
//   huge_values_bench [directory]      (default: $TMPDIR, else /tmp)
//
// Needs about 9 GB of memory and 4.5 GB of disk; the database is removed at
// the end. Exit status 0 when everything reads back, 1 otherwise.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/tx.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// True when `v` is `size` bytes of `fill`.
bool Whole(std::optional<std::string_view> v, std::size_t size, char fill) {
  if (!v || v->size() != size) return false;
  return v->find_first_not_of(fill) == std::string_view::npos;
}

int Run(const std::filesystem::path& dir) {
  const std::string path = (dir / "huge.db").string();
  const std::size_t size = tembra::MaxValueSize;
  std::string value(size, 'x');

  auto t0 = Clock::now();
  {
    auto db = tembra::DB::Open(path, 0600, nullptr);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
      return 1;
    }
    tembra::errors::Error err = (*db)->Update([&](tembra::Tx& tx) -> tembra::errors::Error {
      auto b = tx.CreateBucketIfNotExists("huge");
      if (!b) return b.error();
      if (auto e = (*b)->Put("a", value)) return e;
      std::fill(value.begin(), value.end(), 'y');
      if (auto e = (*b)->Put("b", value)) return e;
      return (*b)->Put("c", "small");
    });
    value = std::string();
    if (err) {
      std::fprintf(stderr, "commit: %s\n", err.Message().c_str());
      return 1;
    }
    if (auto e = (*db)->Close()) {
      std::fprintf(stderr, "close: %s\n", e.Message().c_str());
      return 1;
    }
  }
  std::printf("load and commit: %.1f s, file %.2f GiB\n", Since(t0),
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 30));

  t0 = Clock::now();
  auto db = tembra::DB::Open(path, 0600, nullptr);
  if (!db) {
    std::fprintf(stderr, "reopen: %s\n", db.error().Message().c_str());
    return 1;
  }
  bool ok = true;
  tembra::errors::Error err = (*db)->View([&](tembra::Tx& tx) -> tembra::errors::Error {
    tembra::Bucket* b = tx.Bucket("huge");
    if (b == nullptr) return tembra::errors::ErrBucketNotFound;
    const bool a = Whole(b->Get("a"), size, 'x');
    const bool bb = Whole(b->Get("b"), size, 'y');
    const bool c = b->Get("c") == std::optional<std::string_view>("small");
    std::printf("a %s, b %s, c %s; leaf pages %lld\n", a ? "ok" : "WRONG", bb ? "ok" : "WRONG",
                c ? "ok" : "MISSING", static_cast<long long>(b->Stats().LeafPageN));
    ok = a && bb && c;
    int findings = 0;
    for (const tembra::errors::Error& f : tx.Check()) {
      std::printf("check: %s\n", f.Message().c_str());
      ++findings;
    }
    ok = ok && findings == 0;
    return {};
  });
  if (err) {
    std::fprintf(stderr, "view: %s\n", err.Message().c_str());
    ok = false;
  }
  (void)(*db)->Close();
  std::printf("read back and check: %.1f s: %s\n", Since(t0), ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "huge_values_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  const int status = Run(dir);
  std::filesystem::remove_all(dir);
  return status;
}
