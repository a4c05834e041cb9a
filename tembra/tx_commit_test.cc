// Tests of the commit: what is written and flushed, in which order, what a
// failure at each step leaves behind, and the stored free-page list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/testutil/fault_file.h"
#include "tembra/testutil/recording_logger.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using common::Pgid;
using testutil::FaultFS;
using testutil::Op;

constexpr int kPage = 4096;

class CommitTest : public ::testing::Test {
 public:
  void SetUp() override { reopen({}); }

  // A new, empty database file in place of the current one.
  void fresh() {
    db.reset();
    std::filesystem::remove(path());
    fs.Clear();
    fs.ResetCounts();
    reopen({});
  }

  void reopen(Options o) {
    db.reset();
    o.PageSize = kPage;
    o.OpenFile = fs.Opener();
    o.Logger = &log;
    o.FreelistType = freelistType;
    auto d = DB::Open(path(), 0600, &o);
    ASSERT_TRUE(d) << d.error().Message();
    db = std::move(*d);
    fs.OnlyPathsEndingWith("/db");
  }
  std::string path() const { return dir.file("db"); }

  // Puts `pairs` into bucket "b" in one managed transaction.
  errors::Error put(const std::map<std::string, std::string>& pairs) {
    return db->Update([&](Tx& tx) -> errors::Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (const auto& [k, v] : pairs) {
        if (errors::Error e = (*b)->Put(k, v)) return e;
      }
      return {};
    });
  }

  // The contents of bucket "b" as "k=v;" pairs ("-" when there is no bucket).
  std::string contents() {
    std::string out;
    errors::Error err = db->View([&](Tx& tx) -> errors::Error {
      Bucket* b = tx.Bucket("b");
      if (b == nullptr) {
        out = "-";
        return {};
      }
      auto c = b->Cursor();
      for (auto kv = c.First(); kv; kv = c.Next()) {
        out += std::string(kv->Key) + "=" + std::string(kv->Value) + ";";
      }
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }

  common::Meta currentMeta() {
    common::Meta m;
    internals(*db).meta()->Copy(&m);
    return m;
  }

  // Offsets of the recorded writes, in order.
  std::vector<std::int64_t> writeOffsets() {
    std::vector<std::int64_t> out;
    for (const auto& c : fs.Calls()) {
      if (c.op == Op::WriteAt) out.push_back(c.offset);
    }
    return out;
  }

  std::string freelistType = "array";
  testutil::TempDir dir;
  FaultFS fs;
  testutil::RecordingLogger log;
  std::unique_ptr<DB> db;
};

TEST_F(CommitTest, PutsSurviveReopening) {
  ASSERT_TRUE(put({{"a", "1"}, {"b", "2"}}).ok());
  ASSERT_TRUE(put({{"c", std::string(3000, 'x')}}).ok());
  reopen({});
  EXPECT_EQ(contents(), "a=1;b=2;c=" + std::string(3000, 'x') + ";");
}

// Dirty pages that follow each other in the file go out in one write call;
// a gap starts a new call. The meta page is always a call of its own.
TEST_F(CommitTest, ContiguousPagesAreOneWriteAndTwoFlushes) {
  struct Case {
    const char* name;
    Pgid drop;  // a dirty page taken out before the commit; 0: none
    std::vector<std::pair<std::int64_t, std::int64_t>> writes;  // (offset, size)
  };
  const Case cases[] = {
      // Pages 4 to 7 and the free-list page 8, then meta page 0 (txid 2).
      {"contiguous", 0, {{4 * kPage, 5 * kPage}, {0, kPage}}},
      {"gap at page 6", 6, {{4 * kPage, 2 * kPage}, {7 * kPage, 2 * kPage}, {0, kPage}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 4; ++i) {
      auto p = internals(*(*tx)).allocate(1);
      ASSERT_TRUE(p);
      p->SetFlags(common::LeafPageFlag);
    }
    if (c.drop != 0) {
      ASSERT_EQ(internals(*(*tx)).pages()->erase(c.drop), 1u);
    }
    fs.ResetCounts();
    ASSERT_TRUE((*tx)->Commit().ok());
    std::vector<std::pair<std::int64_t, std::int64_t>> writes;
    for (const auto& call : fs.Calls()) {
      if (call.op == Op::WriteAt) writes.emplace_back(call.offset, call.size);
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ((*tx)->Stats().GetWrite(), static_cast<std::int64_t>(c.writes.size()));
    EXPECT_EQ(fs.Count(Op::Datasync), 2);
    // The high-water mark passed the file's end: the file grew to the mapping size first.
    EXPECT_EQ(fs.Count(Op::Truncate), 1);
    EXPECT_GT((*tx)->Stats().GetWriteTime().count(), 0);
  }
}

TEST_F(CommitTest, MetaPagesAlternateWithTheTxid) {
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t txid = currentMeta().Txid() + 1;
    fs.ResetCounts();
    ASSERT_TRUE(put({{"k", std::to_string(i)}}).ok());
    ASSERT_FALSE(writeOffsets().empty());
    EXPECT_EQ(writeOffsets().back(), static_cast<std::int64_t>(txid % 2) * kPage);
    EXPECT_EQ(currentMeta().Txid(), txid);
  }
}

TEST_F(CommitTest, EmptyCommitStoresANewFreeListAndAdvancesTheTxid) {
  const common::Meta before = currentMeta();
  ASSERT_TRUE(db->Update([](Tx&) { return errors::Error(); }).ok());
  const common::Meta after = currentMeta();
  EXPECT_EQ(after.Txid(), before.Txid() + 1);
  EXPECT_EQ(after.RootBucket(), before.RootBucket());
  EXPECT_NE(after.Freelist(), before.Freelist());
  // The old free-list page is pending; once no reader can see it, the next
  // commit stores its list there instead of growing the file.
  EXPECT_EQ(internals(*db).freelist()->PendingCount(), 1u);
  ASSERT_TRUE(db->Update([](Tx&) { return errors::Error(); }).ok());
  EXPECT_EQ(currentMeta().Freelist(), before.Freelist());
  EXPECT_EQ(currentMeta().Pgid(), after.Pgid());
}

TEST_F(CommitTest, NoSyncIssuesNoFlush) {
  ASSERT_TRUE(put({{"a", "1"}}).ok());  // grows the file once
  db->NoSync = true;
  fs.ResetCounts();
  ASSERT_TRUE(put({{"b", "2"}}).ok());
  EXPECT_EQ(fs.Count(Op::Datasync), 0);
  EXPECT_EQ(fs.Count(Op::Sync), 0);
  EXPECT_GT(fs.Count(Op::WriteAt), 0);
}

TEST_F(CommitTest, PooledBuffersReturnZeroedAndReusedBuffersReadBack) {
  std::map<std::string, std::string> full, small;
  for (int i = 0; i < 30; ++i) {
    const std::string k = "k" + std::to_string(100 + i);
    full[k] = std::string(100, 'x');
    small[k] = "s";
  }
  full["big"] = small["big"] = std::string(9000, 'y');
  ASSERT_TRUE(put(full).ok());
  {
    std::lock_guard<std::mutex> g(internals(*db).pagePoolMu());
    ASSERT_FALSE(internals(*db).pagePool().empty());
    for (const auto& buf : internals(*db).pagePool()) {
      EXPECT_TRUE(std::all_of(buf.get(), buf.get() + kPage, [](char c) { return c == 0; }));
    }
  }
  // Shorter pages written into the reused buffers read back exactly.
  ASSERT_TRUE(put(small).ok());
  reopen({});
  std::string want;
  for (const auto& [k, v] : small) want += k + "=" + v + ";";
  EXPECT_EQ(contents(), want);
}

TEST_F(CommitTest, NoFreelistSyncStoresNoListAndOpenStoresOneLater) {
  Options o;
  o.NoFreelistSync = true;
  reopen(o);
  ASSERT_TRUE(put({{"a", "1"}}).ok());
  ASSERT_TRUE(put({{"a", "2"}, {"c", "3"}}).ok());
  EXPECT_EQ(currentMeta().Freelist(), common::PgidNoFreelist);

  // Reopened by a handle that stores the list: an empty commit stores it.
  reopen({});
  const common::Meta m = currentMeta();
  ASSERT_NE(m.Freelist(), common::PgidNoFreelist);
  EXPECT_LT(m.Freelist(), m.Pgid());
  EXPECT_EQ(contents(), "a=2;c=3;");

  // The rebuilt list holds exactly the pages no bucket reaches.
  reopen({});
  std::vector<Pgid> all(internals(*db).freelist()->Count());
  internals(*db).freelist()->Copyall(all);
  std::vector<Pgid> unreachable = internals(*db).freepages();
  unreachable.erase(std::remove(unreachable.begin(), unreachable.end(), m.Freelist()),
                    unreachable.end());
  EXPECT_EQ(all, unreachable);
}

// The first page write fails: after the spill, or during it when every
// finished page is written at once.
TEST_F(CommitTest, FailedPageWriteLeavesThePreviousCommit) {
  for (std::size_t spillWrite : {internals(*db).spillWriteBytes(), std::size_t{1}}) {
    SCOPED_TRACE(spillWrite);
    fresh();
    internals(*db).spillWriteBytes() = spillWrite;
    ASSERT_TRUE(put({{"a", "1"}}).ok());
    const common::Meta before = currentMeta();
    log.Reset();
    fs.FailNth(Op::WriteAt, 1, testutil::InjectedError("write"));
    errors::Error err = put({{"a", "changed"}, {"z", "new"}});
    EXPECT_EQ(err.Message(), "injected write failure");
    EXPECT_TRUE(log.Has("ERROR: writeAt failed, offset: "));
    EXPECT_TRUE(log.Has("ERROR: writing data failed: injected write failure"));
    EXPECT_FALSE(log.Has("spilling data onto dirty pages failed"));
    EXPECT_EQ(currentMeta().Txid(), before.Txid());
    EXPECT_EQ(contents(), "a=1;");
    // A new writer is admitted at once and commits normally.
    ASSERT_TRUE(put({{"b", "2"}}).ok());
    reopen({});
    EXPECT_EQ(contents(), "a=1;b=2;");
  }
}

// Whether every byte of [offset, end) lies in one of `written` (offset, end).
bool Covered(std::vector<std::pair<std::int64_t, std::int64_t>> written, std::int64_t offset,
             std::int64_t end) {
  std::sort(written.begin(), written.end());
  for (const auto& [from, to] : written) {
    if (from > offset) break;
    offset = std::max(offset, to);
  }
  return offset >= end;
}

// A commit whose finished pages are written during the spill leaves the same
// file as one that writes them all after it: the same pages with the same
// bytes, the file grown in the same steps, every data write before the data
// flush and the meta page alone between the two flushes. A request to start
// writing pages out begins and ends with bytes this commit wrote before it,
// and comes before the data flush.
TEST_F(CommitTest, PagesWrittenWhileSpillingGiveTheSameFile) {
  struct Case {
    const char* name;
    std::size_t spillWrite;     // 0: the default
    std::size_t align = 0;      // 0: the default
    std::size_t writeback = 0;  // spillWritebackBytes; 0: off
  };
  const Case cases[] = {{"after the spill", 0},
                        {"every page at once", 1},
                        {"in runs", 5 * kPage},
                        {"in runs cut every three pages", 5 * kPage, 3 * kPage},
                        {"in runs started early", 0, 3 * kPage, 2 * kPage}};
  std::string first;
  std::size_t firstPool = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.spillWrite != 0) internals(*db).spillWriteBytes() = c.spillWrite;
    if (c.align != 0) internals(*db).spillWriteAlign() = c.align;
    internals(*db).spillWritebackBytes() = c.writeback;
    bool earlyWrite = false;
    int writebacks = 0;
    for (int round = 0; round < 4; ++round) {
      std::map<std::string, std::string> batch;
      for (int i = 0; i < 400; ++i) {
        batch[fmt::format("k{:04}", (i * 37 + round * 11) % 700)] =
            std::string(60 + round * 40, static_cast<char>('a' + round));
      }
      batch[fmt::format("big{}", round)] = std::string(3 * kPage + round, 'B');
      fs.ResetCounts();
      ASSERT_TRUE(put(batch).ok());
      // Data writes, the data flush, the meta write, the meta flush.
      std::vector<Op> seq;
      bool beforeGrowth = false;
      std::vector<std::pair<std::int64_t, std::int64_t>> written;
      for (const auto& call : fs.Calls()) {
        if (call.op == Op::Truncate && !seq.empty()) beforeGrowth = true;
        if (call.op == Op::WriteAt) written.emplace_back(call.offset, call.offset + call.size);
        if (call.op == Op::StartWriteback) {
          ++writebacks;
          EXPECT_TRUE(std::find(seq.begin(), seq.end(), Op::Datasync) == seq.end());
          EXPECT_GT(call.size, 0);
          // Its first and last bytes were written before it; pages between
          // them that this commit has not written yet are clean.
          const std::int64_t end = call.offset + call.size;
          EXPECT_TRUE(Covered(written, call.offset, call.offset + 1)) << call.offset << "+" << call.size;
          EXPECT_TRUE(Covered(written, end - 1, end)) << call.offset << "+" << call.size;
        }
        if (call.op != Op::WriteAt && call.op != Op::Datasync) continue;
        const bool meta = call.op == Op::WriteAt && call.offset < 2 * kPage;
        EXPECT_TRUE(!meta || call.size == kPage);
        const Op op = meta ? Op::Close : call.op;  // Close stands for the meta write
        if (seq.empty() || seq.back() != op || op != Op::WriteAt) seq.push_back(op);
      }
      EXPECT_EQ(seq, (std::vector<Op>{Op::WriteAt, Op::Datasync, Op::Close, Op::Datasync}));
      earlyWrite = earlyWrite || beforeGrowth;
    }
    // Only a commit that writes while spilling writes before the file grows.
    EXPECT_EQ(earlyWrite, c.spillWrite != 0 || c.writeback != 0);
    EXPECT_EQ(writebacks > 0, c.writeback != 0) << writebacks;
    std::size_t pool;
    {
      std::lock_guard<std::mutex> g(internals(*db).pagePoolMu());
      pool = internals(*db).pagePool().size();
    }
    db.reset();
    std::ifstream in(path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (first.empty()) {
      first = bytes;
      firstPool = pool;
      continue;
    }
    EXPECT_TRUE(bytes == first) << bytes.size() << " bytes against " << first.size();
    // The spill recycles written buffers: far fewer than the commit's pages.
    EXPECT_LT(pool * 4, firstPool);
    reopen({});
  }
}

// A write during the spill that stops inside the commit's pages stops at a
// multiple of the alignment, cutting a page across it in two writes, so that
// every aligned piece of a run of new pages is written by one call; the file
// is the one a commit writing everything after the spill leaves.
TEST_F(CommitTest, SpillWritesStopAtTheAlignment) {
  // Values of 6000 bytes: leaves of two pages, which the cuts fall inside.
  std::map<std::string, std::string> batch;
  for (int i = 0; i < 120; ++i) {
    batch[fmt::format("v{:03}", i)] = std::string(6000, static_cast<char>('a' + i % 26));
  }
  struct Case {
    const char* name;
    std::size_t spillWrite, align;  // spillWrite 0: the default
  };
  const Case cases[] = {{"after the spill", 0, 4 * kPage},
                        {"cut at aligned offsets", 6 * kPage, 4 * kPage},
                        {"cut at odd offsets", 6 * kPage, 3 * kPage}};
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.spillWrite != 0) internals(*db).spillWriteBytes() = c.spillWrite;
    internals(*db).spillWriteAlign() = c.align;
    fs.ResetCounts();
    ASSERT_TRUE(put(batch).ok());
    std::vector<std::pair<std::int64_t, std::int64_t>> data;  // (offset, end)
    for (const auto& call : fs.Calls()) {
      if (call.op == Op::WriteAt && call.offset >= 2 * kPage) {
        data.emplace_back(call.offset, call.offset + static_cast<std::int64_t>(call.size));
      }
    }
    // One run of new pages from page 4 on, in ascending calls.
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.front().first, 4 * kPage);
    for (std::size_t i = 1; i < data.size(); ++i) EXPECT_EQ(data[i].first, data[i - 1].second);
    if (c.spillWrite != 0) {
      EXPECT_GT(data.size(), 10u);
      for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        EXPECT_EQ(data[i].second % static_cast<std::int64_t>(c.align), 0) << "write " << i;
      }
    }
    db.reset();
    std::ifstream in(path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (first.empty()) {
      first = bytes;
    } else {
      EXPECT_TRUE(bytes == first) << bytes.size() << " bytes against " << first.size();
    }
    reopen({});
    EXPECT_EQ(contents().size(), 120 * (4 + 1 + 6000 + 1));
  }
}

