// Tests of the database handle: a new file's bytes, page-size detection, meta
// choice, mapping sizes, allocation and growth, closing, options and logging.
#include "tembra/db.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <utility>

#include "tembra/bucket.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/testutil/fault_file.h"
#include "tembra/testutil/recording_logger.h"
#include "tembra/testutil/tempdir.h"

namespace tembra {
namespace {

using common::Pgid;
using ::testing::HasSubstr;
using testutil::FaultFS;
using testutil::Op;

// Several expected literals rest on this value, such as the 32768-byte first mapping, the
// 12288-byte truncated size and the 1249280-byte minSize, so changing it means recomputing them.
constexpr int kPage = 4096;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Overwrites bytes in place: without O_CREAT the file must already exist. The helper returns void
// because the ASSERT macros need it, and a failed one ends this helper but not the test that
// called it.
void writeBytes(const std::string& path, std::int64_t offset, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// 64-bit FNV-1a, computed here apart from the engine so that an expected checksum does not come
// from the code under test. The loop variable is unsigned because a signed char of 0x80 or more
// would be sign-extended and flip the upper bits of the hash.
std::uint64_t fnv1a64(std::string_view b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : b) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Writes v in the host's byte order with exactly the width of T, so callers name the type instead
// of letting a literal decide it. The string must already reach off + sizeof(T); nothing is
// checked or extended.
template <typename T>
void put(std::string& s, std::size_t off, T v) {
  std::memcpy(s.data() + off, &v, sizeof v);
}

// Turns a failed open into a recorded test failure and a null pointer, so a caller that goes on to
// use the handle has to assert it first. Where a test wraps the call alone in ASSERT_TRUE, the
// handle dies with that statement, which leaves a closed file to work on.
std::unique_ptr<DB> mustOpen(const std::string& path, const Options& o) {
  auto db = DB::Open(path, 0600, &o);
  if (!db) ADD_FAILURE() << "open: " << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

Options pageOpts(int pageSize = kPage) {
  Options o;
  o.PageSize = pageSize;
  return o;
}

// Writes a meta record with the given txid (and valid checksum) into meta page `which`.
void rewriteMeta(const std::string& path, int which, int pageSize, std::uint64_t txid,
                 bool breakChecksum = false) {
  // The 80 bytes are the 16-byte page header and the 64-byte meta record. For page 1 of a file
  // with 4096-byte pages that is bytes 4096 to 4175.
  std::string page = readFile(path).substr(static_cast<std::size_t>(which) * pageSize, 80);
  put<std::uint64_t>(page, 16 + 48, txid);
  // The checksum covers the first 56 bytes of the record, and the txid fills the last 8 of them,
  // so it has to be computed after the txid is stored.
  std::uint64_t sum = fnv1a64(std::string_view(page).substr(16, 56));
  // One more than the right sum cannot match it, so the checksum is the one thing wrong with the
  // record.
  put<std::uint64_t>(page, 16 + 56, breakChecksum ? sum + 1 : sum);
  writeBytes(path, static_cast<std::int64_t>(which) * pageSize, page);
}

// Compares the whole file with an image built by hand. Bytes the image does not set stay zero, so
// padding and unused space are checked as well.
TEST(DBOpen, NewFileIsExactlyFourPages) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  auto db = mustOpen(path, pageOpts());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Close().ok());

  // The expected image, built from the format's offsets.
  std::string want(4 * kPage, '\0');
  // The two meta pages differ in page id, txid and therefore checksum. Meta 1 starts with the
  // higher txid, which makes it the current one in a new file.
  for (int i = 0; i < 2; ++i) {
    const std::size_t p = static_cast<std::size_t>(i) * kPage;
    put<std::uint64_t>(want, p, i);         // id
    put<std::uint16_t>(want, p + 8, 0x04);  // meta page
    put<std::uint32_t>(want, p + 16, 0xED0CDAED);
    put<std::uint32_t>(want, p + 20, 2);
    put<std::uint32_t>(want, p + 24, kPage);
    put<std::uint64_t>(want, p + 32, 3);  // root page
    put<std::uint64_t>(want, p + 48, 2);  // free-list page
    put<std::uint64_t>(want, p + 56, 4);  // high-water mark
    put<std::uint64_t>(want, p + 64, i);  // txid
    // Has to come last, since it sums bytes p + 16 to p + 71, where all the fields above lie. The
    // sum itself goes right behind them.
    put<std::uint64_t>(want, p + 72, fnv1a64(std::string_view(want).substr(p + 16, 56)));
  }
  // Pages 2 and 3 are the free list and the root that both metas point to. Apart from id and kind
  // they are all zero, so both start out empty.
  put<std::uint64_t>(want, 2 * kPage, 2);
  put<std::uint16_t>(want, 2 * kPage + 8, 0x10);
  put<std::uint64_t>(want, 3 * kPage, 3);
  put<std::uint16_t>(want, 3 * kPage + 8, 0x02);

  const std::string got = readFile(path);
  // The sizes are asserted first because the loop indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "byte " << i;
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DBOpen, NewFileIsWrittenFlushedAndItsDirectoryFlushed) {
  testutil::TempDir dir;
  FaultFS fs;
  Options o = pageOpts();
  o.OpenFile = fs.Opener();
  auto db = mustOpen(dir.file("db"), o);
  ASSERT_TRUE(db);

  // Keeps opens, writes and flushes in call order. The order matters: the file's data is flushed
  // before its directory, and without the directory's flush a crash could lose the new name
  // although the data is on disk.
  std::vector<std::string> seq;
  for (const auto& c : fs.Calls()) {
    if (c.path.ends_with("-lock")) continue;  // the table of readers, never flushed
    if (c.op == Op::WriteAt || c.op == Op::Datasync || c.op == Op::Sync || c.op == Op::Open) {
      seq.push_back(std::string(testutil::OpName(c.op)) + " " + c.path);
    }
  }
  // The first open finds no file; the second creates it (O_EXCL, O_NOFOLLOW).
  EXPECT_THAT(seq, ::testing::ElementsAre("open " + dir.file("db"), "open " + dir.file("db"),
                                          "writeAt " + dir.file("db"),
                                          "datasync " + dir.file("db"), "open " + dir.path(),
                                          "sync " + dir.path()));
  ASSERT_TRUE(db->Close().ok());

  // Reopening an existing file writes and syncs nothing.
  fs.ResetCounts();
  // The right-hand side opens the file before the assignment destroys the old handle, so the
  // explicit Close above is needed to give up the lock first.
  db = mustOpen(dir.file("db"), o);
  ASSERT_TRUE(db);
  EXPECT_EQ(fs.Count(Op::WriteAt), 0);
  EXPECT_EQ(fs.Count(Op::Sync), 0);
  EXPECT_EQ(fs.Count(Op::Open), 2);  // the file and its lock file
}

// Makes one step of opening fail per case, then checks the error, the log and the number of
// closes. A failed open is counted as a call but leaves nothing to close, hence the correction by
// one in that comparison.
TEST(DBOpen, FailuresReleaseEverythingAndLogWhy) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  { ASSERT_TRUE(mustOpen(path, pageOpts())); }

