// Black-box tests of the built tembra program on hostile and damaged input:
// one table of inputs made by the test, each with the subcommand run on it,
// the message expected on standard error, the exit status, and the path that
// must be absent afterwards (a new file that failed, a link's target). Every
// row must end by an exit status, never a signal, within the run's time limit.
//
// A row: `make` builds the input in the test's directory; in `args` a word
// starting with '@' names a file of that directory. `truncateAt` > 0: the
// file named by the second word is truncated to that many bytes while the
// command reads it, after it wrote its first output.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/page.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/hostile_file.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"
#include "tools/testutil/run_program.h"

namespace tembra::cli {
namespace {

using ::testing::HasSubstr;
using orvane::testutil::RunResult;
using orvane::testutil::writeFile;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A database at `path` (4096-byte pages, unsynced) filled by `fill` in one
// update.
void makeFile(const std::string& path, const std::function<errors::Error(Tx&)>& fill) {
  Options o = DefaultOptions;
  o.PageSize = 4096;
  o.NoSync = true;
  auto db = DB::Open(path, 0600, &o);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Update(fill).ok());
  ASSERT_TRUE((*db)->Close().ok());
}

// A database at `path` whose bucket "b" holds `n` pairs of `valueSize`-byte
// values.
void makeBucket(const std::string& path, int n, std::size_t valueSize) {
  makeFile(path, [&](Tx& tx) -> errors::Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    const std::string value(valueSize, 'v');
    for (int i = 0; i < n; ++i) {
      if (auto err = (*b)->Put(fmt::format("{:06}", i), value)) return err;
    }
    return {};
  });
}

// The root page of the top-level bucket `name` of the file at `path`.
common::Pgid bucketRoot(const std::string& path, std::string_view name) {
  const common::Pgid root = testutil::CurrentMeta(path).RootBucket().RootPage();
  for (const auto& e : testutil::PageElements(path, root)) {
    if (e.key == name) return common::InBucket::Read(e.value.data()).RootPage();
  }
  return 0;
}

// A database whose bucket "b" has a branch root over leaves, with the page
// `which` (0: the root, 1: its first child) marked with flags of no kind.
void makeDamaged(const std::string& path, int which) {
  makeBucket(path, 400, 20);
  common::Pgid id = bucketRoot(path, "b");
  ASSERT_NE(id, 0u);
  if (which == 1) id = testutil::PageElements(path, id).at(0).child;
  testutil::DamagePage(path, id, [](common::Page p) { p.SetFlags(0x40); });
}

// A database whose bucket "a" holds a nested bucket "x" on pages of its own,
// with x's stored root changed to a's own root page: a bucket nested in
// itself.
void makeLoop(const std::string& path) {
  ASSERT_NO_FATAL_FAILURE(makeFile(path, [](Tx& tx) -> errors::Error {
    auto a = tx.CreateBucketIfNotExists("a");
    if (!a) return a.error();
    auto x = (*a)->CreateBucketIfNotExists("x");
    if (!x) return x.error();
    for (int i = 0; i < 40; ++i) {
      if (auto err = (*x)->Put(fmt::format("{:02}", i), std::string(60, 'x'))) return err;
    }
    return (*a)->Put("k", "v");
  }));
  const common::Pgid a = bucketRoot(path, "a");
  testutil::DamagePage(path, a, [&](common::Page p) {
    for (std::uint16_t i = 0; i < p.Count(); ++i) {
      common::leafPageElement e = p.LeafPageElement(i);
      if (e.Key() == "x") common::StoreAt(const_cast<char*>(e.Value().data()), a);
    }
  });
}

// Both meta pages of a database with bucket "b" name root page 0, with
// checksums to match.
void makeRootZero(const std::string& path) {
  makeBucket(path, 10, 10);
  for (common::Pgid which : {0, 1}) {
    std::string page = testutil::ReadPage(path, which, 1);
    common::Meta* m = common::Page(page.data()).Meta();
    m->SetRootBucket(common::InBucket(0, 0));
    m->SetChecksum(m->Sum64());
    testutil::WritePage(path, which, page);
  }
}

