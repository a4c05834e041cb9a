// Tests of transaction admission, the managed wrappers, rollback and closing,
// and the page lookup and walk of a transaction.
#include "tembra/tx.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/internal/common/verify.h"
#include "tembra/testutil/recording_logger.h"
#include "tembra/testutil/tempdir.h"

namespace tembra {
namespace {

using common::FatalError;
using common::Pgid;
using ::testing::HasSubstr;

// Opens, ends and inspects transactions on a database in a temporary directory, made anew for each
// test. reopen() closes that database and opens the same file with other options, so committed
// data carries over. begin() hands out a transaction that rolls itself back when destroyed, which
// is why many tests let one simply go out of scope. Whether a writer was released is judged by
// trying the writer lock, and readers by the OpenTxN counter. internals() gives access to state
// behind the public interface, such as pages, locks and the meta. The last test needs no database
// and works on the statistics type alone.
class TxTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen({}); }

  // The old handle is closed and destroyed before the file is opened again. The page size is set
  // whatever the caller passed, because tests compute offsets from 4096. A failed ASSERT leaves
  // only this function, not the calling test.
  void reopen(Options o) {
    if (db) {
      ASSERT_TRUE(db->Close().ok());
    }
    db.reset();
    o.PageSize = 4096;
    auto d = DB::Open(dir.file("db"), 0600, &o);
    ASSERT_TRUE(d) << d.error().Message();
    db = std::move(*d);
  }

  std::unique_ptr<Tx> begin(bool writable) {
    auto tx = db->Begin(writable);
    // A function that returns a value cannot use ASSERT, so a failure is recorded and the caller
    // gets a null pointer.
    EXPECT_TRUE(tx) << tx.error().Message();
    return tx ? std::move(*tx) : nullptr;
  }

  // Commits a write transaction that puts one pair.
  void putOne(std::string_view key) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> errors::Error {
                    auto b = tx.CreateBucketIfNotExists("b");
                    if (!b) return b.error();
                    return (*b)->Put(key, "v");
                  }).ok());
  }

  // True when no read-write transaction holds the writer lock.
  bool writerLockFree() {
    // A successful try is undone at once, so the check leaves the lock as it found it.
    if (!internals(*db).rwlock().try_lock()) return false;
    internals(*db).rwlock().unlock();
    return true;
  }

  // Declared before `db` so that it is destroyed after it.
  testutil::TempDir dir;
  std::unique_ptr<DB> db;
};

TEST_F(TxTest, IdsFollowTheCommittedMeta) {
  // A new file's current meta has txid 1.
  auto r = begin(false);
  // A reader takes the id of the current meta and a writer the next one, hence 1 here and 2 below.
  EXPECT_EQ(r->ID(), 1);
  EXPECT_FALSE(r->Writable());
  ASSERT_TRUE(r->Rollback().ok());
  auto w = begin(true);
  EXPECT_EQ(w->ID(), 2);
  // Pages 0 to 3 are in use in a new file, so the first page a writer allocates in the tests below
  // is page 4.
  EXPECT_EQ(w->Size(), 4 * 4096);
  ASSERT_TRUE(w->Commit().ok());
  // Committing without changes still moved the id on from 1 to 2. The unnamed reader and writer
  // are rolled back at the end of their statements, so the writer's id 3 is not used up.
  EXPECT_EQ(begin(false)->ID(), 2);
  EXPECT_EQ(begin(true)->ID(), 3);
}

TEST_F(TxTest, RootBucketAndStoredFreelistAsAReaderSeesThem) {
  EXPECT_EQ(db->PageSize(), 4096);
  putOne("k");
  auto r = begin(false);
  ASSERT_NE(r->Root(), nullptr);
  EXPECT_NE(r->Root()->GetBucket("b"), nullptr);
  EXPECT_EQ(r->Root()->Stats().BucketN, 2);  // the root and "b"
  EXPECT_TRUE(r->FreelistStored());
  ASSERT_TRUE(r->Rollback().ok());
  // Root() still returns a bucket after the transaction has ended, but an empty one, so the
  // pointer may be used while nothing is found through it.
  EXPECT_EQ(r->Root()->GetBucket("b"), nullptr);
  EXPECT_FALSE(r->FreelistStored());

  Options o;
  o.NoFreelistSync = true;
  reopen(o);
  // The option takes effect in the meta that a commit writes, so one has to run first; the earlier
  // commit did store its list.
  putOne("k2");
  EXPECT_FALSE(begin(false)->FreelistStored());
}