// Starting the writeback early is a request only: a commit without flushes
// makes none, and one that fails changes nothing of the commit.
TEST_F(CommitTest, EarlyWritebackIsOnlyARequest) {
  struct Case {
    const char* name;
    bool noSync, fail;
  };
  const Case cases[] = {{"requested", false, false},
                        {"no flushes, no requests", true, false},
                        {"a failed request", false, true}};
  std::map<std::string, std::string> batch;
  for (int i = 0; i < 300; ++i) batch[fmt::format("k{:03}", i)] = std::string(200, 'v');
  std::string want;
  for (const auto& [k, v] : batch) want += k + "=" + v + ";";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    db->NoSync = c.noSync;
    internals(*db).spillWriteAlign() = 0;
    internals(*db).spillWritebackBytes() = 4 * kPage;
    if (c.fail) fs.FailAll(Op::StartWriteback, testutil::InjectedError("writeback"));
    fs.ResetCounts();
    log.Reset();
    ASSERT_TRUE(put(batch).ok());
    EXPECT_EQ(fs.Count(Op::StartWriteback) > 0, !c.noSync);
    EXPECT_EQ(fs.Count(Op::Datasync), c.noSync ? 0 : 2);
    EXPECT_FALSE(log.Has("ERROR")) << ::testing::PrintToString(log.Lines());
    fs.Clear();
    db->NoSync = false;
    reopen({});
    EXPECT_EQ(contents(), want);
  }
}

