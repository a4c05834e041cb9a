// Tests of group commit: calls of many threads gathered into one transaction,
// each caller's own result, and calls that fail beside others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/testutil/fault_file.h"
#include "tembra/testutil/tempdir.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testutil::FaultFS;
using testutil::Op;

std::string key(int i) { return fmt::format("k{:04}", i); }

class BatchTest : public ::testing::Test {
 public:
  void open(int maxBatch, std::chrono::nanoseconds delay, std::int64_t mmapReserve = 0) {
    Options o;
    o.PageSize = 4096;
    o.MmapReserve = mmapReserve;
    o.OpenFile = fs.Opener();
    o.MaxBatchSize = maxBatch;
    o.MaxBatchDelay = delay;
    auto d = DB::Open(dir.file("db"), 0600, &o);
    ASSERT_TRUE(d) << d.error().Message();
    db = std::move(*d);
    ASSERT_FALSE(db->Update([](Tx& tx) -> errors::Error {
      auto b = tx.CreateBucket("b");
      return b ? errors::Error() : b.error();
    }));
    fs.OnlyPathsEndingWith("/db");
    fs.ResetCounts();
  }

  std::uint64_t txid() {
    common::Meta m;
    internals(*db).meta()->Copy(&m);
    return m.Txid();
  }

  // The keys of bucket "b", in order.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    EXPECT_FALSE(db->View([&](Tx& tx) -> errors::Error {
      auto c = tx.Bucket("b")->Cursor();
      for (auto kv = c.First(); kv; kv = c.Next()) out.emplace_back(kv->Key);
      return {};
    }));
    return out;
  }

  static errors::Error put(Tx& tx, int i) { return tx.Bucket("b")->Put(key(i), "v"); }

  testutil::TempDir dir;
  FaultFS fs;
  std::unique_ptr<DB> db;
};

