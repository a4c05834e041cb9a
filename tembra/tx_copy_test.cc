// The backup copy: its layout, that it opens as the same database, the
// reopen with WriteFlag (same file, replaced file, failures), and failing
// sinks and files.
#include "tembra/tx_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/testutil/fault_file.h"
#include "tembra/testutil/recording_logger.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"
#include "tembra/tx_check.h"

namespace tembra {
namespace {

using errors::Error;
using KV = std::map<std::string, std::string>;

// Takes backup copies of one small database and compares their bytes, results and log lines with
// what is expected. The fixture fills the database before each test, and copy() streams a new
// reader into a string. Several tests first take a plain copy with flag 0 and hold later copies
// against it. Where file operations must be counted or made to fail, the fixture's handle is
// closed and the same path reopened through a FaultFS; faults are armed only after that open, so
// that they hit the copy. The fixed page size lets the tests compute byte offsets.
constexpr int kPageSize = 4096;

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened gives an empty
// string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed by its destructor, so the bytes are in the file when the
// function returns and a rename may follow at once.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every pair of bucket "b" and of its nested bucket "n" ("n/" before the key).
KV dump(Tx& tx) {
  // Keys and values are copied into strings, so the map can still be compared after its
  // transaction has ended. Being sorted, it does not depend on the order of insertion. Without a
  // bucket "b" it comes back empty.
  KV out;
  Bucket* b = tx.Bucket("b");
  if (b == nullptr) return out;
  Cursor c = b->Cursor();
  for (auto e = c.First(); e; e = c.Next()) {
    // The cursor of "b" also yields the entry of the nested bucket "n"; it is skipped here and its
    // pairs are added below.
    if (!e->IsBucket) out[std::string(e->Key)] = std::string(e->Value);
  }
  if (Bucket* n = b->GetBucket("n")) {
    Cursor cn = n->Cursor();
    for (auto e = cn.First(); e; e = cn.Next()) {
      out["n/" + std::string(e->Key)] = std::string(e->Value);
    }
  }
  return out;
}

// A sink that takes everything until call `failOn` (1-based), which takes
// `take` bytes and fails with `err` (or, with an empty err, only comes short).
class FailingWriter : public Writer {
 public:
  FailingWriter(int failOn, std::size_t take, Error err)
      : failOn_(failOn), take_(take), err_(std::move(err)) {}
  WriteResult Write(std::string_view bytes) override {
    // Only this one call fails; a later one would be taken in full again. That is why `calls` can
    // show whether the copy went on after a failure.
    if (++calls == failOn_) {
      // substr stops at the end of the bytes just as std::min does below, so `got` grows by
      // exactly the count that is returned, even when `take_` is larger than the write.
      got.append(bytes.substr(0, take_));
      return {std::min(take_, bytes.size()), err_};
    }
    got.append(bytes);
    return {bytes.size(), {}};
  }
  int calls = 0;
  std::string got;