// A commit whose pages finish out of file order: a 4.5 MiB value (its key
// sorts first, so its leaf is finished first) lands in a free run high in the
// file, then every leaf of a 50,000-key bucket is rewritten into free pages
// below it; and the same with the value's key sorting last. The writes during
// the spill still go out in runs: the commit makes the write calls of its
// runs and at most one more for each early write of spillWritebackBytes, not
// one (and a writeback request) per page.
TEST_F(CommitTest, EarlyWritesOfPagesFinishedOutOfOrderGoOutInRuns) {
  const std::string big(4608 * 1024, 'V');  // 4.5 MiB: 1,153 pages
  auto rewriteAll = [&](char fill) {
    return db->Update([&](Tx& tx) -> errors::Error {
      Bucket* b = tx.Bucket("b");
      for (int i = 0; i < 50000; ++i) {
        if (errors::Error e = b->Put(fmt::format("k{:05}", i), std::string(40, fill))) return e;
      }
      return {};
    });
  };
  auto putValue = [&](std::string_view key, std::string_view v) {
    return db->Update([&](Tx& tx) -> errors::Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      return v.empty() ? (*b)->Delete(key) : (*b)->Put(key, v);
    });
  };
  struct Case {
    const char* name;
    const char* key;        // of the value: before the bucket's keys or after them
    std::size_t writeback;  // spillWritebackBytes; 0: off
  };
  const Case cases[] = {{"value finished first, early writeback off", "big", 0},
                        {"value finished first, early writeback on", "big", 256 << 10},
                        {"value finished last, early writeback off", "zz", 0},
                        {"value finished last, early writeback on", "zz", 256 << 10}};
  int writesOff = 0;
  std::int64_t bytesOff = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_TRUE(db->Update([](Tx& tx) -> errors::Error {
                    auto b = tx.CreateBucket("b");
                    if (!b) return b.error();
                    return {};
                  }).ok());
    ASSERT_TRUE(rewriteAll('a').ok());
    // A free run above the bucket's pages that only the large value fits
    // into, and free pages below it where the old leaves were.
    ASSERT_TRUE(putValue(c.key, std::string(5 << 20, 'W')).ok());
    ASSERT_TRUE(rewriteAll('b').ok());
    ASSERT_TRUE(putValue(c.key, "").ok());
    ASSERT_TRUE(db->Update([](Tx&) { return errors::Error(); }).ok());
    ASSERT_TRUE(db->Update([](Tx&) { return errors::Error(); }).ok());

    internals(*db).spillWritebackBytes() = c.writeback;
    fs.ResetCounts();
    ASSERT_TRUE(db->Update([&](Tx& tx) -> errors::Error {
                    if (errors::Error e = (*tx.CreateBucketIfNotExists("b"))->Put(c.key, big)) {
                      return e;
                    }
                    Bucket* b = tx.Bucket("b");
                    for (int i = 0; i < 50000; i += 20) {
                      if (errors::Error e = b->Put(fmt::format("k{:05}", i), "c")) return e;
                    }
                    return {};
                  }).ok());
    const int writes = fs.Count(Op::WriteAt);
    const int requests = fs.Count(Op::StartWriteback);
    std::int64_t bytes = 0;
    for (const auto& call : fs.Calls()) {
      if (call.op == Op::WriteAt) bytes += call.size;
    }
    if (c.writeback == 0) {
      writesOff = writes;
      bytesOff = bytes;
      EXPECT_EQ(requests, 0);
    } else {
      EXPECT_EQ(bytes, bytesOff);
      const int early = static_cast<int>(bytes / static_cast<std::int64_t>(c.writeback));
      EXPECT_LE(requests, early);
      EXPECT_LE(writes, writesOff + early) << "off: " << writesOff;
    }
    reopen({});
    ASSERT_TRUE(db->View([&](Tx& tx) -> errors::Error {
                    EXPECT_EQ(tx.Bucket("b")->Get(c.key), big);
                    EXPECT_EQ(tx.Bucket("b")->Get("k00020"), "c");
                    EXPECT_EQ(tx.Bucket("b")->Get("k00021"), std::string(40, 'b'));
                    return {};
                  }).ok());
  }
}