void makeFifo(const testutil::TempDir& d) { ASSERT_EQ(::mkfifo(d.file("f.db").c_str(), 0600), 0); }

// A file whose bucket "b" is a subtree shared 100^6 times (hostile_file.h).
void makeShared(const testutil::TempDir& d) { testutil::WriteHostileFile(d.file("f.db"), true); }

std::string nestedBuckets(int depth) {
  std::string text = "tembra dump 1\n";
  for (int i = 0; i < depth; ++i) text += "bucket b\n";
  for (int i = 0; i <= depth; ++i) text += "end\n";
  return text;
}

struct Row {
  const char* name;
  std::function<void(const testutil::TempDir&)> make;
  std::vector<std::string> args;
  std::string message;  // a substring of standard error ('@' words expanded)
  int exitCode;
  std::string absent;  // '@' name of a path that must not exist afterwards
  off_t truncateAt = 0;
};

std::vector<Row> rows() {
  const auto dumpOf = [](const testutil::TempDir& d) {
    writeFile(d.file("in.txt"), "tembra dump 1\nbucket b\nkey k\nvalue v\nend\nend\n");
  };
  return {
      {"info of a FIFO", makeFifo, {"info", "@f.db"},
       "@f.db: invalid database: not a regular file (a FIFO)", 1, ""},
      {"check of a FIFO", makeFifo, {"check", "@f.db"}, "not a regular file (a FIFO)", 1, ""},
      {"dump of a FIFO", makeFifo, {"dump", "@f.db"}, "not a regular file (a FIFO)", 1, ""},
      {"get from a FIFO", makeFifo, {"get", "@f.db", "b", "k"}, "not a regular file (a FIFO)", 1,
       ""},
      {"info of an empty file", [](const testutil::TempDir& d) { writeFile(d.file("f.db"), ""); },
       {"info", "@f.db"}, "@f.db: invalid database: the file is empty", 1, ""},
      {"check of a file shorter than two meta pages",
       [](const testutil::TempDir& d) { writeFile(d.file("f.db"), std::string(100, 'x')); },
       {"check", "@f.db"},
       "@f.db: invalid database: the file's 100 bytes are too few for two meta pages", 1, ""},
      {"dump of a file whose metas both name root page 0",
       [](const testutil::TempDir& d) { makeRootZero(d.file("f.db")); }, {"dump", "@f.db"},
       "@f.db: invalid database", 1, ""},
      {"get from a file whose metas both name root page 0",
       [](const testutil::TempDir& d) { makeRootZero(d.file("f.db")); },
       {"get", "@f.db", "b", "000001"}, "@f.db: invalid database", 1, ""},
      // The findings go to standard output; the row asks for the exit status
      // within the time limit.
      {"check of a subtree shared 100^6 times", makeShared, {"check", "@f.db"}, "", 1, ""},
      {"dump of a subtree shared 100^6 times", makeShared, {"dump", "@f.db"},
       "@f.db: damaged: page 10: multiple references", 1, ""},
      {"stats of a subtree shared 100^6 times", makeShared, {"stats", "@f.db"},
       "@f.db: damaged: page 10: multiple references (buckets: [3 4])", 1, ""},
      {"keys of a subtree shared 100^6 times", makeShared, {"keys", "@f.db", "b"},
       "@f.db: damaged: page 10: multiple references", 1, ""},
      {"compact of a subtree shared 100^6 times removes the file it made", makeShared,
       {"compact", "@f.db", "@d.db"}, "@f.db: damaged: page 10: multiple references", 1, "@d.db"},
      {"check --all of a damaged leaf reports it and goes on",
       [](const testutil::TempDir& d) { makeDamaged(d.file("f.db"), 1); },
       {"check", "--all", "@f.db"}, "", 1, ""},
      {"load through a symbolic link to nothing creates nothing at its target",
       [&](const testutil::TempDir& d) {
         dumpOf(d);
         ASSERT_EQ(::symlink(d.file("target.db").c_str(), d.file("link.db").c_str()), 0);
       },
       {"load", "@link.db", "@in.txt"}, "@link.db: exists", 1, "@target.db"},
      {"load of an endless stream of zero bytes", {}, {"load", "@z.db", "/dev/zero"},
       "/dev/zero: load: line 1: byte 0x00 at offset 0 must be written \\x00", 1, "@z.db"},
      {"load of a line longer than any key",
       [](const testutil::TempDir& d) {
         writeFile(d.file("in.txt"), "tembra dump 1\nkey " + std::string(40000, 'k') + "\n");
       },
       {"load", "@z.db", "@in.txt"},
       "@in.txt: load: line 2: a \"key\" line stands for more than 32768 bytes", 1, "@z.db"},
      {"load of 20,000 nested bucket lines",
       [](const testutil::TempDir& d) { writeFile(d.file("in.txt"), nestedBuckets(20000)); },
       {"load", "@z.db", "@in.txt"},
       "@in.txt: load: line 1002: buckets nested deeper than 1000 levels", 1, "@z.db"},
      {"load that fails after commits removes the file it made",
       [](const testutil::TempDir& d) {
         std::string text = "tembra dump 1\nbucket b\n";
         for (int i = 0; i < 200; ++i) text += fmt::format("key {:04}\nvalue {}\n", i, i);
         writeFile(d.file("in.txt"), text + "sequence 1\n");
       },
       {"load", "--tx-max-size", "100", "@z.db", "@in.txt"},
       "@in.txt: load: line 403: a sequence belongs right after", 1, "@z.db"},
      {"compact of a damaged file removes the file it made",
       [](const testutil::TempDir& d) { makeDamaged(d.file("f.db"), 1); },
       {"compact", "@f.db", "@d.db"}, "@f.db: damaged: ", 1, "@d.db"},
      {"salvage of a file with a damaged leaf keeps the rest and names the lost page",
       [](const testutil::TempDir& d) { makeDamaged(d.file("f.db"), 1); },
       {"salvage", "@f.db", "@d.db"}, "@f.db: lost: bucket b, page ", 1, ""},
      {"dump of a bucket nested in itself",
       [](const testutil::TempDir& d) { makeLoop(d.file("f.db")); }, {"dump", "@f.db"},
       "@f.db: damaged: page ", 1, ""},
      {"compact of a bucket nested in itself removes the file it made",
       [](const testutil::TempDir& d) { makeLoop(d.file("f.db")); },
       {"compact", "@f.db", "@d.db"}, "bucket nested in itself (buckets: [", 1, "@d.db"},
      {"salvage of a bucket nested in itself ends and reports the loop",
       [](const testutil::TempDir& d) { makeLoop(d.file("f.db")); },
       {"salvage", "@f.db", "@d.db"}, "@f.db: lost: bucket a x, page ", 1, ""},
      {"dump of a file truncated while it is read",
       [](const testutil::TempDir& d) { makeBucket(d.file("f.db"), 2000, 4000); },
       {"dump", "@f.db"}, "@f.db: damaged: the file was truncated while reading\n", 1, "",
       4 * 4096},
      {"copy of a file truncated while it is read",
       [](const testutil::TempDir& d) { makeBucket(d.file("f.db"), 2000, 4000); },
       {"copy", "@f.db", "-"}, "@f.db: damaged: the file was truncated while reading\n", 1, "",
       4 * 4096},
  };
}