 private:
  int failOn_;
  std::size_t take_;
  Error err_;
};

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open(path, {});
    ASSERT_TRUE(db);
    // An Error converts to true when it holds a failure, so success is asserted with ASSERT_FALSE
    // here and below.
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      // The values alone come to 60 * 150 = 9000 bytes, more than two pages of 4096, so the copy
      // has several data pages to carry. The letters repeat after 26 keys: key26 holds 'a' again,
      // like key00.
      for (int i = 0; i < 60; ++i) {
        if (Error err = (*b)->Put(fmt::format("key{:02}", i), std::string(150, 'a' + i % 26))) {
          return err;
        }
      }
      auto n = (*b)->CreateBucketIfNotExists("n");
      if (!n) return n.error();
      return (*n)->Put("inner", "value");
    }));
  }
  void TearDown() override {
    // A test that closes the database for good resets `db`, which skips this second Close.
    if (db) {
      EXPECT_FALSE(db->Close());
    }
  }

  std::unique_ptr<DB> open(const std::string& p, OpenFileFunc openFile,
                           tembra::Logger* logger = nullptr) {
    Options o = DefaultOptions;
    o.PageSize = kPageSize;
    o.OpenFile = std::move(openFile);
    o.Logger = logger;
    auto r = DB::Open(p, 0600, &o);
    // The message is evaluated only when the expectation fails, so error() is not asked of a good
    // result. ASSERT cannot be used in a function that returns a value; callers get a null pointer
    // and must check it.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  std::unique_ptr<Tx> reader() {
    auto tx = db->Begin(false);
    EXPECT_TRUE(tx);
    return tx ? std::move(*tx) : nullptr;
  }

  // The copy of a new read-only transaction, with its result.
  std::string copy(std::int64_t writeFlag, WriteToResult* result = nullptr) {
    // Each copy has a transaction of its own, so a flag set here never carries over to the next
    // copy. The bytes are returned even when WriteTo fails; callers that expect a failure pass
    // `result` to see the error and the count.
    auto tx = reader();
    tx->WriteFlag = writeFlag;
    std::ostringstream out;
    OstreamWriter w(out);
    WriteToResult r = tx->WriteTo(w);
    EXPECT_FALSE(tx->Rollback());
    if (result != nullptr) *result = r;
    return out.str();
  }

  // The order of these members matters: `path` is built from `dir`, and `db` is destroyed first,
  // while the directory object still exists.
  testutil::TempDir dir;
  std::string path = dir.file("db");
  std::unique_ptr<DB> db;
};

TEST_F(CopyTest, CopyHasFreshMetasAndTheFilesPagesAndOpensAsTheSameDatabase) {
  auto tx = reader();
  // The reference points into the open transaction, so it may be used only until the Rollback
  // below.
  const common::Meta& m = *internals(*tx).meta();
  const common::Pgid hwm = m.Pgid();
  std::ostringstream out;
  OstreamWriter w(out);
  const WriteToResult r = tx->WriteTo(w);
  ASSERT_FALSE(r.err) << r.err.Message();
  const std::string bytes = out.str();
  // The high-water mark is one past the last page in use, so it is also the number of pages
  // copied: a mark of 4 would mean pages 0 to 3 and 16384 bytes.
  EXPECT_EQ(r.n, static_cast<std::int64_t>(hwm) * kPageSize);
  EXPECT_EQ(r.n, tx->Size());
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(r.n));

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Page and Meta only view this memory, so the string has to outlive both of them.
    std::string page = bytes.substr(static_cast<std::size_t>(i) * kPageSize, kPageSize);
    const common::Page p(page.data());
    EXPECT_EQ(p.Id(), static_cast<common::Pgid>(i));
    EXPECT_EQ(p.Flags(), common::MetaPageFlag);
    EXPECT_EQ(p.Count(), 0);
    EXPECT_EQ(p.Overflow(), 0u);
    const common::Meta* cm = p.Meta();
    EXPECT_FALSE(cm->Validate());
    // Meta 0 keeps the transaction's id and meta 1 gets the one below, say 2 and 1, so a database
    // opened from the copy picks meta 0.
    EXPECT_EQ(cm->Txid(), m.Txid() - static_cast<common::Txid>(i));
    EXPECT_EQ(cm->RootBucket().RootPage(), m.RootBucket().RootPage());
    EXPECT_EQ(cm->Freelist(), m.Freelist());
    EXPECT_EQ(cm->Pgid(), hwm);
    // The rest of the page behind the header and the meta must be zero, so no leftover buffer
    // contents reach the backup.
    EXPECT_EQ(page.find_first_not_of('\0', common::PageHeaderSize + common::Meta::Size),
              std::string::npos);
  }
  // The two meta pages are left out because the copy writes its own. The length is capped at the
  // copy's size, since the file may reach beyond the high-water mark.
  EXPECT_EQ(bytes.substr(2 * kPageSize),
            readFile(path).substr(2 * kPageSize, bytes.size() - 2 * kPageSize));
  const KV want = dump(*tx);
  ASSERT_EQ(want.size(), 61u);
  // Taken by value before the Rollback, because `m` cannot be read after it.
  const common::Txid txid = m.Txid();
  ASSERT_FALSE(tx->Rollback());

  // The stream and CopyFile's file are one and the same database.
  const std::string copyPath = dir.file("copy");
  {
    auto t = reader();
    ASSERT_FALSE(t->CopyFile(copyPath, 0640));
    ASSERT_FALSE(t->Rollback());
  }
  EXPECT_EQ(readFile(copyPath), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(copyPath.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 077, for example, the expected mode is 0640 & ~077 = 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);

  auto cdb = open(copyPath, {});
  ASSERT_TRUE(cdb);
  auto ctx = cdb->Begin(false);
  ASSERT_TRUE(ctx);
  EXPECT_EQ((*ctx)->ID(), static_cast<std::int64_t>(txid));  // meta 0 is current
  EXPECT_EQ(dump(**ctx), want);
  std::vector<std::string> findings;
  // The messages are gathered so that a failing comparison prints what the check found.
  for (const Error& e : (*ctx)->Check()) findings.push_back(e.Message());
  EXPECT_EQ(findings, std::vector<std::string>{});
  ASSERT_FALSE((*ctx)->Rollback());
  ASSERT_FALSE(cdb->Close());
}