// Runs `call(i)` on `n` threads started together; returns when all are done.
template <typename F>
void onThreads(int n, F call) {
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      call(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(BatchTest, CallsOfManyThreadsShareOneDurableCommit) {
  constexpr int kThreads = 8;
  // The batch starts when the eighth call joins; the delay never runs out.
  open(kThreads, 60s);
  const std::uint64_t before = txid();
  std::vector<errors::Error> results(kThreads);
  onThreads(kThreads, [&](int i) {
    results[i] = db->Batch([i](Tx& tx) { return put(tx, i); });
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(results[i]) << i << ": " << results[i].Message();
  EXPECT_EQ(txid(), before + 1);
  EXPECT_EQ(fs.Count(Op::Datasync), 2);
  std::vector<std::string> want;
  for (int i = 0; i < kThreads; ++i) want.push_back(key(i));
  EXPECT_EQ(keys(), want);
}

// A gathered transaction starts as soon as it holds as many calls as the one
// before it, or when it is full, also when its first caller has gone to sleep
// waiting for them; the delay never runs out here.
TEST_F(BatchTest, StartsOnceItHoldsAsManyCallsAsTheLastOne) {
  constexpr int kThreads = 4;
  // The longest delay there is: the deadline must not wrap around into the past.
  open(kThreads, std::chrono::nanoseconds::max());
  onThreads(kThreads, [&](int i) { EXPECT_FALSE(db->Batch([i](Tx& tx) { return put(tx, i); })); });
  // From now on only the size of the last transaction can start one.
  db->MaxBatchSize = 2 * kThreads;
  const std::uint64_t before = txid();
  fs.ResetCounts();
  std::vector<errors::Error> results(kThreads);
  onThreads(kThreads, [&](int i) {
    // The last call comes late, when the first caller sleeps.
    if (i == kThreads - 1) std::this_thread::sleep_for(20ms);
    results[i] = db->Batch([i](Tx& tx) { return put(tx, 100 + i); });
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(results[i]) << i << ": " << results[i].Message();
  EXPECT_EQ(txid(), before + 1);
  EXPECT_EQ(fs.Count(Op::Datasync), 2);
  EXPECT_EQ(keys().size(), 2u * kThreads);

  // A batch that is full before it holds as many calls as the last one starts
  // then, its late last call waking the sleeping first caller.
  db->MaxBatchSize = 2;
  onThreads(2, [&](int i) {
    if (i == 1) std::this_thread::sleep_for(20ms);
    results[i] = db->Batch([i](Tx& tx) { return put(tx, 200 + i); });
  });
  EXPECT_FALSE(results[0]) << results[0].Message();
  EXPECT_FALSE(results[1]) << results[1].Message();
  EXPECT_EQ(txid(), before + 2);
  EXPECT_EQ(keys().size(), 2u * kThreads + 2);
}

// The functions of the calls that joined run while the batch waits for more:
// the second call here is only made once the first call's function ran.
TEST_F(BatchTest, FunctionsRunWhileTheBatchGathers) {
  open(2, 1h);
  const std::uint64_t before = txid();
  std::atomic<bool> firstRan{false};
  errors::Error first;
  std::thread t([&] {
    first = db->Batch([&](Tx& tx) {
      firstRan = true;
      return put(tx, 1);
    });
  });
  for (int i = 0; i < 10000 && !firstRan; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(firstRan);
  errors::Error second = db->Batch([](Tx& tx) { return put(tx, 2); });
  t.join();
  EXPECT_FALSE(first) << first.Message();
  EXPECT_FALSE(second) << second.Message();
  EXPECT_EQ(txid(), before + 1);
  EXPECT_EQ(keys(), (std::vector<std::string>{key(1), key(2)}));
}

// A call that fails beside others cannot spoil their commit: the others
// commit together, and the failed one runs alone, with its own result.
TEST_F(BatchTest, FailingCallsRunAloneWithTheirOwnResults) {
  enum Kind { kPuts, kFails, kFailsOnce, kThrows };
  const Kind kinds[] = {kPuts, kPuts, kFails, kFailsOnce, kPuts, kFails, kThrows, kPuts};
  constexpr int kThreads = std::size(kinds);
  open(kThreads, 60s);
  const std::uint64_t before = txid();

  std::vector<errors::Error> own(kThreads), results(kThreads);
  for (int i = 0; i < kThreads; ++i) own[i] = errors::Error::New(fmt::format("call {} fails", i));
  std::vector<std::atomic<int>> runs(kThreads);
  std::vector<std::string> thrown(kThreads);
  onThreads(kThreads, [&](int i) {
    try {
      results[i] = db->Batch([&, i](Tx& tx) -> errors::Error {
        const int n = ++runs[i];
        if (errors::Error err = put(tx, i)) return err;
        switch (kinds[i]) {
          case kFails:
            return own[i];
          case kFailsOnce:
            return n == 1 ? own[i] : errors::Error();
          case kThrows:
            throw std::runtime_error(fmt::format("call {} throws", i));
          default:
            return {};
        }
      });
    } catch (const std::runtime_error& e) {
      thrown[i] = e.what();
    }
  });

  std::vector<std::string> want;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    switch (kinds[i]) {
      case kPuts:
        EXPECT_FALSE(results[i]) << results[i].Message();
        EXPECT_GE(runs[i], 1);
        want.push_back(key(i));
        break;
      case kFails:
        EXPECT_EQ(results[i], own[i]) << results[i].Message();
        EXPECT_GE(runs[i], 2);  // beside the others, then alone
        break;
      case kFailsOnce:
        EXPECT_FALSE(results[i]) << results[i].Message();
        EXPECT_EQ(runs[i], 2);
        want.push_back(key(i));
        break;
      case kThrows:
        EXPECT_EQ(thrown[i], fmt::format("call {} throws", i));
        break;
    }
  }
  // One commit for the calls that succeed together, one for the call that
  // succeeds alone; the failures commit nothing.
  EXPECT_EQ(txid(), before + 2);
  EXPECT_EQ(keys(), want);
}

// Failing calls cost one more round of the others, wherever they arrive: the
// shared transaction runs once with every call, then once without every call
// that failed, and each failing call runs once more alone. Here the failing
// calls come last, when the others have run before each of them.
TEST_F(BatchTest, FailingCallsCostOneMoreRound) {
  constexpr int kThreads = 16;
  constexpr int kFailing = 4;
  open(kThreads, std::chrono::nanoseconds::max());
  const std::uint64_t before = txid();
  const errors::Error refused = errors::Error::New("refused");
  std::vector<std::atomic<int>> runs(kThreads);
  std::vector<errors::Error> results(kThreads);
  onThreads(kThreads, [&](int i) {
    const bool fails = i >= kThreads - kFailing;
    if (fails) std::this_thread::sleep_for(20ms);
    results[i] = db->Batch([&, i, fails](Tx& tx) -> errors::Error {
      ++runs[i];
      if (errors::Error e = put(tx, i)) return e;
      return fails ? refused : errors::Error();
    });
  });
  std::vector<std::string> want;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const bool fails = i >= kThreads - kFailing;
    EXPECT_EQ(results[i], fails ? refused : errors::Error()) << results[i].Message();
    EXPECT_EQ(runs[i], 2);
    if (!fails) want.push_back(key(i));
  }
  EXPECT_EQ(txid(), before + 1);
  EXPECT_EQ(keys(), want);
}

// Close ends a batch that waits for calls that never come: the calls it holds
// commit, and Close returns.
TEST_F(BatchTest, CloseCommitsAGatheringBatch) {
  open(2, std::chrono::nanoseconds::max());
  std::atomic<bool> ran{false};
  errors::Error lone;
  std::thread t([&] {
    lone = db->Batch([&](Tx& tx) {
      ran = true;
      return put(tx, 1);
    });
  });
  for (int i = 0; i < 10000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ran);
  std::atomic<bool> closed{false};
  errors::Error closeErr;
  std::thread c([&] {
    closeErr = db->Close();
    closed = true;
  });
  for (int i = 0; i < 5000 && !closed; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(closed) << "Close waits behind the gathering batch";
  // A second call fills the batch, so that a Close that waits returns.
  if (!closed) (void)db->Batch([](Tx& tx) { return put(tx, 2); });
  c.join();
  t.join();
  EXPECT_FALSE(closeErr) << closeErr.Message();
  EXPECT_FALSE(lone) << lone.Message();
  EXPECT_EQ(db->Batch([](Tx& tx) { return put(tx, 3); }), ErrDatabaseNotOpen);
  auto reopened = DB::Open(dir.file("db"), 0600, nullptr);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  db = std::move(*reopened);
  EXPECT_EQ(keys(), (std::vector<std::string>{key(1)}));
}

// A caller that holds a read-only transaction on its thread, when the commit
// must grow the mapping by a remap (no address-space reservation), which
// waits for every reader: whether it calls first or joins while another
// call's batch gathers, it gets the remap error alone, and the other call
// commits; nothing waits for ever.
TEST_F(BatchTest, CallerHoldingAReaderGetsTheRemapErrorAlone) {
  struct Case {
    const char* name;
    bool readerFirst;  // the reader's caller calls before the other
  };
  const Case cases[] = {{"joins another call's batch", false}, {"calls first", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.reset();
    std::filesystem::remove(dir.file("db"));
    open(2, 200ms, /*mmapReserve=*/-1);
    std::unique_ptr<Tx> reader;
    std::mutex readerMu;
    // Ends the reader, from whichever thread comes first.
    auto endReader = [&] {
      std::lock_guard<std::mutex> g(readerMu);
      if (reader) {
        EXPECT_FALSE(reader->Rollback());
        reader.reset();
      }
    };
    // Each call puts a value that grows the file past the first mapping.
    auto bigPut = [](int i) {
      return [i](Tx& tx) { return tx.Bucket("b")->Put(key(i), std::string(1 << 20, 'v')); };
    };
    std::atomic<int> ran{0};
    auto call = [&](int i) {
      return db->Batch([&, i](Tx& tx) {
        ++ran;
        return bigPut(i)(tx);
      });
    };
    auto waitRan = [&](int n) {
      for (int i = 0; i < 10000 && ran < n; ++i) std::this_thread::sleep_for(1ms);
    };
    std::future<errors::Error> withReader, other;
    auto startWithReader = [&] {
      withReader = std::async(std::launch::async, [&] {
        {
          auto r = db->Begin(false);
          if (!r) return r.error();
          std::lock_guard<std::mutex> g(readerMu);
          reader = std::move(*r);
        }
        errors::Error err = call(1);
        endReader();
        return err;
      });
    };
    if (c.readerFirst) {
      startWithReader();
      waitRan(1);
      other = std::async(std::launch::async, [&] { return call(2); });
    } else {
      other = std::async(std::launch::async, [&] { return call(2); });
      waitRan(1);
      startWithReader();
    }
    if (withReader.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the caller holding a reader waits for a remap that waits for its reader";
      endReader();
    }
    errors::Error err = withReader.get();
    EXPECT_TRUE(err.Is(ErrRemapWaitsForOwnReader)) << err.Message();
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    errors::Error otherErr = other.get();
    EXPECT_FALSE(otherErr) << otherErr.Message();
    EXPECT_EQ(keys(), (std::vector<std::string>{key(2)}));
  }
}

TEST_F(BatchTest, AdmissionErrorsReachEveryCaller) {
  constexpr int kThreads = 4;
  open(kThreads, 60s);
  ASSERT_FALSE(db->Close());
  std::vector<errors::Error> results(kThreads);
  onThreads(kThreads, [&](int i) {
    results[i] = db->Batch([i](Tx& tx) { return put(tx, i); });
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], ErrDatabaseNotOpen) << results[i].Message();
}

// Many rounds with the default bounds: every caller learns what became of its
// own call, and the file holds exactly the calls that succeeded.
TEST_F(BatchTest, ManyRoundsKeepEveryCallersResult) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  open(DefaultMaxBatchSize, DefaultMaxBatchDelay);
  const std::uint64_t before = txid();
  const errors::Error refused = errors::Error::New("refused");
  std::atomic<int> wrong{0};
  onThreads(kThreads, [&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      const int i = t * kRounds + r;
      errors::Error err = db->Batch([&, i](Tx& tx) -> errors::Error {
        if (errors::Error e = put(tx, i)) return e;
        return i % 7 == 3 ? refused : errors::Error();
      });
      if ((i % 7 == 3) != (err == refused) || (i % 7 != 3 && err)) ++wrong;
    }
  });
  EXPECT_EQ(wrong, 0);
  std::vector<std::string> want;
  for (int i = 0; i < kThreads * kRounds; ++i) {
    if (i % 7 != 3) want.push_back(key(i));
  }
  EXPECT_EQ(keys(), want);
  // Calls were gathered: fewer commits than successful calls.
  EXPECT_LT(txid() - before, want.size());
}

}  // namespace
}  // namespace tembra