  const errors::Error boom = testutil::InjectedError("test");
  struct Case {
    const char* name;
    Op op;
    int nth;
    const char* logLine;
  };
  // The position selects which call of a kind fails. The first Stat belongs to the check of the
  // file's kind and the second to reading its size, and the second Open is that of the lock file.
  // The 16384-byte file is mapped with 32768 bytes, the smallest mapping size.
  const Case cases[] = {
      {"open", Op::Open, 1, "failed to open db file"},
      {"lock", Op::Flock, 1, "failed to lock db file (PATH), readonly: false, error: injected"},
      {"kind", Op::Stat, 1, "failed to open db file"},
      {"stat", Op::Stat, 2, "failed to get db file's stats"},
      {"mmap", Op::Mmap, 1, "mmap failed, size: 32768"},
      // The lock file: its open, its marker, and reading its table. A writer
      // does not run without its table of readers.
      {"lock file open", Op::Open, 2, "failed to open the lock file (PATH-lock): injected"},
      {"lock file marker", Op::OfdLock, 1,
       "failed to open the lock file (PATH-lock): taking the writer's marker: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFS fs;
    testutil::RecordingLogger log;
    Options o;
    o.OpenFile = fs.Opener();
    o.Logger = &log;
    // Without a timeout an open waits for the lock as long as it is held, so a lock left over from
    // the failed open would hang the test instead of failing it.
    o.Timeout = std::chrono::seconds(1);
    fs.FailNth(c.op, c.nth, boom);
    auto db = DB::Open(path, 0600, &o);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Is(boom)) << db.error().Message();
    std::string line = c.logLine;
    // Replaces a single PATH, which is enough as no line holds two. In PATH-lock the suffix stays
    // and gives the lock file's name.
    if (auto at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, path);
    EXPECT_TRUE(log.Has(line)) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Has("ERROR: Opening tembra db (" + path + ") failed: "));
    // Whatever was opened was closed, and the lock is free again.
    EXPECT_EQ(fs.Count(Op::Open) - (c.op == Op::Open ? 1 : 0), fs.Count(Op::Close));
    // Uses the same options and so the same FaultFS: the injected fault has struck once and must
    // not affect this second open.
    EXPECT_TRUE(mustOpen(path, o));
  }
}

TEST(DBOpen, LogsOpeningAndSuccess) {
  testutil::TempDir dir;
  // Declared before the handle so that it is destroyed after it. The handle keeps the bare
  // pointer, as the check of Logger() shows, and must not outlive the logger.
  testutil::RecordingLogger log;
  Options o = pageOpts();
  o.Logger = &log;
  auto db = mustOpen(dir.file("db"), o);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Logger(), &log);
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(
                               "INFO: Opening db file (" + dir.file("db") +
                                   ") with mode -rw------- and with options: " + o.String(),
                               "INFO: Opening tembra db (" + dir.file("db") + ") successfully"));

  // With no logger in the options the handle has the shared discarding one, not a null pointer.
  auto plain = mustOpen(dir.file("other"), pageOpts());
  EXPECT_EQ(plain->Logger(), getDiscardLogger());
}

TEST(DBOpen, PageSizeOfAnExistingFileComesFromItsMeta) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  { ASSERT_TRUE(mustOpen(path, pageOpts(8192))); }
  // The page size option only applies to new files.
  auto db = mustOpen(path, pageOpts(kPage));
  ASSERT_TRUE(db);
  EXPECT_EQ(internals(*db).pageSize(), 8192);
}