TEST_F(CopyTest, OwnFileIsReadWithoutMovingItsPosition) {
  const std::string viaStream = copy(0);
  auto tx = reader();
  const int fd = internals(*db).file()->Fd();
  // The position belongs to the open file, which every reader of this handle shares. Reading
  // through it would leave it elsewhere than at 123, which the query with SEEK_CUR further down
  // would show.
  ASSERT_EQ(::lseek(fd, 123, SEEK_SET), 123);
  const std::string out = dir.file("fdcopy");
  const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(ofd, 0);
  // The sink is a real descriptor this time, and its file must hold the same bytes as the copy
  // made through a stream.
  FdWriter w(ofd);
  const WriteToResult r = tx->WriteTo(w);
  ::close(ofd);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 123);
  EXPECT_EQ(readFile(out), viaStream);
  ASSERT_FALSE(tx->Rollback());
}

TEST_F(CopyTest, WriteFlagReopensTheSameFileAndClosesIt) {
  ASSERT_FALSE(db->Close());
  testutil::FaultFS fs;
  testutil::RecordingLogger log;
  db = open(path, fs.Opener(), &log);
  ASSERT_TRUE(db);
  const std::string plain = copy(0);
  // Drops the operations of opening the database and of the plain copy, so that the counts below
  // belong to the flagged copy alone.
  fs.ResetCounts();
  WriteToResult r;
  // O_NOFOLLOW serves as a nonzero flag that changes nothing here, as the path is a regular file
  // and not a symbolic link.
  EXPECT_EQ(copy(O_NOFOLLOW, &r), plain);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(fs.Count(testutil::Op::Open), 1);
  // One close for the one open: the second handle is not leaked, and the database's own file stays
  // open.
  EXPECT_EQ(fs.Count(testutil::Op::Close), 1);
  EXPECT_FALSE(log.Has("The underlying file has changed"));
}

TEST_F(CopyTest, WriteFlagNeverOpensTheFileForWritingOrTruncatesIt) {
  const std::string before = readFile(path);
  const std::string plain = copy(0);
  // Passed to open() as they are, these flags would empty the file, give a handle that cannot be
  // read, or fail because the file exists. An equal copy and an unchanged file show that none of
  // this happens.
  for (std::int64_t flags : {O_TRUNC, O_WRONLY | O_TRUNC, O_RDWR | O_CREAT | O_EXCL}) {
    SCOPED_TRACE(flags);
    WriteToResult r;
    EXPECT_EQ(copy(flags, &r), plain);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(readFile(path), before);
  }
}

