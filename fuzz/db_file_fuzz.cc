// Fuzz target whose input is a whole database file: the engine must meet any
// damage with an error value or its fatal error, and never with a crash, a
// sanitizer finding, another exception or a hang.
//
// Each input is written to a scratch file, then: a read-only open with the
// check and a cursor walk of every bucket; a writable open with the same, a
// few puts, a delete and a commit; a close. Walks are bounded in steps and
// depth, so a loop in a damaged tree ends here or in the engine's own bounds.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/errors/fatal.h"
#include "tembra/tx.h"

namespace {

using tembra::errors::Error;
using tembra::errors::FatalError;

constexpr int kMaxSteps = 20000;  // cursor moves per input and walk
constexpr int kMaxDepth = 8;      // nested bucket levels walked
constexpr int kMaxFindings = 64;  // findings of one check read

// The scratch file of this process, in a directory made once.
const std::string& scratchPath() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tembra-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    return tmpl + "/db";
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
      walk(tx.root.get(), 0, steps);
      return {};
    });
  });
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
      tembra::Cursor c = tx.root->Cursor();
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
  const std::string& path = scratchPath();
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