TEST(DBOpen, DamagedMetaZeroIsFoundFromMetaOne) {
  // Meta 1 begins one page into the file, so its offset depends on the page size being looked for.
  // None of these sizes equals the 4096 passed as an option, so assuming the option's value would
  // look in the wrong place.
  for (int ps : {1024, 8192, 16384}) {
    SCOPED_TRACE(ps);
    testutil::TempDir dir;
    const std::string path = dir.file("db");
    { ASSERT_TRUE(mustOpen(path, pageOpts(ps))); }
    // Destroys the header and the whole record of meta 0. Even with 1024-byte pages, 80 bytes end
    // well before meta 1.
    writeBytes(path, 0, std::string(80, '\xff'));
    auto db = mustOpen(path, pageOpts(kPage));
    ASSERT_TRUE(db);
    EXPECT_EQ(internals(*db).pageSize(), ps);
    EXPECT_EQ(internals(*db).meta(), internals(*db).meta1());
  }
}

// Among the metas with a valid checksum the higher txid wins, and a tie goes to meta 0. With txids
// 4 and 5 and a bad sum in meta 1, the choice falls back to meta 0 and the transaction reads state
// 4.
TEST(DBOpen, MetaChoice) {
  struct Case {
    const char* name;
    std::uint64_t txid0, txid1;
    bool bad0, bad1;
    int want;  // 0, 1
  };
  const Case cases[] = {
      {"higher txid wins", 0, 1, false, false, 1},
      {"meta 0 may be newer", 6, 5, false, false, 0},
      {"equal txids take meta 0", 3, 3, false, false, 0},
      {"newer meta with a bad checksum is skipped", 4, 5, false, true, 0},
      {"older meta with a bad checksum does not matter", 4, 5, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.file("db");
    { ASSERT_TRUE(mustOpen(path, pageOpts())); }
    // Both records are rewritten, so the txids 0 and 1 of the new file have no influence on the
    // choice.
    rewriteMeta(path, 0, kPage, c.txid0, c.bad0);
    rewriteMeta(path, 1, kPage, c.txid1, c.bad1);
    Options o = pageOpts();
    o.ReadOnly = true;
    auto db = mustOpen(path, o);
    ASSERT_TRUE(db);
    EXPECT_EQ(internals(*db).meta(), c.want == 0 ? internals(*db).meta0() : internals(*db).meta1());
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx);
    // A read transaction carries the txid of the meta it reads, so this shows that the choice
    // reaches transactions and not just the handle's pointer.
    EXPECT_EQ((*tx)->ID(), static_cast<std::int64_t>(c.want == 0 ? c.txid0 : c.txid1));
  }
}

TEST(DBOpen, NoValidMetaIsReported) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    errors::Error want;
  };
  // When both metas are bad, the error reported is that of meta 0: in the last case meta 1 has a
  // bad checksum, yet the version mismatch is returned.
  const Case cases[] = {
      {"both zeroed",
       [](const std::string& p) {
         writeBytes(p, 0, std::string(80, '\0'));
         writeBytes(p, kPage, std::string(80, '\0'));
       },
       errors::ErrInvalid},
      {"both checksums",
       [](const std::string& p) {
         rewriteMeta(p, 0, kPage, 0, true);
         rewriteMeta(p, 1, kPage, 1, true);
       },
       errors::ErrChecksum},
      {"version of meta 0",
       [](const std::string& p) {
         std::string v(4, '\0');
         put<std::uint32_t>(v, 0, 1);
         // Offset 20 is the version, 4 bytes into the record. The checksum is left as it was and
         // no longer fits either, so this case also requires the version to be checked before the
         // checksum.
         writeBytes(p, 20, v);
         rewriteMeta(p, 1, kPage, 1, true);
       },
       errors::ErrVersionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.file("db");
    { ASSERT_TRUE(mustOpen(path, pageOpts())); }
    c.damage(path);
    testutil::RecordingLogger log;
    Options o = pageOpts();
    o.Logger = &log;
    auto db = DB::Open(path, 0600, &o);
    ASSERT_FALSE(db);
    // Compares with the error value itself. Errors that carry added text are tested with Is
    // instead, as in the next test.
    EXPECT_EQ(db.error(), c.want) << db.error().Message();
    EXPECT_TRUE(log.Has("both meta pages are invalid"));
  }
}

TEST(DBOpen, ForeignOrTinyFilesAreRefused) {
  struct Case {
    std::size_t size;
    const char* want;
  };
  // The limits are 2 * 80 = 160 bytes for finding a meta at all and 2 * 4096 = 8192 for the
  // assumed page size. 100 bytes fail the first, 3000 pass it and fail the second, and 20000 pass
  // both but contain no valid meta.
  const Case cases[] = {
      // Too short for two meta pages of the smallest page size.
      {100, "invalid database: the file's 100 bytes are too few for two meta pages of 80 bytes"},
      // A meta page can be read, but not two pages of the assumed page size.
      {3000, "invalid database: the file's 3000 bytes are too few for two meta pages of 4096 "
             "bytes"},
      {20000, "invalid database"},  // two pages of something else
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    testutil::TempDir dir;
    const std::string path = dir.file("db");
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
    // the file before Open looks at it.
    std::ofstream(path, std::ios::binary) << std::string(c.size, 'x');
    auto db = DB::Open(path, 0600, nullptr);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), c.want);
    EXPECT_TRUE(db.error().Is(errors::ErrInvalid));
  }
}

