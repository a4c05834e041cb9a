// Black-box tests of the db command: required flags, the --set format, and
// what a write leaves in the database file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/testutil/damage.h"
#include "tembra/tx.h"
#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using testutil::logMessages;
using testutil::runTool;

const std::string kRequired = "--db and --set are required";
const std::string kFormat = "Invalid --set format. Use bucket:key:json-value";

TEST(DBCommand, RequiredFlagsAndSetFormatAreCheckedBeforeTheFileIsTouched) {
  testutil::TempDir dir;
  std::string db = dir / "x.db";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {{}, kRequired},
           {{"--db", db}, kRequired},
           {{"--set", "b:k:v"}, kRequired},
           {{"--db=", "--set", "b:k:v"}, kRequired},
           {{"--db", db, "--set="}, kRequired},
           {{"stray", "--db", db, "--set", "b:k:v"}, kRequired},
           {{"--", "--db", db, "--set", "b:k:v"}, kRequired},
           {{"--db", db, "--set", "b:k:v", "--db", ""}, kRequired},
           {{"--db", db, "--set", "b:k"}, kFormat},
           {{"-db", db, "-set", "bk"}, kFormat},
           {{"-db=" + db, "-set=:"}, kFormat},
       }) {
    std::vector<std::string> args{"db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testutil::RunResult r = runTool(args);
    EXPECT_EQ(r.exitCode, 1) << c.line;
    EXPECT_EQ(logMessages(r.err), std::vector<std::string>{c.line});
    EXPECT_FALSE(testutil::fileExists(db));
  }
}

// The whole database as text: every top-level bucket in key order with its
// pairs, "name(k->v)(k->v) "; nested buckets show as "k->[bucket]". Empty
// text for a database without buckets; "open error: ..." when it cannot be read.
std::string contents(const std::string& path) {
  tembra::Options options;
  options.ReadOnly = true;
  options.Timeout = std::chrono::seconds(1);
  auto db = tembra::DB::Open(path, 0600, &options);
  if (!db) return "open error: " + db.error().Message();
  std::string out;
  tembra::errors::Error err = (*db)->View([&](tembra::Tx& tx) {
    return internals(tx).root()->ForEachBucket([&](std::string_view name) {
      out += std::string(name);
      tembra::Cursor c = tx.Bucket(name)->Cursor();
      for (auto e = c.First(); e; e = c.Next()) {
        out += "(" + std::string(e->Key) + "->" +
               (e->IsBucket ? std::string("[bucket]") : std::string(e->Value)) + ")";
      }
      out += " ";
      return tembra::errors::Error();
    });
  });
  if (err) out += "view error: " + err.Message();
  (void)(*db)->Close();
  return out;
}

struct WriteCase {
  std::string name;
  std::vector<std::string> sets;  // --set values of successive runs; the last one is checked
  int exitCode;
  std::string line;      // the last run's line; an "[OK]" line is followed by the path
  std::string contents;  // the database afterwards (see contents())
};

// Test names show the case name, not a dump of its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class DBCommandWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DBCommandWrite, WritesOrReportsTheEngineError) {
  const WriteCase& c = GetParam();
  testutil::TempDir dir;
  std::string db = dir / "w.db";
  testutil::RunResult r;
  for (size_t i = 0; i < c.sets.size(); ++i) {
    r = runTool({"db", "--db", db, "--set", c.sets[i]});
    if (i + 1 < c.sets.size()) {
      ASSERT_EQ(r.exitCode, 0) << c.sets[i] << ": " << r.err;
    }
  }
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(logMessages(r.err), std::vector<std::string>{c.line + (c.exitCode ? "" : db)});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(contents(db), c.contents);
}

const std::string kBigKey(32768, 'k');

INSTANTIATE_TEST_SUITE_P(
    Cases, DBCommandWrite,
    ::testing::Values(
        WriteCase{"json_with_colons_is_stored_whole",
                  {R"(cfg:app:{"url":"http://h:80/x","n":1})"},
                  0,
                  "[OK] Wrote cfg:app to ",
                  R"(cfg(app->{"url":"http://h:80/x","n":1}) )"},
        WriteCase{"empty_value", {"b:k:"}, 0, "[OK] Wrote b:k to ", "b(k->) "},
        WriteCase{
            "plain_words", {"b:k: just  words "}, 0, "[OK] Wrote b:k to ", "b(k-> just  words ) "},
        WriteCase{"second_write_replaces_value",
                  {"b:k:one", "b:k:two"},
                  0,
                  "[OK] Wrote b:k to ",
                  "b(k->two) "},
        WriteCase{"buckets_and_keys_accumulate",
                  {"b:k:1", "a:x:2", "b:j:3"},
                  0,
                  "[OK] Wrote b:j to ",
                  "a(x->2) b(j->3)(k->1) "},
        WriteCase{"largest_key",
                  {"b:" + kBigKey + ":v"},
                  0,
                  "[OK] Wrote b:" + kBigKey + " to ",
                  "b(" + kBigKey + "->v) "},
        WriteCase{
            "empty_bucket", {":k:v"}, 1, "Failed to write to StovarDB: bucket name required", ""},
        WriteCase{"empty_key", {"b::v"}, 1, "Failed to write to StovarDB: key required", ""},
        WriteCase{"key_too_large_leaves_earlier_state",
                  {"b:k:v", "b:" + kBigKey + "k:v"},
                  1,
                  "Failed to write to StovarDB: key too large",
                  "b(k->v) "},
        WriteCase{"failed_write_creates_no_bucket",
                  {"b:k:v", "new::v"},
                  1,
                  "Failed to write to StovarDB: key required",
                  "b(k->v) "}),
    [](const auto& info) { return info.param.name; });

// Entries of the other kind can only come from other software: made here
// through the engine itself.
TEST(DBCommand, IncompatibleEntriesAreRefusedAndNothingChanges) {
  testutil::TempDir dir;
  std::string db = dir / "i.db";
  {
    tembra::Options options;
    auto opened = tembra::DB::Open(db, 0600, &options);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    tembra::errors::Error err = (*opened)->Update([](tembra::Tx& tx) -> tembra::errors::Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      if (auto nested = (*b)->CreateBucketIfNotExists("sub"); !nested) return nested.error();
      return internals(tx).root()->Put("plain", "x");
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE((*opened)->Close());
  }
  const std::string before = contents(db);
  ASSERT_EQ(before, "b(sub->[bucket]) ");
  for (std::string set : {"b:sub:v", "plain:k:v"}) {
    testutil::RunResult r = runTool({"db", "--db", db, "--set", set});
    EXPECT_EQ(r.exitCode, 1) << set;
    EXPECT_EQ(logMessages(r.err),
              std::vector<std::string>{"Failed to write to StovarDB: incompatible value"});
    EXPECT_EQ(contents(db), before);
  }
}

TEST(DBCommand, NewFileHasModeOwnerReadWriteOnly) {
  testutil::TempDir dir;
  std::string db = dir / "m.db";
  mode_t old = ::umask(0);
  testutil::RunResult r = runTool({"db", "--db", db, "--set", "b:k:v"});
  ::umask(old);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DBCommand, OpenFailuresAreFatal) {
  testutil::TempDir dir;
  std::string missingDir = dir / "no/such/dir/x.db";
  testutil::RunResult r = runTool({"db", "--db", missingDir, "--set", "b:k:v"});
  EXPECT_EQ(r.exitCode, 1);
  std::vector<std::string> lines = logMessages(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("Failed to open StovarDB: ")) << lines[0];
  EXPECT_FALSE(testutil::fileExists(dir / "no"));

  // Another handle holding the file's lock: the open gives up after its timeout.
  std::string db = dir / "locked.db";
  ASSERT_EQ(runTool({"db", "--db", db, "--set", "b:k:v"}).exitCode, 0);
  int fd = ::open(db.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  r = runTool({"db", "--db", db, "--set", "b:k:w"});
  ::close(fd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(logMessages(r.err), std::vector<std::string>{"Failed to open StovarDB: timeout"});
}

// A symbolic link planted where the database is to be made, naming a path
// that does not exist: nothing is created at its target, as root or not. A
// link to an existing database is followed.
TEST(DBCommand, NoFileIsCreatedThroughASymbolicLink) {
  testutil::TempDir dir;
  const std::string target = dir / "target.db";
  const std::string link = dir / "link.db";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  testutil::RunResult r = runTool({"db", "--db", link, "--set", "b:k:v"});
  EXPECT_EQ(r.exitCode, 1);
  std::vector<std::string> lines = logMessages(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("Failed to open StovarDB: ")) << lines[0];
  EXPECT_FALSE(testutil::fileExists(target));

  ASSERT_EQ(runTool({"db", "--db", target, "--set", "b:k:v"}).exitCode, 0);
  r = runTool({"db", "--db", link, "--set", "b:k:w"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(contents(target), "b(k->w) ");
}

// Both meta pages name root page 0, with checksums to match: the file is
// refused at the open, before any page of it is read as a tree.
TEST(DBCommand, MetasNamingRootPageZeroAreRefused) {
  testutil::TempDir dir;
  const std::string db = dir / "zero.db";
  ASSERT_EQ(runTool({"db", "--db", db, "--set", "b:k:v"}).exitCode, 0);
  for (tembra::common::Pgid which : {0, 1}) {
    std::string page = tembra::testutil::ReadPage(db, which, 1);
    tembra::common::Meta* m = tembra::common::Page(page.data()).Meta();
    m->SetRootBucket(tembra::common::InBucket(0, 0));
    m->SetChecksum(m->Sum64());
    tembra::testutil::WritePage(db, which, page);
  }
  testutil::RunResult r = runTool({"db", "--db", db, "--set", "b:k:w"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(logMessages(r.err),
            std::vector<std::string>{"Failed to open StovarDB: invalid database"});
}

// A commit that cannot grow the file: the write fails with the commit's error
// and the file keeps its committed state.
TEST(DBCommand, FailedCommitIsFatalAndLeavesTheFileAsItWas) {
  testutil::TempDir dir;
  std::string db = dir / "full.db";
  ASSERT_EQ(runTool({"db", "--db", db, "--set", "b:k:v"}).exitCode, 0);
  const std::string before = contents(db);
  ASSERT_EQ(before, "b(k->v) ");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The file may not grow past its size (in 512- or 1024-byte blocks, as the
  // shell counts them); a value far larger than that needs new pages.
  const std::string blocks = std::to_string(st.st_size / 512);
  testutil::RunResult r = testutil::runProgramForTest(
      {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f " + blocks + " && exec \"$0\" \"$@\"",
       testutil::toolPath(), "db", "--db", db, "--set", "b:big:" + std::string(120000, 'x')});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  std::vector<std::string> lines = logMessages(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("Failed to write to StovarDB: ")) << lines[0];
  EXPECT_EQ(contents(db), before);
}

// Rewrites the page type of every leaf page to one that no page has.
void garbleLeafPages(const std::string& path) {
  namespace damage = tembra::testutil;
  const std::uintmax_t pageSize = static_cast<std::uintmax_t>(damage::FilePageSize(path));
  const std::uintmax_t pages = std::filesystem::file_size(path) / pageSize;
  for (tembra::common::Pgid id = 2; id < pages; ++id) {
    std::string bytes = damage::ReadPage(path, id, 1);
    tembra::common::Page page(bytes.data());
    if (!page.IsLeafPage()) continue;
    page.SetFlags(0x20);
    damage::WritePage(path, id, bytes);
  }
}

// A page that does not identify itself is a fatal engine error: the process
// ends with "panic: <message>" (no time stamp) and status 2.
TEST(DBCommand, EnginePanicEndsTheProcessWithStatusTwo) {
  testutil::TempDir dir;
  std::string db = dir / "garbled.db";
  ASSERT_EQ(runTool({"db", "--db", db, "--set", "b:k:v"}).exitCode, 0);
  garbleLeafPages(db);
  testutil::RunResult r = runTool({"db", "--db", db, "--set", "b:k:w"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, std::regex("panic: [^\n]+\n"))) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace orvane