TEST_F(TxTest, AdmissionCounters) {
  auto r = begin(false);
  EXPECT_EQ(db->Stats().TxN, 1);
  EXPECT_EQ(db->Stats().OpenTxN, 1);
  ASSERT_TRUE(r->Rollback().ok());
  putOne("k");
  const Stats s = db->Stats();
  EXPECT_EQ(s.TxN, 1);  // the writer is not counted
  EXPECT_EQ(s.OpenTxN, 0);
  EXPECT_GT(s.TxStats.GetWrite(), 0);  // the writer's counters were merged
  // Free and pending pages count together as free space: 2 free and 1 pending page would give 3 *
  // 4096 = 12288 bytes.
  EXPECT_EQ(s.FreeAlloc, (s.FreePageN + s.PendingPageN) * 4096);
}

TEST_F(TxTest, ReadOnlyDatabaseRefusesWritersWithoutTakingALock) {
  Options o;
  o.ReadOnly = true;
  reopen(o);
  // The lock is held by this same thread, so a Begin that waited for it before looking at the
  // read-only mode would never return.
  internals(*db).rwlock().lock();  // someone holds the writer lock
  auto w = db->Begin(true);
  // Released before the assertions, so that a failing one does not leave the test with the lock
  // held.
  internals(*db).rwlock().unlock();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ErrDatabaseReadOnly);
  EXPECT_TRUE(begin(false));
}

TEST_F(TxTest, SecondWriterWaitsForTheFirst) {
  auto first = begin(true);
  std::atomic<bool> admitted{false};
  auto second = std::async(std::launch::async, [&] {
    auto tx = db->Begin(true);
    admitted = true;
    // The second transaction is destroyed when the lambda returns, which rolls it back and frees
    // the writer lock again.
    return tx ? (*tx)->ID() : -1;
  });
  // The first writer is still open, so the other thread must not be done within this time. The
  // longer wait after the commit is only an upper bound.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(admitted);
  ASSERT_TRUE(first->Commit().ok());
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The id is chosen on admission, not when the wait began: the first writer committed 2, so this
  // one gets 3. Had the first been rolled back, it would be 2.
  EXPECT_EQ(second.get(), 3);
}

TEST_F(TxTest, RollbackTwiceAndClosedState) {
  auto tx = begin(true);
  ASSERT_TRUE(tx->Rollback().ok());
  EXPECT_EQ(tx->Rollback(), ErrTxClosed);
  EXPECT_EQ(tx->Commit(), ErrTxClosed);
  // Closing cuts the transaction off from the database, its meta and its pages, and -1 stands for
  // an id it no longer has. The root bucket remains and still points to its transaction, so
  // buckets asked after the end have something to answer from.
  EXPECT_EQ(tx->ID(), -1);
  EXPECT_EQ(internals(*tx).db(), nullptr);
  EXPECT_EQ(internals(*tx).meta(), nullptr);
  EXPECT_FALSE(internals(*tx).pages().has_value());
  ASSERT_NE(internals(*tx).root(), nullptr);
  EXPECT_EQ(internals(*internals(*tx).root()).tx(), tx.get());
  EXPECT_EQ(internals(*tx).root()->FillPercent, 0);
  EXPECT_TRUE(writerLockFree());
}

TEST_F(TxTest, CommitOfAReaderIsRefusedAndLeavesItOpen) {
  testutil::RecordingLogger log;
  Options o;
  o.Logger = &log;
  reopen(o);
  auto r = begin(false);
  EXPECT_EQ(r->Commit(), ErrTxNotWritable);
  EXPECT_TRUE(log.Has("ERROR: Committing transaction failed: tx not writable"));
  // The refused commit changed nothing: the reader keeps its id and can still be rolled back
  // normally.
  EXPECT_EQ(r->ID(), 1);
  ASSERT_TRUE(r->Rollback().ok());
  log.Reset();
  // For a closed reader the closed state is reported before the lack of write access, and nothing
  // is logged.
  EXPECT_EQ(r->Commit(), ErrTxClosed);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TxTest, BeginLogsWhenALoggerIsSet) {
  testutil::RecordingLogger log;
  Options o;
  o.Logger = &log;
  reopen(o);
  log.Reset();
  { auto r = begin(false); }
  // The match is exact, so it also shows that rolling back the reader at the end of its scope adds
  // no line.
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("DEBUG: Starting a new transaction [writable: false]",
                                     "DEBUG: Starting a new transaction [writable: false] "
                                     "successfully"));
  ASSERT_TRUE(db->Close().ok());
  log.Reset();
  EXPECT_FALSE(db->Begin(true));
  EXPECT_TRUE(
      log.Has("ERROR: Starting a new transaction [writable: true] failed: database not open"));
}