// A page size no new file may have is refused before the file is created;
// the smallest and largest accepted ones make working files.
TEST(DBOpen, NewFilePageSizeIsValidatedBeforeAnythingIsCreated) {
  struct Case {
    std::int64_t pageSize;
    bool accepted;
  };
  // 64 is a power of two but below the minimum, 96 and 4095 are not powers of two, and 1 << 31 is
  // one step above the largest accepted size, 1 << 30. 128 is the minimum itself.
  const Case cases[] = {
      {3, false},    {-4096, false},     {64, false}, {96, false},
      {4095, false}, {1LL << 31, false}, {128, true}, {65536, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pageSize);
    testutil::TempDir dir;
    const std::string path = dir.file("db");
    Options o;
    o.PageSize = c.pageSize;
    auto db = DB::Open(path, 0600, &o);
    if (!c.accepted) {
      ASSERT_FALSE(db);
      EXPECT_TRUE(db.error().Is(errors::ErrInvalid)) << db.error().Message();
      EXPECT_EQ(db.error().Message(),
                fmt::format("page size {} is not a power of two from 128 to 1073741824: "
                            "invalid database",
                            c.pageSize));
      // A refused option must not leave an empty file behind, which a later open would take for a
      // new database.
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Update([](Tx& tx) -> errors::Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      // The 300-byte value does not fit into a 128-byte page, so with the smallest size the commit
      // has to write a run of several pages.
      return (*b)->Put("k", std::string(300, 'v'));
    }));
    ASSERT_FALSE((*db)->Close());
    // Opened without a page size, so the value checked next can only come from the file.
    auto again = mustOpen(path, Options{});
    ASSERT_TRUE(again);
    EXPECT_EQ(internals(*again).pageSize(), c.pageSize);
    ASSERT_FALSE(again->View([](Tx& tx) -> errors::Error {
      // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not
      // compile in a lambda that returns an Error.
      EXPECT_EQ(tx.Bucket("b")->Get("k"), std::string(300, 'v'));
      return {};
    }));
  }
}

// A file shorter than its meta's used pages is damage, not something to map
// and read past its end.
TEST(DBOpen, TruncatedFileIsInvalid) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  { ASSERT_TRUE(mustOpen(path, pageOpts())); }
  // Cuts the last of the four pages. Both metas remain whole and readable, so the refusal comes
  // from comparing the size of 3 pages with the meta's high-water mark of 4.
  ASSERT_EQ(::truncate(path.c_str(), 3 * kPage), 0);
  testutil::RecordingLogger log;
  Options o = pageOpts();
  o.Logger = &log;
  auto db = DB::Open(path, 0600, &o);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), errors::ErrInvalid);
  EXPECT_TRUE(log.Has("truncated: size 12288 is below the high-water mark 4"));
}

// A second Close is a successful no-op. Afterwards the path is empty and both kinds of transaction
// are refused with an error, so callers need not track whether the handle was closed.
TEST(DBClose, TwiceAndThenNoTransactions) {
  testutil::TempDir dir;
  auto db = mustOpen(dir.file("db"), pageOpts());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok());
  EXPECT_EQ(db->Path(), "");
  for (bool w : {false, true}) {
    auto tx = db->Begin(w);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error(), ErrDatabaseNotOpen);
  }
}

TEST(DBClose, ReportsTheFirstFailureAndStillClosesTheFile) {
  testutil::TempDir dir;
  FaultFS fs;
  Options o = pageOpts();
  o.OpenFile = fs.Opener();
  auto db = mustOpen(dir.file("db"), o);
  ASSERT_TRUE(db);
  // Both unmapping and closing are made to fail. The unmapping comes first and its error is the
  // one returned; the failure of the close does not replace it.
  fs.FailNth(Op::Munmap, 1, testutil::InjectedError("munmap"));
  fs.FailNth(Op::Close, 1, testutil::InjectedError("close"));
  errors::Error err = db->Close();
  EXPECT_EQ(err.Message(), "unmap error: injected munmap failure");
  // The directory at creation, the file, then the lock file.
  EXPECT_EQ(fs.Count(Op::Close), 3);
  // The lock went with the file: another handle opens at once.
  Options quick = pageOpts();
  // The old handle object still exists here, so if it kept the lock, this open would fail after
  // 200 ms instead of waiting without end.
  quick.Timeout = std::chrono::milliseconds(200);
  EXPECT_TRUE(mustOpen(dir.file("db"), quick));
}

TEST(DBNames, StringAndGoString) {
  testutil::TempDir dir;
  // A name with quotes and a backslash, both of which have to be escaped in the printed forms.
  const std::string path = dir.file("a \"q\"\\b");
  auto db = mustOpen(path, pageOpts());
  ASSERT_TRUE(db);
  const std::string quoted = "\"" + dir.path() + "/a \\\"q\\\"\\\\b\"";
  EXPECT_EQ(db->String(), "DB<" + quoted + ">");
  EXPECT_EQ(db->GoString(), "stovar.DB{path:" + quoted + "}");
}

