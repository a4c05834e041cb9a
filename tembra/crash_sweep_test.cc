// Commits interrupted at every system call they make. One commit (puts into
// several buckets that split pages, move a nested bucket out of its inline
// form and grow the file) runs again and again on the same starting file:
//   - with its 1st, 2nd, ... N-th call failing, until it runs through;
//   - with a power loss before each of its calls, keeping only what was
//     flushed, everything written, or a random part of what was not flushed.
// Every file left behind must open with the normal system layer, pass the
// consistency check, and hold exactly the state before or the state after the
// commit, never a mix. Runs under both free-list kinds, with and without a
// stored free-page list, and with the finished pages written after the spill
// or each one at once while spilling. The seed of the random parts is printed;
// TEMBRA_CRASH_SEED=<n> replays one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/verify.h"
#include "tembra/testutil/crash_file.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using errors::Error;
using testutil::CrashFS;
using testutil::Op;

constexpr int kPage = 4096;
// More calls than the commit makes; a sweep that gets here never ran through.
constexpr int kMaxCalls = 2000;
constexpr auto kSweepTime = std::chrono::seconds(120);

// Everything a database holds: "bucket/key" -> value for plain pairs,
// "bucket/sub/" -> "" for every nested bucket, at any depth.
using Content = std::map<std::string, std::string>;