TEST_F(CopyTest, WriteFlagWithAReplacedFileWarnsAndUsesTheOwnFile) {
  ASSERT_FALSE(db->Close());
  testutil::FaultFS fs;
  testutil::RecordingLogger log;
  db = open(path, fs.Opener(), &log);
  ASSERT_TRUE(db);
  const std::string plain = copy(0);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string warning;
  };
  const std::string other = dir.file("other");
  const Case cases[] = {
      {"path now names another file",
       [&] {
         // The replacement has the same size as the copy but holds only 'z', so data read from it
         // could not match `plain`.
         writeFile(other, std::string(plain.size(), 'z'));
         // The rename gives the path to another file, while the original lives on through the
         // handle the database holds. This is not undone, so the second case also runs with the
         // path replaced.
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       },
       fmt::format("WARN: The underlying file has changed, so reuse the already opened file ({}): "
                   "<nil>",
                   path)},
      {"status of the own file fails",
       [&] { fs.FailNth(testutil::Op::Stat, 1, testutil::InjectedError("stat")); },
       fmt::format("WARN: The underlying file has changed, so reuse the already opened file ({}): "
                   "failed to get fileInfo of the first file ({}): {}",
                   path, path, testutil::InjectedError("stat").Message())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both warnings begin alike, so the lines of the previous case are dropped before this one is
    // arranged.
    log.Reset();
    c.arrange();
    WriteToResult r;
    EXPECT_EQ(copy(O_NOFOLLOW, &r), plain);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(log.Has(c.warning)) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  }
}

TEST_F(CopyTest, FailingCloseOfTheReopenedFile) {
  ASSERT_FALSE(db->Close());
  testutil::FaultFS fs;
  testutil::RecordingLogger log;
  db = open(path, fs.Opener(), &log);
  ASSERT_TRUE(db);
  const std::string plain = copy(0);
  const Error closeErr = testutil::InjectedError("close");

  // The same file: the close error is the result when nothing else failed.
  fs.FailNth(testutil::Op::Close, 1, closeErr);
  WriteToResult r;
  EXPECT_EQ(copy(O_NOFOLLOW, &r), plain);
  EXPECT_EQ(r.err, closeErr);
  // The close comes after the last byte was written, so the count is complete although an error is
  // returned.
  EXPECT_EQ(r.n, static_cast<std::int64_t>(plain.size()));

  // ... but a failing sink's error comes first.
  {
    auto tx = reader();
    tx->WriteFlag = O_NOFOLLOW;
    const Error full = Error::New("disk full");
    // Writes 1 and 2 are the two meta pages, so the sink fails in the data, when the file has
    // already been reopened and its close is still to come.
    FailingWriter w(3, 10, full);
    fs.FailNth(testutil::Op::Close, 1, closeErr);
    EXPECT_EQ(tx->WriteTo(w).err, full);
    ASSERT_FALSE(tx->Rollback());
  }

  // Another file: closed at once, its close error only logged.
  const std::string other = dir.file("other");
  // The new file is byte for byte the plain copy, so only its identity, not its contents, can
  // reveal the change.
  writeFile(other, plain);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  log.Reset();
  fs.FailNth(testutil::Op::Close, 1, closeErr);
  EXPECT_EQ(copy(O_NOFOLLOW, &r), plain);
  EXPECT_FALSE(r.err) << r.err.Message();
  const std::string lines = fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_TRUE(log.Has(fmt::format("ERROR: failed to close the file ({}): {}", path,
                                  closeErr.Message())))
      << lines;
  EXPECT_TRUE(log.Has("WARN: The underlying file has changed")) << lines;
}

TEST_F(CopyTest, ReopenFailureIsReturnedUnchanged) {
  ASSERT_FALSE(db->Close());
  testutil::FaultFS fs;
  db = open(path, fs.Opener());
  ASSERT_TRUE(db);
  const Error injected = testutil::InjectedError("open");
  fs.FailNth(testutil::Op::Open, 1, injected);
  WriteToResult r;
  // The sink gets nothing, not even a meta page, because the file is reopened before anything is
  // written.
  EXPECT_EQ(copy(O_NOFOLLOW, &r), "");
  EXPECT_EQ(r.err, injected);
  EXPECT_EQ(r.n, 0);
}