TEST(OptionsString, DefaultsAbsentAndDurations) {
  EXPECT_EQ(OptionsString(nullptr), "{}");
  EXPECT_EQ(DefaultOptions.String(),
            "{Timeout: 0s, NoGrowSync: false, NoFreelistSync: false, PreLoadFreelist: false, "
            "FreelistType: array, ReadOnly: false, MmapFlags: 0, InitialMmapSize: 0, PageSize: 0, "
            "MaxSize: 0, NoSync: false, OpenFile: 0x0, Mlock: false, Logger: 0x0, "
            "NoStatistics: false, MaxBatchSize: 1000, MaxBatchDelay: 10ms}");

  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  using namespace std::chrono_literals;
  // From one second up, the units below the largest are printed even when zero, as in 1h0m0s, and
  // a fraction stays with the seconds. Below a second a single smaller unit is used. So 3723500ms
  // is 3600 + 120 + 3.5 seconds, printed as 1h2m3.5s.
  const Case cases[] = {{1s, "1s"},     {500ms, "500ms"}, {1500ms, "1.5s"},
                        {90s, "1m30s"}, {1h, "1h0m0s"},   {1500ns, "1.5µs"},
                        {7ns, "7ns"},   {-2s, "-2s"},     {3723500ms, "1h2m3.5s"}};
  for (const Case& c : cases) {
    Options o;
    o.Timeout = c.d;
    EXPECT_THAT(o.String(), HasSubstr(std::string("{Timeout: ") + c.text + ", ")) << c.text;
  }

  Options o;
  o.NoSync = true;
  o.FreelistType = "hashmap";
  // Printed in hexadecimal without a prefix, so the expected text below is 8000 and not 32768.
  o.MmapFlags = 0x8000;
  o.InitialMmapSize = 1 << 20;
  o.MaxSize = -1;
  testutil::RecordingLogger log;
  o.Logger = &log;
  o.OpenFile = OpenOsFile;
  const std::string s = o.String();
  EXPECT_THAT(s, HasSubstr("FreelistType: hashmap, ReadOnly: false, MmapFlags: 8000, "
                           "InitialMmapSize: 1048576, PageSize: 0, MaxSize: -1, NoSync: true, "));
  EXPECT_THAT(s, HasSubstr(fmt::format("OpenFile: {}, ", reinterpret_cast<void*>(&OpenOsFile))));
  EXPECT_THAT(s, HasSubstr(fmt::format("Logger: {}, ", static_cast<void*>(&log))));
}

TEST(DBMmapSize, Table) {
  DB db;
  // The handle is never opened: the accessor returns a reference, through which the test supplies
  // the page size by hand.
  internals(db).pageSize() = kPage;
  const std::int64_t KiB = 1024, GiB = KiB * KiB * KiB;
  struct Case {
    std::int64_t size, want;
  };
  // Sizes double from 32 KiB up to 1 GiB, and beyond that grow in whole GiB. So 32 KiB + 1 gives
  // 64 KiB, while 2 GiB + 1 gives 3 GiB and not 4. A size already on a step is kept.
  const Case cases[] = {
      {0, 32 * KiB}, {32 * KiB, 32 * KiB}, {32 * KiB + 1, 64 * KiB}, {1 << 20, 1 << 20},
      {GiB, GiB},    {GiB + 1, 2 * GiB},   {2 * GiB + 1, 3 * GiB},   {MaxMapSize, MaxMapSize},
  };
  for (const Case& c : cases) {
    auto got = internals(db).mmapSize(c.size);
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ(*got, c.want) << c.size;
  }
  auto tooLarge = internals(db).mmapSize(MaxMapSize + 1);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Message(), "mmap too large");
}

TEST(DBMmap, FirstMappingAndInitialSize) {
  testutil::TempDir dir;
  auto db = mustOpen(dir.file("a"), pageOpts());
  // The four pages of a new file take 16 KiB, less than the smallest mapping of 32 KiB.
  EXPECT_EQ(internals(*db).datasz(), 32 * 1024);
  Options o = pageOpts();
  o.InitialMmapSize = 100000;
  auto big = mustOpen(dir.file("b"), o);
  // 100000 lies between 64 KiB and 128 KiB and is rounded up, so the option is a lower bound and
  // not an exact size.
  EXPECT_EQ(internals(*big).datasz(), 128 * 1024);
}

// A writable transaction's allocations at the end of the file.
class DBAllocate : public ::testing::Test {
 protected:
  // Opens the database and starts the writable transaction that tests allocate from. The counters
  // are reset last, so the mapping made while opening is not counted. A failed assertion ends just
  // this helper.
  void open(Options o) {
    o.OpenFile = fs.Opener();
    o.PageSize = kPage;
    db = mustOpen(dir.file("db"), o);
    ASSERT_TRUE(db);
    auto t = db->Begin(true);
    ASSERT_TRUE(t);
    tx = std::move(*t);
    fs.ResetCounts();
  }
  // Read from the open transaction's meta, so it shows allocations that no commit has written yet.
  Pgid hwm() { return internals(*tx).meta()->Pgid(); }

  // The order of these members matters: they are destroyed in reverse, so the transaction goes
  // before its database, the database before the FaultFS it calls, and the directory last.
  testutil::TempDir dir;
  FaultFS fs;
  std::unique_ptr<DB> db;
  std::unique_ptr<Tx> tx;
};