TEST_F(TxTest, UpdateReturnsTheFunctionsErrorAndRollsBack) {
  const errors::Error mine = errors::Error::New("mine");
  errors::Error err = db->Update([&](Tx& tx) -> errors::Error {
    // The bucket exists only inside this transaction; the error returned next must make it
    // disappear.
    auto b = tx.CreateBucketIfNotExists("b");
    EXPECT_TRUE(b);
    return mine;
  });
  EXPECT_EQ(err, mine);
  EXPECT_TRUE(writerLockFree());
  auto r = begin(false);
  EXPECT_EQ(r->ID(), 1);  // nothing was committed
  EXPECT_EQ(r->Bucket("b"), nullptr);
}

TEST_F(TxTest, UpdateLetsFatalErrorsThroughAndFreesTheWriterLock) {
  struct Case {
    const char* name;
    std::function<void(Tx&)> body;
    const char* message;
  };
  // Update ends the transaction itself, so a function that commits or rolls back its own is
  // stopped by an assertion. All three cases must leave Update as a FatalError with the message
  // unchanged.
  const Case cases[] = {
      {"panic in fn", [](Tx&) { common::Panic("boom"); }, "boom"},
      {"Rollback inside", [](Tx& tx) { (void)tx.Rollback(); },
       "assertion failed: managed tx rollback not allowed"},
      {"Commit inside", [](Tx& tx) { (void)tx.Commit(); },
       "assertion failed: managed tx commit not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)db->Update([&](Tx& tx) -> errors::Error {
        c.body(tx);
        return {};
      });
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(writerLockFree());
    auto w = db->Begin(true);
    ASSERT_TRUE(w);
    // The id is 2 in each round because no case commits anything. This writer is rolled back at
    // the end of the round, which frees the lock for the next case.
    EXPECT_EQ((*w)->ID(), 2);
  }
}

TEST_F(TxTest, ViewRollsBackAndReturnsTheError) {
  putOne("k");
  const errors::Error mine = errors::Error::New("mine");
  Tx* seen = nullptr;
  EXPECT_EQ(db->View([&](Tx& tx) -> errors::Error {
    // The address is kept only to prove that the function ran. The transaction is gone when View
    // returns, so the pointer must not be followed.
    seen = &tx;
    EXPECT_FALSE(tx.Writable());
    auto* b = tx.Bucket("b");
    EXPECT_NE(b, nullptr);
    if (b != nullptr) {
      EXPECT_EQ(b->Get("k"), std::optional<std::string_view>("v"));
    }
    return mine;
  }),
            mine);
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(db->Stats().OpenTxN, 0);
}

TEST_F(TxTest, DestroyingAnOpenTransactionRollsItBack) {
  { auto w = begin(true); }
  // The writer is checked through its lock, since OpenTxN counts readers only; the counter serves
  // for the reader below.
  EXPECT_TRUE(writerLockFree());
  { auto r = begin(false); }
  EXPECT_EQ(db->Stats().OpenTxN, 0);
}

// Both meta pages going bad under an open handle (the file damaged from
// outside) makes admission fatal; the attempt leaves no lock held and no
// statistics changed.
TEST_F(TxTest, AdmissionWithoutAValidMetaIsFatalAndReleasesItsLocks) {
  const std::string path = dir.file("db");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Keeps 64 bytes from offset 16 of pages 0 and 1, that is from file offsets 16 and 4112, so that
  // the metas can be put back after being overwritten with 0xff.
  char saved[2][64];
  const std::string junk(64, '\xff');
  for (int m = 0; m < 2; ++m) {
    ASSERT_EQ(::pread(fd, saved[m], 64, m * 4096 + 16), 64);
    ASSERT_EQ(::pwrite(fd, junk.data(), 64, m * 4096 + 16), 64);
  }
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable);
    // A hung admission is reported, and the handle given up, instead of
    // hanging the test.
    std::promise<std::string> result;
    std::future<std::string> got = result.get_future();
    // An exception that left the thread's function would end the whole program, so the fatal error
    // is caught there and its text handed over through the promise like any other outcome.
    std::thread admit([&] {
      try {
        auto tx = db->Begin(writable);
        result.set_value(tx ? "admitted" : tx.error().Message());
      } catch (const FatalError& e) {
        result.set_value(e.what());
      }
    });
    if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Destroying a thread that is still joinable ends the program, so it is detached before FAIL
      // leaves the test.
      admit.detach();
      (void)db.release();
      FAIL() << "admission hung";
    }
    admit.join();
    EXPECT_EQ(got.get(), "stovar.DB.meta(): invalid meta pages");
    EXPECT_TRUE(writerLockFree());
    // Both locks are tried after the join, when the thread that attempted the admission has gone
    // and could hold them only by having failed to release them.
    EXPECT_TRUE(internals(*db).metalock().try_lock());
    internals(*db).metalock().unlock();
  }
  // With the original bytes back, admission works again on the same handle, and the reader below
  // finds id 1 as before the damage.
  for (int m = 0; m < 2; ++m) ASSERT_EQ(::pwrite(fd, saved[m], 64, m * 4096 + 16), 64);
  ::close(fd);
  EXPECT_EQ(db->Stats().TxN, 0);
  EXPECT_EQ(db->Stats().OpenTxN, 0);
  auto r = begin(false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID(), 1);
  EXPECT_EQ(db->Stats().OpenTxN, 1);
}

TEST_F(TxTest, PageLookup) {
  auto w = begin(true);
  auto p = internals(*w).allocate(1);
  ASSERT_TRUE(p);
  p->SetFlags(common::LeafPageFlag);
  EXPECT_EQ(internals(*w).page(p->Id()).Data(), p->Data());  // the dirty buffer, not the mapping
  // Page 3 was not allocated by this writer, so the lookup falls through to the database's own
  // page.
  EXPECT_EQ(internals(*w).page(3).Data(), internals(*db).page(3).Data());

  try {
    (void)internals(*w).page(8);  // the mapping holds pages 0 to 7
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("page 8 is beyond the mapped size"));
  }
}

TEST_F(TxTest, PageThatDoesNotIdentifyItselfIsFatal) {
  auto w = begin(true);
  auto p = internals(*w).allocate(1);
  ASSERT_TRUE(p);
  p->SetFlags(common::LeafPageFlag);
  // The buffer is still filed under page 4, but its header now claims 99. The flag is set to a
  // valid type first, so the id is the only thing wrong with it.
  p->SetId(99);
  EXPECT_THROW((void)internals(*w).page(4), FatalError);
}

TEST_F(TxTest, ForEachPageWalksBranchesDepthFirst) {
  auto w = begin(true);
  // A branch (page 4) over two leaves (5, 6), in dirty buffers.
  auto branch = internals(*w).allocate(1);
  auto left = internals(*w).allocate(1);
  auto right = internals(*w).allocate(1);
  ASSERT_TRUE(branch && left && right);
  // The three allocations return pages 4, 5 and 6 in that order, which the ids below rely on. Each
  // buffer needs its type set before the walk can read it.
  left->SetFlags(common::LeafPageFlag);
  right->SetFlags(common::LeafPageFlag);
  branch->SetFlags(common::BranchPageFlag);
  branch->SetCount(2);
  branch->BranchPageElement(0).SetPgid(5);
  branch->BranchPageElement(1).SetPgid(6);

  std::vector<std::string> seen;
  internals(*w).forEachPage(4, [&](common::Page pg, int depth, const std::vector<Pgid>& stack) {
    seen.push_back(fmt::format("{}@{} {}", pg.Id(), depth, common::VList(stack)));
  });
  // The depth starts at 0 and the stack holds the path from the start page down to the page
  // itself. It shrinks again between siblings, so page 6 comes with [4 6] and not [4 5 6].
  EXPECT_THAT(seen, ::testing::ElementsAre("4@0 [4]", "5@1 [4 5]", "6@1 [4 6]"));

  seen.clear();
  internals(*w).forEachPage(3, [&](common::Page pg, int depth, const std::vector<Pgid>& stack) {
    seen.push_back(fmt::format("{}@{} {}", pg.Id(), depth, common::VList(stack)));
  });
  EXPECT_THAT(seen, ::testing::ElementsAre("3@0 [3]"));

  // A branch that points at itself is a cycle, not an endless walk.
  branch->BranchPageElement(1).SetPgid(4);
  // The second element now leads from page 4 back to page 4, so the page would be its own
  // descendant.
  EXPECT_THROW(internals(*w).forEachPage(4, [](common::Page, int, const std::vector<Pgid>&) {}),
               FatalError);
}