TEST_F(CommitTest, FailedStepsRollBack) {
  struct Case {
    const char* name;
    std::function<void(CommitTest&)> arm;
    const char* logLine;
  };
  const Case cases[] = {
      {"data flush",
       [](CommitTest& t) { t.fs.FailNth(Op::Datasync, 1, testutil::InjectedError("datasync")); },
       "fdatasync failed: injected datasync failure"},
      {"growth",
       [](CommitTest& t) {
         t.db->AllocSize = 0;
         t.fs.FailNth(Op::Truncate, 1, testutil::InjectedError("truncate"));
       },
       "growing db size failed"},
      {"allocation", [](CommitTest& t) { t.db->MaxSize = 1; },
       "spilling data onto dirty pages failed: database reached maximum size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_TRUE(put({{"a", "1"}}).ok());
    const std::uint64_t txid = currentMeta().Txid();
    c.arm(*this);
    log.Reset();
    EXPECT_FALSE(put({{"a", "2"}, {"big", std::string(40000, 'b')}}).ok());
    EXPECT_TRUE(log.Has(c.logLine)) << ::testing::PrintToString(log.Lines());
    fs.Clear();
    db->MaxSize = 0;
    EXPECT_EQ(currentMeta().Txid(), txid);
    EXPECT_EQ(contents(), "a=1;");
    ASSERT_TRUE(put({{"b", "2"}}).ok());
    EXPECT_EQ(contents(), "a=1;b=2;");
  }
}

// After the meta page write or its flush failed, nobody knows which meta the
// file holds: the handle refuses further transactions until it is reopened,
// and reopening decides from what is on disk.
TEST_F(CommitTest, FailedMetaWriteRequiresReopening) {
  struct Case {
    const char* name;
    Op op;
    int nth;
    std::string afterReopen;
  };
  const Case cases[] = {
      // Writes: the dirty pages, then the meta page.
      {"meta write", Op::WriteAt, 0, "a=1;"},
      // Flushes: the data, then the meta page; its write reached the file.
      {"meta flush", Op::Datasync, 2, "a=2;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_TRUE(put({{"a", "1"}}).ok());
    if (c.op == Op::WriteAt) {
      auto inner = internals(*db).ops().writeAt;
      internals(*db).ops().writeAt =
          [inner](std::string_view b,
                  std::int64_t off) -> std::expected<std::size_t, errors::Error> {
        if (off < 2 * kPage) return std::unexpected(testutil::InjectedError("meta write"));
        return inner(b, off);
      };
    } else {
      fs.FailNth(c.op, c.nth, testutil::InjectedError("meta flush"));
    }
    log.Reset();
    errors::Error err = put({{"a", "2"}});
    ASSERT_TRUE(err);
    EXPECT_TRUE(log.Has("database must be reopened"));
    for (bool writable : {false, true}) {
      auto tx = db->Begin(writable);
      ASSERT_FALSE(tx);
      EXPECT_TRUE(tx.error().Is(ErrReopenRequired)) << tx.error().Message();
      EXPECT_THAT(tx.error().Message(), ::testing::HasSubstr(err.Message()));
    }
    fs.Clear();
    reopen({});
    EXPECT_EQ(contents(), c.afterReopen);
    ASSERT_TRUE(put({{"b", "3"}}).ok());
  }
}

TEST_F(CommitTest, LargeRunsAreOneWriteEach) {
  fs.ResetCounts();
  ASSERT_TRUE(put({{"big", std::string(5 * kPage, 'q')}}).ok());
  // The pages come from the end of the file, one after another: the leaf run
  // holding the value and its neighbours go out in one call, then the meta page.
  std::vector<std::int64_t> sizes;
  for (const auto& c : fs.Calls()) {
    if (c.op == Op::WriteAt) sizes.push_back(c.size);
  }
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_GE(sizes[0], 6 * kPage);
  EXPECT_EQ(sizes[1], kPage);
  reopen({});
  EXPECT_EQ(contents(), "big=" + std::string(5 * kPage, 'q') + ";");
}

TEST_F(CommitTest, FreeListPagesAreTheEstimateOverThePageSizePlusOne) {
  struct Case {
    std::size_t ids;
    std::int64_t pages;
  };
  // 16 + 8 x ids bytes: 8176 -> 2 pages, exactly 8192 -> 3, 8200 -> 3.
  const Case cases[] = {{1020, 2}, {1022, 3}, {1023, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx);
    common::Pgids ids;
    for (std::size_t i = 0; i < c.ids; ++i) ids.push_back(1000 + 2 * i);  // no two adjacent
    internals(*db).freelist()->Init(ids);
    ASSERT_TRUE(internals(*(*tx)).commitFreelist().ok());
    EXPECT_EQ((*tx)->Stats().GetPageCount(), c.pages);
    const Pgid fl = internals(*(*tx)).meta()->Freelist();
    EXPECT_EQ(internals(*(*tx)).page(fl).Overflow(), static_cast<std::uint32_t>(c.pages - 1));
    EXPECT_EQ(internals(*(*tx)).page(fl).Count(), c.ids);
    ASSERT_TRUE((*tx)->Rollback().ok());
  }
}

TEST_F(CommitTest, LongRunsAreWrittenInChunks) {
  internals(*db).maxWriteChunk() = 10000;
  const std::string value(5 * kPage, 'c');
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx);
  auto b = (*tx)->CreateBucketIfNotExists("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Put("big", value).ok());
  fs.ResetCounts();
  ASSERT_TRUE((*tx)->Commit().ok());
  // Every write is at most one chunk, and the chunks of a run follow each other.
  std::vector<std::pair<std::int64_t, std::int64_t>> writes;
  for (const auto& c : fs.Calls()) {
    if (c.op == Op::WriteAt) writes.emplace_back(c.offset, c.size);
  }
  int chunked = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_LE(writes[i].second, 10000);
    if (i > 0 && writes[i - 1].first + writes[i - 1].second == writes[i].first &&
        writes[i - 1].second == 10000) {
      ++chunked;
    }
  }
  EXPECT_EQ(chunked, 2);  // a 6-page run: 10000 + 10000 + 4576 bytes
  EXPECT_EQ((*tx)->Stats().GetWrite(), static_cast<std::int64_t>(writes.size()));
  reopen({});
  EXPECT_EQ(contents(), "big=" + value + ";");
}

TEST_F(CommitTest, CommitLogsWhenALoggerIsSet) {
  log.Reset();
  ASSERT_TRUE(put({{"a", "1"}}).ok());
  EXPECT_TRUE(log.Has("DEBUG: Committing transaction 2"));
  EXPECT_TRUE(log.Has("DEBUG: Committing transaction 2 successfully"));
}

TEST_F(CommitTest, BothFreeListKindsAndRemapsUnderLoad) {
  for (const char* kind : {"array", "hashmap"}) {
    SCOPED_TRACE(kind);
    freelistType = kind;
    fresh();
    std::map<std::string, std::string> model;
    for (int round = 0; round < 6; ++round) {
      std::map<std::string, std::string> batch;
      for (int i = 0; i < 300; ++i) {
        const std::string k = fmt::format("key{:05}", (i * 7919 + round * 31) % 1000);
        batch[k] = std::string(100 + round * 50, static_cast<char>('a' + round));
      }
      ASSERT_TRUE(put(batch).ok());
      for (const auto& [k, v] : batch) model[k] = v;
    }
    EXPECT_GT(internals(*db).datasz(), 32 * 1024);
    reopen({});
    std::string want;
    for (const auto& [k, v] : model) want += k + "=" + v + ";";
    EXPECT_EQ(contents(), want);
  }
}

}  // namespace
}  // namespace tembra