TEST_F(DBAllocate, RemapsWhenTheRunReachesTheEndOfTheMapping) {
  open({});
  ASSERT_EQ(internals(*db).datasz(), 8 * kPage);
  struct Step {
    Pgid id;
    int mmaps;  // remaps so far
    std::int64_t datasz;
  };
  // minsz = (id + 2) pages: 6 and 7 pages stay below the 8-page mapping; 8
  // pages equal it and ask for a remap, which finds the mapping already the
  // smallest that holds 8 pages and maps nothing; 9 pages double it, in place.
  const Step steps[] = {
      {4, 0, 8 * kPage}, {5, 0, 8 * kPage}, {6, 0, 8 * kPage}, {7, 1, 16 * kPage}};
  for (const Step& s : steps) {
    auto p = internals(*tx).allocate(1);
    ASSERT_TRUE(p);
    p->SetFlags(common::LeafPageFlag);
    EXPECT_EQ(p->Id(), s.id);
    EXPECT_EQ(p->Overflow(), 0u);
    EXPECT_EQ(fs.Count(Op::Mmap), s.mmaps) << "page " << s.id;
    EXPECT_EQ(internals(*db).datasz(), s.datasz) << "page " << s.id;
  }
  // Pages 4 to 7 were handed out, so the mark, which is the first page id not in use, is 8.
  EXPECT_EQ(hwm(), 8u);
  EXPECT_EQ(tx->Stats().GetPageCount(), 4);
  // Counted in bytes, unlike the page count above it.
  EXPECT_EQ(tx->Stats().GetPageAlloc(), 4 * kPage);
  // The dirty buffers are found first.
  EXPECT_EQ(internals(*tx).page(6).Data(), (*internals(*tx).pages())[6].get());
}

TEST_F(DBAllocate, MultiPageRunsAndTheFreeList) {
  open({});
  auto run = internals(*tx).allocate(3);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Id(), 4u);
  // The overflow counts the pages after the first: a run of 3 starting at page 4 covers 4, 5 and
  // 6, and the mark moves to 7.
  EXPECT_EQ(run->Overflow(), 2u);
  EXPECT_EQ(hwm(), 7u);
  // A run served by the free list leaves the high-water mark alone.
  internals(*db).freelist()->Init({20, 21, 22, 30});
  // Needs three consecutive free ids. 20 to 22 form such a run, and 30 stands alone.
  auto fromList = internals(*tx).allocate(3);
  ASSERT_TRUE(fromList);
  EXPECT_EQ(fromList->Id(), 20u);
  EXPECT_EQ(fromList->Overflow(), 2u);
  EXPECT_EQ(hwm(), 7u);
  // The buffer is zero beyond its header.
  const char* b = fromList->Data();
  EXPECT_EQ(std::string(b + 16, 3 * kPage - 16), std::string(3 * kPage - 16, '\0'));
}

TEST_F(DBAllocate, MaxSizeStopsGrowthBeforeAnyRemap) {
  Options o;
  o.MaxSize = 1 << 20;
  testutil::RecordingLogger log;
  o.Logger = &log;
  open(o);
  auto small = internals(*tx).allocate(100);  // 105 pages: a 512 KiB mapping fits
  ASSERT_TRUE(small) << small.error().Message();
  const Pgid before = hwm();
  // The mark is now 104, so the run needs 104 + 200 + 1 = 305 pages, or 1249280 bytes, for which
  // the mapping would be 2 MiB. Both are above the limit of 1 MiB.
  auto big = internals(*tx).allocate(200);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), errors::ErrMaxSizeReached);
  // A refused allocation must not move the mark, or the transaction would count pages it never
  // received.
  EXPECT_EQ(hwm(), before);
  EXPECT_EQ(fs.Count(Op::Mmap), 1);  // only the remap of the first run
  EXPECT_TRUE(
      log.Has("maximum db size reached, minSize: 1249280 (allocSize: 2097152), "
              "db.MaxSize: 1048576"));
  EXPECT_TRUE(log.Has("allocating failed, txid: 2, count: 200, error: database reached"));
}

TEST_F(DBAllocate, FailedRemapIsReported) {
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "growth in place" : "full remap");
    // The transaction has to go before its handle. The file is then removed as well, so the second
    // round starts again from four pages and an 8-page mapping.
    tx.reset();
    db.reset();
    std::filesystem::remove(dir.file("db"));
    Options o;
    // As the checks below show, 0 lets the mapping grow in place, while -1 makes a growth release
    // the old mapping before it maps the file again.
    o.MmapReserve = inPlace ? 0 : -1;
    open(o);
    const char* mapped = internals(*db).data();
    fs.FailNth(Op::Mmap, 1, testutil::InjectedError("mmap"));
    // Pages 4 to 13 need 15 mapped pages and the mapping has 8, so this allocation has to reach
    // the failing mmap call.
    auto p = internals(*tx).allocate(10);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "mmap allocate error: injected mmap failure");
    EXPECT_EQ(hwm(), 4u);
    ASSERT_TRUE(tx->Rollback().ok());
    auto next = db->Begin(false);
    if (inPlace) {
      // A failed growth in place leaves the mapping as it was.
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(internals(*db).data(), mapped);
      EXPECT_EQ(internals(*db).datasz(), 8 * kPage);
    } else {
      // The old mapping was already released: the handle has none now.
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), ErrInvalidMapping);
    }
  }
}

