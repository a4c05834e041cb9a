// Black-box tests of the dispatcher: command words, exit statuses and the
// flag conventions every command shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using testutil::logMessages;
using testutil::runTool;

// Both the help test and the flag-error test compare standard error with this text byte for byte.
// Flags are listed with one dash although the parser also takes two.
const std::string kDBUsage =
    "Usage of db:\n"
    "  -db string\n"
    "    \tPath to StovarDB file\n"
    "  -set string\n"
    "    \tbucket:key:json-value\n";

TEST(Dispatch, NoCommandWordShowsTheProgramNameAsInvoked) {
  std::filesystem::path tool = testutil::toolPath();
  // Usage must echo argv[0] unaltered, so the same binary is started under two spellings; the
  // working directory is the tool's own so that the "./" form resolves.
  for (const std::string& argv0 : {tool.string(), "./" + tool.filename().string()}) {
    testutil::RunResult r =
        testutil::runProgramForTest({argv0}, {.cwd = tool.parent_path().string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(logMessages(r.err),
              std::vector<std::string>{"Usage: " + argv0 + " <cert|db|install-lego> [flags]"});
    EXPECT_EQ(r.out, "");
  }
}

TEST(Dispatch, UnknownCommandWordsAreRepeatedExactly) {
  // dispatch compares the whole word, so case, a plural, an underscore or a trailing space makes
  // it unknown. A "-h" in the command position is a command word too, not a request for help.
  for (std::string word : {"CERT", "certs", "Db", "install_lego", "", "-h", "db "}) {
    testutil::RunResult r = runTool({word, "--db", "x"});
    EXPECT_EQ(r.exitCode, 1) << word;
    EXPECT_EQ(logMessages(r.err), std::vector<std::string>{"Unknown command: " + word +
                                                           " (use cert, db, or install-lego)"});
  }
}

TEST(Dispatch, HelpWritesTheUsageListingAloneAndExitsZero) {
  for (std::string help : {"-h", "-help", "--h", "--help"}) {
    // Help sits between two valid flags: it must win over the --db already read and the --set
    // still to come.
    testutil::RunResult r = runTool({"db", "--db", "x", help, "--set", "a:b:c"});
    EXPECT_EQ(r.exitCode, 0) << help;
    EXPECT_EQ(r.err, kDBUsage) << help;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Dispatch, FlagErrorsWriteTheProblemAndTheListingAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Messages show the flag name with one dash and without its value: "-nope=1" is reported as
  // "-nope". A final "--db" has nothing left to take as its argument.
  for (const Case& c : std::vector<Case>{
           {{"--nope"}, "flag provided but not defined: -nope"},
           {{"--db", "x", "-nope=1"}, "flag provided but not defined: -nope"},
           {{"--set", "a:b:c", "--db"}, "flag needs an argument: -db"},
           {{"---db", "x"}, "bad flag syntax: ---db"},
           {{"-=x"}, "bad flag syntax: -=x"},
       }) {
    std::vector<std::string> args{"db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testutil::RunResult r = runTool(args);
    EXPECT_EQ(r.exitCode, 2) << c.line;
    EXPECT_EQ(r.err, c.line + "\n" + kDBUsage);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace orvane