std::string expand(const testutil::TempDir& d, const std::string& word) {
  return word.starts_with('@') ? d.file(word.substr(1)) : word;
}

std::string expandAll(const testutil::TempDir& d, const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@') {
      out += text[i];
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != ':' && text[j] != ' ') ++j;
    out += d.file(text.substr(i + 1, j - i - 1));
    i = j - 1;
  }
  return out;
}

// Runs `argv`, truncates `victim` to `size` bytes once the child wrote its
// first byte of output, then reads the rest of its output. Bounded: the
// child is killed after 60 seconds.
RunResult runTruncating(const std::vector<std::string>& argv, const std::string& victim,
                        off_t size, const std::string& errPath) {
  RunResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(errFd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool truncated = false;
  char buf[1 << 16];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    // The first read takes one byte: the child is then in the middle of its
    // output, blocked on the pipe, with most of the file still to read.
    const ssize_t n = ::read(out[0], buf, truncated ? sizeof buf : 1);
    if (n <= 0) break;
    if (!truncated) {
      EXPECT_EQ(::truncate(victim.c_str(), size), 0);
      truncated = true;
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    ::kill(pid, SIGKILL);
    r.timedOut = true;
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.err = orvane::testutil::readFile(errPath);
  EXPECT_TRUE(truncated);
  return r;
}

TEST(HostileFileTest, EveryInputEndsWithItsMessageAndExitStatus) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    testutil::TempDir d;
    if (row.make) row.make(d);
    std::vector<std::string> argv{TEMBRA_CLI_PATH};
    for (const std::string& a : row.args) argv.push_back(expand(d, a));
    RunResult r = row.truncateAt > 0
                      ? runTruncating(argv, argv.at(2), row.truncateAt, d.file("stderr"))
                      : orvane::testutil::runProgramForTest(argv, {.timeout = std::chrono::seconds(60)});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    EXPECT_THAT(r.err, HasSubstr(expandAll(d, row.message)));
    if (!row.absent.empty()) {
      EXPECT_FALSE(exists(expand(d, row.absent))) << row.absent;
    }

  }
}