TEST(DBGrow, Steps) {
  const std::int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::int64_t initialMmap;
    bool noGrowSync;
    std::int64_t sz;
    std::int64_t wantFile;
    int wantTruncates;
    std::int64_t maxSize;
  };
  // The file starts with 4 pages. Asking for 5 pages, 20480 bytes, with the 32 KiB mapping resizes
  // it to 32768. With a 32 MiB mapping the file gets 20480 bytes plus 16 MiB instead of the whole
  // mapping, and a smaller MaxSize cuts either result down to itself.
  const Case cases[] = {
      {"small mapping: grow to the mapping size", 0, false, 5 * kPage, 8 * kPage, 1, 0},
      {"large mapping: 16 MiB beyond what is needed", 32 * MiB, false, 5 * kPage,
       5 * kPage + 16 * MiB, 1, 0},
      {"already large enough", 0, false, 4 * kPage, 4 * kPage, 0, 0},
      {"NoGrowSync leaves the file", 0, true, 5 * kPage, 4 * kPage, 0, 0},
      {"MaxSize caps the step of a mapping larger than it", 8 * MiB, false, 5 * kPage, MiB, 1, MiB},
      {"MaxSize caps a large mapping's step", 64 * MiB, false, 5 * kPage, MiB, 1, MiB},
      {"MaxSize above the step leaves it", 0, false, 5 * kPage, 8 * kPage, 1, MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    FaultFS fs;
    Options o = pageOpts();
    o.OpenFile = fs.Opener();
    o.InitialMmapSize = c.initialMmap;
    o.NoGrowSync = c.noGrowSync;
    o.MaxSize = c.maxSize;
    auto db = mustOpen(dir.file("db"), o);
    ASSERT_TRUE(db);
    fs.ResetCounts();
    ASSERT_TRUE(internals(*db).grow(c.sz).ok());
    struct stat st;
    ASSERT_EQ(::stat(dir.file("db").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.wantFile);
    EXPECT_EQ(fs.Count(Op::Truncate), c.wantTruncates);
    // Each resize is followed by one sync, and where the file is left alone there is none.
    EXPECT_EQ(fs.Count(Op::Sync), c.wantTruncates);
  }
}

// Whatever the first mapping, commits never grow the file past MaxSize: the
// one that would fails with ErrMaxSizeReached and every earlier one stays.
TEST(DBGrow, MaxSizeHoldsWhateverTheInitialMapping) {
  const std::int64_t MiB = 1 << 20;
  for (std::int64_t initial : {std::int64_t{0}, 8 * MiB, 64 * MiB}) {
    SCOPED_TRACE(initial);
    testutil::TempDir dir;
    const std::string path = dir.file("db");
    Options o = pageOpts();
    o.MaxSize = MiB;
    o.InitialMmapSize = initial;
    auto db = mustOpen(path, o);
    ASSERT_TRUE(db);
    // A 20 KiB value takes more than four pages, so the 1 MiB limit is reached well within the 100
    // attempts that bound the loop.
    const std::string value(20 * 1024, 'v');
    auto putOne = [&](int i) {
      return db->Update([&](Tx& tx) -> errors::Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b) return b.error();
        return (*b)->Put(fmt::format("k{:02}", i), value);
      });
    };
    int committed = 0;
    errors::Error last;
    // The counter advances after a successful commit only. When the loop stops at a failure,
    // committed is both the number of commits and the index of the key that was refused.
    for (; committed < 100; ++committed) {
      if ((last = putOne(committed))) break;
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      ASSERT_LE(st.st_size, MiB) << "after " << committed + 1 << " commits";
    }
    EXPECT_EQ(last, errors::ErrMaxSizeReached) << last.Message();
    EXPECT_GE(committed, 5);
    ASSERT_FALSE(db->Close());
    // Reopened without MaxSize, after the explicit Close has given up the lock. The view then
    // shows that the failed commit left all earlier values in place.
    db = mustOpen(path, pageOpts());
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->View([&](Tx& tx) -> errors::Error {
      for (int i = 0; i < committed; ++i)
        EXPECT_EQ(tx.Bucket("b")->Get(fmt::format("k{:02}", i)), value);
      return {};
    }));
  }
}

TEST(DBGrow, FailuresAreWrapped) {
  struct Case {
    Op op;
    const char* want;
  };
  const Case cases[] = {{Op::Truncate, "file resize error: injected truncate failure"},
                        {Op::Sync, "file sync error: injected sync failure"},
                        {Op::Stat, "file stat error: injected stat failure"}};
  for (const Case& c : cases) {
    testutil::TempDir dir;
    FaultFS fs;
    Options o = pageOpts();
    o.OpenFile = fs.Opener();
    auto db = mustOpen(dir.file("db"), o);
    ASSERT_TRUE(db);
    // The position counts from this call on: opening the database has already made Stat calls, and
    // the first one after this point is the one in grow.
    fs.FailNth(c.op, 1, testutil::InjectedError(testutil::OpName(c.op)));
    EXPECT_EQ(internals(*db).grow(5 * kPage).Message(), c.want);
  }
}

TEST(DBMlock, LocksTheFileCoveredPartOfTheMapping) {
  testutil::TempDir dir;
  FaultFS fs;
  Options o = pageOpts();
  o.OpenFile = fs.Opener();
  o.Mlock = true;
  // Calls Open directly, because mustOpen would record a failure, and a system that does not
  // permit locking memory should lead to a skip.
  auto opened = DB::Open(dir.file("db"), 0600, &o);
  if (!opened) GTEST_SKIP() << "mlock not permitted here: " << opened.error().Message();
  std::unique_ptr<DB> db = std::move(*opened);
  std::vector<std::int64_t> locked;
  for (const auto& c : fs.Calls()) {
    if (c.op == Op::Mlock) locked.push_back(c.size);
  }
  EXPECT_THAT(locked, ::testing::ElementsAre(4 * kPage));  // file size, not the mapping's
  fs.ResetCounts();
  // The old 4 pages are unlocked before the file's new size of 8 pages is locked, so the locked
  // range keeps following the file.
  ASSERT_TRUE(internals(*db).grow(5 * kPage).ok());
  // Relocked from the old to the new file size.
  std::vector<std::string> seq;
  for (const auto& c : fs.Calls()) {
    if (c.op == Op::Mlock || c.op == Op::Munlock) {
      seq.push_back(fmt::format("{} {}", testutil::OpName(c.op), c.size));
    }
  }
  EXPECT_THAT(seq, ::testing::ElementsAre(fmt::format("munlock {}", 4 * kPage),
                                          fmt::format("mlock {}", 8 * kPage)));
  // A growth of the mapping in place moves nothing and locks the part of the
  // larger mapping that the file covers.
  const char* mapped = internals(*db).data();
  fs.ResetCounts();
  // Asks for 64 mapped pages while the file still has 8, so the one lock call expected below
  // covers 8 pages.
  ASSERT_TRUE(internals(*db).mmap(64 * kPage).ok());
  EXPECT_EQ(internals(*db).data(), mapped);
  EXPECT_GE(internals(*db).datasz(), 64 * kPage);
  seq.clear();
  for (const auto& c : fs.Calls()) {
    if (c.op == Op::Mlock || c.op == Op::Munlock) {
      seq.push_back(fmt::format("{} {}", testutil::OpName(c.op), c.size));
    }
  }
  EXPECT_THAT(seq, ::testing::ElementsAre(fmt::format("mlock {}", 8 * kPage)));
}

TEST(DBStats, NoStatisticsKeepsNone) {
  testutil::TempDir dir;
  Options o = pageOpts();
  o.NoStatistics = true;
  auto db = mustOpen(dir.file("db"), o);
  ASSERT_TRUE(db);
  // There is no statistics object at all, yet Stats() on the handle still has to work and report
  // zeros.
  EXPECT_EQ(internals(*db).stats(), nullptr);
  { auto tx = db->Begin(false); }
  EXPECT_EQ(db->Stats().TxN, 0);
}

// The main unit offers the engine's error values under the same names, all
// but ErrMaxSizeReached: a name of that spelling declared here is what
// `tembra::ErrMaxSizeReached` finds only because the unit has none of its own.
struct NotOffered {};
// From here on the bare name means this object, so the engine's error has to be written as
// errors::ErrMaxSizeReached.
inline constexpr NotOffered ErrMaxSizeReached{};

TEST(DBErrors, MainUnitOffersEveryValueButMaxSizeReached) {
  // Qualified lookup prefers a name declared directly in tembra to one from the unnamed namespace.
  // If the main unit declared its own, the type would differ and the test would no longer compile.
  static_assert(std::is_same_v<decltype(tembra::ErrMaxSizeReached), const NotOffered>);
  const std::pair<const errors::Error*, const errors::Error*> offered[] = {
      {&tembra::ErrDatabaseNotOpen, &errors::ErrDatabaseNotOpen},
      {&tembra::ErrInvalid, &errors::ErrInvalid},
      {&tembra::ErrInvalidMapping, &errors::ErrInvalidMapping},
      {&tembra::ErrVersionMismatch, &errors::ErrVersionMismatch},
      {&tembra::ErrChecksum, &errors::ErrChecksum},
      {&tembra::ErrTimeout, &errors::ErrTimeout},
      {&tembra::ErrTxNotWritable, &errors::ErrTxNotWritable},
      {&tembra::ErrTxClosed, &errors::ErrTxClosed},
      {&tembra::ErrDatabaseReadOnly, &errors::ErrDatabaseReadOnly},
      {&tembra::ErrFreePagesNotLoaded, &errors::ErrFreePagesNotLoaded},
      {&tembra::ErrBucketNotFound, &errors::ErrBucketNotFound},
      {&tembra::ErrBucketExists, &errors::ErrBucketExists},
      {&tembra::ErrBucketNameRequired, &errors::ErrBucketNameRequired},
      {&tembra::ErrKeyRequired, &errors::ErrKeyRequired},
      {&tembra::ErrKeyTooLarge, &errors::ErrKeyTooLarge},
      {&tembra::ErrValueTooLarge, &errors::ErrValueTooLarge},
      {&tembra::ErrIncompatibleValue, &errors::ErrIncompatibleValue},
  };
  // Compares addresses, not messages: both names must refer to the same object, and a copy with
  // equal content would fail.
  for (const auto& [main, own] : offered) EXPECT_EQ(main, own) << own->Message();
}

}  // namespace
}  // namespace tembra