void dumpBucket(Bucket* b, const std::string& prefix, Content& out) {
  Cursor c = b->Cursor();
  for (auto e = c.First(); e; e = c.Next()) {
    const std::string name = prefix + std::string(e->Key);
    if (e->IsBucket) {
      out[name + "/"] = "";
      Bucket* child = b->GetBucket(e->Key);
      ASSERT_NE(child, nullptr) << name;
      dumpBucket(child, name + "/", out);
    } else {
      out[name] = std::string(e->Value);
    }
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::uint64_t seedFromEnv() {
  if (const char* s = std::getenv("TEMBRA_CRASH_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return std::random_device{}();
}

// The value stored under key number i of a round: lengths vary so that pages
// fill unevenly.
std::string value(char tag, int i, std::size_t base) {
  return std::string(base + static_cast<std::size_t>(i % 7) * 37, static_cast<char>(tag + i % 20));
}

Error putAll(Tx& tx, const char* bucket, int n, char tag, std::size_t size) {
  auto b = tx.CreateBucketIfNotExists(bucket);
  if (!b) return b.error();
  for (int i = 0; i < n; ++i) {
    if (Error e = (*b)->Put(fmt::format("k{:03d}", i), value(tag, i, size))) return e;
  }
  return {};
}

// The commit under test: new and replaced pairs in three buckets, a new
// bucket, and a nested bucket that grows out of its inline form.
Error theChange(Tx& tx) {
  for (const char* name : {"alpha", "beta", "gamma", "delta"}) {
    if (Error e = putAll(tx, name, 60, 'A', 150)) return e;
  }
  auto alpha = tx.Bucket("alpha");
  if (alpha == nullptr) return Error::New("no bucket alpha");
  auto inner = alpha->CreateBucketIfNotExists("inner");
  if (!inner) return inner.error();
  for (int i = 0; i < 40; ++i) {
    if (Error e = (*inner)->Put(fmt::format("i{:02d}", i), value('a', i, 80))) return e;
  }
  return {};
}

class CrashSweepTest
    : public ::testing::TestWithParam<std::tuple<std::string, bool, bool>> {
 protected:
  void SetUp() override {
    opts_.PageSize = kPage;
    opts_.FreelistType = std::get<0>(GetParam());
    opts_.NoFreelistSync = std::get<1>(GetParam());
    base_ = dir_.file("base");
    work_ = dir_.file("work");
    {
      auto db = DB::Open(base_, 0600, &opts_);
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_FALSE((*db)->Update([](Tx& tx) -> Error {
        for (const char* name : {"alpha", "beta", "gamma"}) {
          if (Error e = putAll(tx, name, 40, 'a', 40)) return e;
        }
        auto inner = tx.Bucket("alpha")->CreateBucketIfNotExists("inner");
        if (!inner) return inner.error();
        return (*inner)->Put("i00", "small");
      }));
      // Replaced values leave free pages behind for the commit to reuse.
      ASSERT_FALSE((*db)->Update([](Tx& tx) { return putAll(tx, "beta", 40, 'b', 70); }));
      ASSERT_FALSE((*db)->Close());
    }
    baseBytes_ = readFile(base_);
    before_ = contentOf(base_);
    writeFile(work_, baseBytes_);
    {
      auto db = DB::Open(work_, 0600, &opts_);
      ASSERT_TRUE(db) << db.error().Message();
      configure(**db);
      ASSERT_FALSE((*db)->Update(theChange));
    }
    after_ = contentOf(work_);
    ASSERT_NE(before_, after_);
  }

  Content contentOf(const std::string& path) {
    Content out;
    auto db = DB::Open(path, 0600, &opts_);
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return out;
    EXPECT_FALSE((*db)->View([&](Tx& tx) -> Error {
      dumpBucket(internals(tx).root().get(), "", out);
      return {};
    }));
    return out;
  }

  // Opens `path` with the normal system layer and expects a consistent file
  // holding `before_` or `after_` (only `after_` when `mustBeAfter`).
  void expectIntact(const std::string& path, const std::string& label, bool mustBeAfter) {
    SCOPED_TRACE(label);
    try {
      auto db = DB::Open(path, 0600, &opts_);
      ASSERT_TRUE(db) << "open: " << db.error().Message();
      Content got;
      std::vector<std::string> findings;
      ASSERT_FALSE((*db)->View([&](Tx& tx) -> Error {
        for (const Error& e : tx.Check()) findings.push_back(e.Message());
        dumpBucket(internals(tx).root().get(), "", got);
        return {};
      }));
      EXPECT_EQ(findings, std::vector<std::string>{});
      if (mustBeAfter) {
        EXPECT_TRUE(got == after_) << "the content is not the state after the commit";
      } else {
        EXPECT_TRUE(got == before_ || got == after_)
            << "the content is neither the state before nor the state after the commit ("
            << got.size() << " entries; before " << before_.size() << ", after " << after_.size()
            << ")";
      }
      ASSERT_FALSE((*db)->Close());
    } catch (const common::FatalError& e) {
      ADD_FAILURE() << "fatal error: " << e.what();
    }
  }

  // The handle that runs the commit: every finished page written at once
  // while spilling, when the test asks for it, each write stopping at a
  // multiple of three pages (pages across it are written in two parts).
  void configure(DB& db) const {
    if (std::get<2>(GetParam())) {
      internals(db).spillWriteBytes() = 1;
      internals(db).spillWriteAlign() = 3 * kPage;
    }
  }

  Options withLayer(CrashFS& fs) const {
    Options o = opts_;
    o.OpenFile = fs.Opener();
    return o;
  }

  testutil::TempDir dir_;
  Options opts_;
  std::string base_, work_;
  std::string baseBytes_;
  Content before_, after_;
};

TEST_P(CrashSweepTest, FailingEachCallLeavesTheStateBeforeOrAfter) {
  const auto deadline = std::chrono::steady_clock::now() + kSweepTime;
  std::set<Op> failedOps;
  int n = 1;
  for (; n < kMaxCalls && std::chrono::steady_clock::now() < deadline; ++n) {
    writeFile(work_, baseBytes_);
    CrashFS fs;
    const Options o = withLayer(fs);
    auto db = DB::Open(work_, 0600, &o);
    ASSERT_TRUE(db) << db.error().Message();
    configure(**db);
    Op failed = Op::Open;
    fs.SetHook([&](int k, Op op) {
      if (k == n) failed = op;
    });
    fs.ResetCalls();
    fs.FailCall(n, testutil::InjectedError("call"));
    const std::string label = fmt::format("call {} fails", n);
    SCOPED_TRACE(label);

    Error err;
    try {
      err = (*db)->Update(theChange);
    } catch (const common::FatalError& e) {
      ADD_FAILURE() << "fatal error: " << e.what();
      return;
    }
    const bool reached = fs.Calls() >= n;
    fs.SetHook({});
    fs.FailCall(0, {});
    if (!reached) {
      EXPECT_FALSE(err) << err.Message();
      break;  // the commit ran through: every call has been failed once
    }
    failedOps.insert(failed);

    // A handle that is still usable commits the change after all.
    bool mustBeAfter = !err;
    if (err) {
      Error again = (*db)->Update(theChange);
      if (!again) {
        mustBeAfter = true;
      } else {
        EXPECT_TRUE(again.Is(ErrReopenRequired) || again == ErrInvalidMapping)
            << "retry after \"" << err.Message() << "\": " << again.Message();
      }
    }
    (void)(*db)->Close();
    db->reset();
    expectIntact(work_, fmt::format("{} ({}): {}", label, testutil::OpName(failed), err.Message()),
                 mustBeAfter);
    if (HasFatalFailure()) return;
  }
  EXPECT_LT(n, kMaxCalls) << "the sweep did not finish";
  // The commit grows the file and its mapping (in place: nothing is unmapped),
  // so the sweep went through those calls.
  for (Op op : {Op::WriteAt, Op::Datasync, Op::Truncate, Op::Sync, Op::Mmap}) {
    EXPECT_TRUE(failedOps.contains(op)) << testutil::OpName(op);
  }
}

TEST_P(CrashSweepTest, PowerLossAtEachCallLeavesTheStateBeforeOrAfter) {
  const std::uint64_t seed = seedFromEnv();
  std::printf("crash sweep seed: %llu (TEMBRA_CRASH_SEED)\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);

  writeFile(work_, baseBytes_);
  CrashFS fs;
  const Options o = withLayer(fs);
  auto db = DB::Open(work_, 0600, &o);
  ASSERT_TRUE(db) << db.error().Message();
  configure(**db);

  // What the storage could hold after a power loss right before each call.
  struct Image {
    std::string label;
    std::string bytes;
  };
  std::vector<Image> images;
  fs.ResetCalls();
  fs.SetHook([&](int n, Op op) {
    if (n > kMaxCalls) return;
    const std::string at = fmt::format("power loss before call {} ({})", n, testutil::OpName(op));
    images.push_back({at + ", flushed part", fs.Durable(work_)});
    images.push_back({at + ", everything written", fs.Everything(work_)});
    for (int i = 0; i < 2; ++i) {
      images.push_back({at + ", random pages kept", fs.Torn(work_, rng, kPage)});
      images.push_back({at + ", random sectors kept", fs.Torn(work_, rng, 512)});
    }
  });
  ASSERT_FALSE((*db)->Update(theChange));
  fs.SetHook({});
  ASSERT_LT(fs.Calls(), kMaxCalls);
  // After a successful commit what it made is durable.
  images.push_back({"power loss after the commit", fs.Durable(work_)});
  (void)(*db)->Close();
  db->reset();

  const auto deadline = std::chrono::steady_clock::now() + kSweepTime;
  const std::string img = dir_.file("image");
  for (std::size_t i = 0; i < images.size(); ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sweep did not finish";
    writeFile(img, images[i].bytes);
    expectIntact(img, images[i].label, i + 1 == images.size());
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Freelists, CrashSweepTest,
                         ::testing::Combine(::testing::Values(std::string("array"),
                                                              std::string("hashmap")),
                                            ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "_NoFreelistSync" : "_Stored") +
                                  (std::get<2>(info.param) ? "_WrittenWhileSpilling" : "");
                         });

}  // namespace
}  // namespace tembra