TEST(HostileFileTest, SalvageCopiesEveryPairOutsideTheDamagedPage) {
  testutil::TempDir d;
  makeDamaged(d.file("f.db"), 1);
  const common::Pgid leaf = testutil::PageElements(d.file("f.db"), bucketRoot(d.file("f.db"), "b"))
                                .at(0)
                                .child;
  std::string leafBytes = testutil::ReadPage(d.file("f.db"), leaf, 1);
  const std::size_t onLeaf = common::Page(leafBytes.data()).Count();
  ASSERT_GT(onLeaf, 0u);
  RunResult r = orvane::testutil::runProgramForTest(
      {TEMBRA_CLI_PATH, "salvage", d.file("f.db"), d.file("d.db")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, fmt::format("{}: lost: bucket b, page {}: assertion failed: page {}: has "
                               "unexpected type/flags: 40 (elements lost: unknown)\n",
                               d.file("f.db"), leaf, leaf));
  EXPECT_EQ(r.out, fmt::format("{} pairs and 1 bucket copied, 1 part lost\n", 400 - onLeaf));
  RunResult keys = orvane::testutil::runProgramForTest({TEMBRA_CLI_PATH, "keys", d.file("d.db"), "b"});
  EXPECT_EQ(keys.exitCode, 0) << keys.err;
  EXPECT_EQ(static_cast<std::size_t>(std::count(keys.out.begin(), keys.out.end(), '\n')),
            400 - onLeaf);
  EXPECT_EQ(orvane::testutil::runProgramForTest({TEMBRA_CLI_PATH, "check", d.file("d.db")}).exitCode,
            0);
  // An intact file loses nothing.
  makeBucket(d.file("g.db"), 10, 5);
  r = orvane::testutil::runProgramForTest({TEMBRA_CLI_PATH, "salvage", d.file("g.db"), d.file("h.db")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "10 pairs and 1 bucket copied, 0 parts lost\n");
}

}  // namespace
}  // namespace tembra::cli
