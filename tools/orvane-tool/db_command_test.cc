// Black-box tests of the db command: required flags, the --set format, and
// what a write leaves in the database file.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane
