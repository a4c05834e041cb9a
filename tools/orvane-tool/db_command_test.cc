// Black-box tests of the db command: required flags, the --set format, and
// what a write leaves in the database file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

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

// Skips the calling test while the command cannot open database files yet.
#define SKIP_UNLESS_ENGINE_OPENS()                                                  \
  do {                                                                              \
    testutil::TempDir probe;                                                        \
    testutil::RunResult p = runTool({"db", "--db", probe / "p.db", "--set", "b:k:v"}); \
    if (p.err.find("not built yet") != std::string::npos) {                         \
      GTEST_SKIP() << "the database engine cannot open files yet";                  \
    }                                                                               \
  } while (0)

struct WriteCase {
  std::string name;
  std::string set;
  int exitCode;
  std::string line;
};

// Test names show the case name, not a dump of its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class DBCommandWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DBCommandWrite, WritesOrReportsTheEngineError) {
  SKIP_UNLESS_ENGINE_OPENS();
  const WriteCase& c = GetParam();
  testutil::TempDir dir;
  std::string db = dir / "w.db";
  testutil::RunResult r = runTool({"db", "--db", db, "--set", c.set});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(logMessages(r.err), std::vector<std::string>{c.line + (c.exitCode ? "" : db)});
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DBCommandWrite,
    ::testing::Values(
        WriteCase{"json_with_colons", R"(cfg:app:{"url":"http://h:80/x"})", 0,
                  "[OK] Wrote cfg:app to "},
        WriteCase{"empty_value", "b:k:", 0, "[OK] Wrote b:k to "},
        WriteCase{"plain_words", "b:k:just some words", 0, "[OK] Wrote b:k to "},
        WriteCase{"empty_bucket", ":k:v", 1, "Failed to write to StovarDB: bucket name required"},
        WriteCase{"empty_key", "b::v", 1, "Failed to write to StovarDB: key required"},
        WriteCase{"key_too_large", "b:" + std::string(32769, 'k') + ":v", 1,
                  "Failed to write to StovarDB: key too large"},
        WriteCase{"largest_key", "b:" + std::string(32768, 'k') + ":v", 0,
                  "[OK] Wrote b:" + std::string(32768, 'k') + " to "}),
    [](const auto& info) { return info.param.name; });

TEST(DBCommand, NewFileHasModeOwnerReadWriteOnly) {
  SKIP_UNLESS_ENGINE_OPENS();
  testutil::TempDir dir;
  std::string db = dir / "m.db";
  mode_t old = ::umask(0);
  testutil::RunResult r = runTool({"db", "--db", db, "--set", "b:k:v"});
  ::umask(old);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DBCommand, OpenFailuresAreFatal) {
  SKIP_UNLESS_ENGINE_OPENS();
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

}  // namespace
}  // namespace orvane