TEST_F(CopyTest, FailingSinkStopsTheCopyWithWhatItTook) {
  const Error full = Error::New("disk full");
  struct Case {
    const char* name;
    int failOn;
    std::size_t take;
    Error err;
    std::int64_t wantN;
    std::string wantErr;
  };
  // Each meta page is one write and the data follows, so failOn picks the stage. wantN adds the
  // full pages before the failure to the part taken: for the data case 2 * 4096 + 10 = 8202.
  // Errors on a meta page get a prefix that names it, and a short write without an error becomes
  // "short write".
  const Case cases[] = {
      {"first meta page", 1, 100, full, 100, "meta 0 copy: disk full"},
      {"second meta page", 2, 0, full, kPageSize, "meta 1 copy: disk full"},
      {"silently short on a meta page", 1, 10, Error(), 10, "meta 0 copy: short write"},
      {"data pages", 3, 10, full, 2 * kPageSize + 10, "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = reader();
    FailingWriter w(c.failOn, c.take, c.err);
    const WriteToResult r = tx->WriteTo(w);
    EXPECT_EQ(r.n, c.wantN);
    EXPECT_EQ(r.err.Message(), c.wantErr);
    EXPECT_EQ(w.calls, c.failOn);  // nothing written after the failure
    EXPECT_EQ(w.got.size(), static_cast<std::size_t>(c.wantN));
    if (c.failOn == 3) {
      EXPECT_EQ(r.err, full);  // the sink's own error, unchanged
    }
    ASSERT_FALSE(tx->Rollback());
  }
}

TEST_F(CopyTest, FileErrorsEndTheCopy) {
  // A read error of the file is returned unchanged.
  ASSERT_FALSE(db->Close());
  testutil::FaultFS fs;
  db = open(path, fs.Opener());
  ASSERT_TRUE(db);
  const Error injected = testutil::InjectedError("read");
  fs.FailNth(testutil::Op::ReadAt, 1, injected);
  WriteToResult r;
  // The meta pages are built from the transaction, not read from the file, so both are out before
  // the first read fails.
  EXPECT_EQ(copy(0, &r).size(), 2u * kPageSize);
  EXPECT_EQ(r.err, injected);
  EXPECT_EQ(r.n, 2 * kPageSize);

  // A file shorter than the high-water mark ends with EOF after what is there.
  auto tx = reader();
  const std::int64_t size = tx->Size();
  // Size comes from the transaction's meta and does not notice the truncation. The file now ends
  // 4096 + 100 = 4196 bytes before the mark, inside a page, and the copy must deliver up to that
  // byte.
  ASSERT_EQ(::truncate(path.c_str(), size - kPageSize - 100), 0);
  std::ostringstream out;
  OstreamWriter w(out);
  r = tx->WriteTo(w);
  EXPECT_EQ(r.err, ErrEOF);
  EXPECT_EQ(r.n, size - kPageSize - 100);
  EXPECT_EQ(out.str().size(), static_cast<std::size_t>(r.n));
  ASSERT_FALSE(tx->Rollback());
  ASSERT_FALSE(db->Close());
  db.reset();
}

TEST_F(CopyTest, CopyFileRefusesTheDatabaseFileItself) {
  const std::string before = readFile(path);
  const std::string link = dir.file("link");
  // A hard link is a second name for the same file, so comparing paths would not be enough to
  // recognise it.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  for (const std::string& target : {path, link}) {
    SCOPED_TRACE(target);
    auto tx = reader();
    EXPECT_EQ(tx->CopyFile(target, 0600).Message(),
              fmt::format("copy target ({}) is the database file itself", target));
    ASSERT_FALSE(tx->Rollback());
    // Opening the target with truncation would have emptied the database, so the refusal has to
    // come before the file is touched.
    EXPECT_EQ(readFile(path), before);
  }
}

TEST_F(CopyTest, ClosedTransaction) {
  auto tx = reader();
  ASSERT_FALSE(tx->Rollback());
  std::ostringstream out;
  OstreamWriter w(out);
  EXPECT_EQ(tx->WriteTo(w).err, errors::ErrTxClosed);
  EXPECT_EQ(tx->CopyFile(dir.file("never"), 0600), errors::ErrTxClosed);
  // Neither call leaves output behind: the closed state is noticed before the first meta page is
  // written.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tembra
