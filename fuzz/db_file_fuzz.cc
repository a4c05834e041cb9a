// Fuzz target whose input is a whole database file: the engine must meet any
// damage with an error value or its fatal error, and never with a crash, a
// sanitizer finding, another exception or a hang.
//
// Each input is written to a scratch file, then: a read-only open with the
// check, a cursor walk of every bucket, the tembra command's dump walk, the
// root bucket's Stats, a compaction and a salvage into new scratch files; a
// writable open with the check and the cursor walk, a few puts, a delete and a
// commit; a close. The cursor walk here is bounded in steps and depth; the
// dump walk, Stats, compaction and salvage are the engine's and the command's
// own, which must end by themselves on any input.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "tembra/bucket.h"
#include "tembra/compact.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/errors/fatal.h"
#include "tembra/salvage.h"
#include "tembra/tx.h"
#include "tools/tembra/dump_text.h"
#include "tools/tembra/transfer.h"

namespace {

using tembra::errors::Error;
using tembra::errors::FatalError;

constexpr int kMaxSteps = 20000;  // cursor moves per input and walk
constexpr int kMaxDepth = 8;      // nested bucket levels walked
constexpr int kMaxFindings = 64;  // findings of one check read

// The scratch directory of this process, made once.
const std::string& scratchDir() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tembra-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    return tmpl;
  }();
  return path;
}

bool writeInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Runs `f`; the engine's fatal error is an allowed outcome and ends the step.
template <typename F>
void tolerate(F&& f) {
  try {
    f();
  } catch (const FatalError&) {
  }
}

// Visits every element of `b` and of its nested buckets, forwards, and the
// first few backwards.
void walk(tembra::Bucket* b, int depth, int& steps) {
  if (b == nullptr || depth > kMaxDepth) return;
  tembra::Cursor c = b->Cursor();
  for (auto e = c.First(); e && steps < kMaxSteps; e = c.Next(), ++steps) {
    if (e->IsBucket) walk(b->GetBucket(e->Key), depth + 1, steps);
  }
  int back = 0;
  for (auto e = c.Last(); e && back < 16 && steps < kMaxSteps; e = c.Prev(), ++back) ++steps;
}

void check(tembra::Tx& tx) {
  int n = 0;
  tembra::CheckQueue findings = tx.Check();
  for (auto f = findings.Receive(); f && n < kMaxFindings; f = findings.Receive()) ++n;
}

void readAll(tembra::DB& db) {
  tolerate([&] {
    (void)db.View([](tembra::Tx& tx) -> Error {
      check(tx);
      int steps = 0;
      walk(tx.Root(), 0, steps);
      return {};
    });
  });
}

// The walks that read a whole file without a bound of their own: the dump's
// (into /dev/null) and Stats.
void readWhole(tembra::DB& db) {
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  tolerate([&] {
    (void)db.View([](tembra::Tx& tx) -> Error {
      tembra::cli::TextSink sink(devNull);
      std::atomic<std::int64_t> done{0};
      return tembra::cli::Walk(tx, {}, sink, done);
    });
  });
  tolerate([&] {
    (void)db.View([](tembra::Tx& tx) -> Error {
      (void)tx.Root()->Stats();
      return {};
    });
  });
}

// Compaction and salvage of `src` into a new file each.
void copyWhole(tembra::DB& src, const tembra::Options& base) {
  const std::string path = scratchDir() + "/dst";
  tembra::Options o = base;
  o.ReadOnly = false;
  for (int which = 0; which < 2; ++which) {
    unlink(path.c_str());
    tolerate([&] {
      auto dst = tembra::DB::Open(path, 0600, &o);
      if (!dst) return;
      if (which == 0) {
        (void)tembra::Compact(**dst, src, 1 << 16);
      } else {
        (void)tembra::Salvage(**dst, src, 1 << 16);
      }
      (void)(*dst)->Close();
    });
  }
  unlink(path.c_str());
}

// A few changes in a new bucket and in the first existing one, then a commit.
void writeSome(tembra::DB& db) {
  tolerate([&] {
    (void)db.Update([](tembra::Tx& tx) -> Error {
      auto fresh = tx.CreateBucketIfNotExists("fuzz");
      if (!fresh) return fresh.error();
      for (int i = 0; i < 8; ++i) {
        if (Error err = (*fresh)->Put("k" + std::to_string(i), std::string(40 * i, 'v'))) {
          return err;
        }
      }
      tembra::Cursor c = tx.Root()->Cursor();
      for (auto e = c.First(); e; e = c.Next()) {
        if (!e->IsBucket || e->Key == "fuzz") continue;
        tembra::Bucket* b = tx.Bucket(e->Key);
        if (b == nullptr) break;
        tembra::Cursor inner = b->Cursor();
        auto first = inner.First();
        if (first && !first->IsBucket) {
          const std::string key(first->Key);
          if (Error err = b->Delete(key)) return err;
        }
        return b->Put("added", std::string(300, 'a'));
      }
      return {};
    });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = scratchDir() + "/db";
  unlink(path.c_str());
  if (!writeInput(path, data, size)) abort();

  tembra::Options o;
  o.Timeout = std::chrono::seconds(1);
  o.NoSync = true;
  o.ReadOnly = true;
  tolerate([&] {
    auto ro = tembra::DB::Open(path, 0600, &o);
    if (!ro) return;
    readAll(**ro);
    readWhole(**ro);
    copyWhole(**ro, o);
    (void)(*ro)->Close();
  });

  o.ReadOnly = false;
  tolerate([&] {
    auto rw = tembra::DB::Open(path, 0600, &o);
    if (!rw) return;
    readAll(**rw);
    writeSome(**rw);
    readAll(**rw);
    (void)(*rw)->Close();
  });
  unlink(path.c_str());
  return 0;
}