TEST_F(TxTest, StatsStayReadableAfterClose) {
  auto w = begin(true);
  ASSERT_TRUE(internals(*w).allocate(2));
  ASSERT_TRUE(w->Rollback().ok());
  // The counters belong to the transaction and survive the Rollback, although the pages themselves
  // were given back: 2 pages, 8192 bytes.
  EXPECT_EQ(w->Stats().GetPageCount(), 2);
  EXPECT_EQ(w->Stats().GetPageAlloc(), 2 * 4096);
}

TEST_F(TxTest, OwnedBytesOutliveTheCallersBuffer) {
  auto w = begin(true);
  std::vector<std::string_view> views;
  std::vector<std::string> want;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{20000},
                        std::size_t{70000}, std::size_t{3}}) {
    std::string tmp(n, static_cast<char>('a' + n % 26));
    views.push_back(internals(*w).ownBytes(tmp));
    want.push_back(tmp);
    // Overwriting the source makes a view that still pointed into it differ from `want`.
    tmp.assign(n, '#');
  }
  // Pairs copied as one piece: small ones, ones that fill a block past its
  // end, one that needs a block of its own, and empty halves.
  const std::pair<std::size_t, std::size_t> pairs[] = {
      {16, 100}, {5, 0}, {0, 7}, {30000, 35000}, {10000, 10000}, {16, 100}};
  // The second round repeats the sizes on whatever fill state the first one left behind.
  for (int round = 0; round < 2; ++round) {
    for (auto [an, bn] : pairs) {
      std::string a(an, static_cast<char>('A' + an % 26));
      std::string b(bn, static_cast<char>('a' + bn % 26));
      const auto [av, bv] = internals(*w).ownBytes(a, b);
      views.push_back(av);
      views.push_back(bv);
      want.push_back(a);
      want.push_back(b);
      // An empty half must come back with a null data pointer, and a half with bytes must not.
      EXPECT_EQ(av.empty(), av.data() == nullptr);
      EXPECT_EQ(bv.empty(), bv.data() == nullptr);
      a.assign(an, '#');
      b.assign(bn, '#');
    }
  }
  // Compared only after all copies were made, so a later one that moved or overwrote earlier bytes
  // would be noticed.
  for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(views[i], want[i]) << i;
}

TEST(TxStats, AddAndCopy) {
  TxStats a, b;
  a.IncPageCount(2);
  a.IncWriteTime(std::chrono::milliseconds(3));
  b.IncPageCount(5);
  b.IncSplit(1);
  b.IncRebalanceTime(std::chrono::nanoseconds(7));
  // Counters add up field by field: 2 + 5 = 7 pages. A field set on one side only keeps that
  // value, like the 3 ms of write time.
  internals(a).add(b);
  EXPECT_EQ(a.GetPageCount(), 7);
  EXPECT_EQ(a.GetSplit(), 1);
  EXPECT_EQ(a.GetWriteTime(), std::chrono::milliseconds(3));
  EXPECT_EQ(a.GetRebalanceTime(), std::chrono::nanoseconds(7));
  TxStats c = a;
  // `c` already holds the 3 ms from `a`, so the zero expected below shows that assignment replaces
  // the values and does not add to them.
  c = b;
  EXPECT_EQ(c.GetPageCount(), 5);
  EXPECT_EQ(c.GetWriteTime(), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace tembra
