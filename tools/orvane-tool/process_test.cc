// Tests of the process runner: argument vectors, output modes, failure texts
// and the PATH search.
#include "tools/orvane-tool/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using testutil::TempDir;
using testutil::writeFile;

// Sets PATH for the life of the object and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = ::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

Command sh(std::string script, Output out = Output::kCapture) {
  return Command{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}, .stdoutMode = out};
}

TEST(RunProgram, PassesArgumentsUnchangedWithoutAShell) {
  auto got = runProgram({.program = "/bin/sh",
                         .args = {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "$HOME", "*", "", "'"},
                         .stdoutMode = Output::kCapture});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "[a b][$HOME][*][][']");
}

TEST(RunProgram, FailureTexts) {
  struct Case {
    std::string script;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"exit 22", "exit status 22"},
           {"exit 1", "exit status 1"},
           {"kill -KILL $$", "signal: killed"},
           {"kill -TERM $$", "signal: terminated"},
       }) {
    auto got = runProgram(sh(c.script));
    ASSERT_FALSE(got.has_value()) << c.script;
    EXPECT_EQ(got.error().Message(), c.message) << c.script;
  }
}

TEST(RunProgram, StandardInputIsTheNullDevice) {
  // `read` fails at once on end of input; a terminal or pipe would block or feed data.
  auto got = runProgram(sh("if read line; then echo got; else echo eof; fi"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "eof\n");
}

TEST(RunProgram, DiscardedOutputIsNotReturnedAndStderrIsNotCaptured) {
  auto discarded = runProgram(sh("echo out; echo err >&2", Output::kDiscard));
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(*discarded, "");
  auto captured = runProgram(sh("echo out; echo err >&2"));
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(*captured, "out\n");
}

TEST(RunProgram, LargeOutputIsCapturedWhole) {
  auto got = runProgram(sh("i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 20000u * 11u);
}

TEST(RunProgram, NotStartableProgram) {
  TempDir dir;
  writeFile(dir / "noexec", "#!/bin/sh\n", 0644);
  writeFile(dir / "badinterp", "#!/nonexistent/interp\n", 0755);
  ScopedPath path(dir.path());
  auto missing = runProgram({.program = "no-such-program-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  auto notExecutable = runProgram({.program = "noexec"});
  ASSERT_FALSE(notExecutable.has_value());
  EXPECT_EQ(notExecutable.error().Message(),
            "exec: \"noexec\": executable file not found in $PATH");
  auto badInterpreter = runProgram({.program = "badinterp"});
  ASSERT_FALSE(badInterpreter.has_value());
  EXPECT_EQ(badInterpreter.error().Message(),
            "starting " + (dir / "badinterp") + ": no such file or directory");
}

TEST(LookPath, SearchesInOrderAndRefusesRelativeDirectories) {
  TempDir dir;
  for (std::string sub : {"a", "b", "rel"}) std::filesystem::create_directory(dir / sub);
  writeFile(dir / "a/tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  writeFile(dir / "b/tool", "#!/bin/sh\n", 0755);
  writeFile(dir / "a/other", "#!/bin/sh\n", 0755);
  std::filesystem::create_directory(dir / "a/dirtool");  // a directory: skipped
  writeFile(dir / "b/dirtool", "#!/bin/sh\n", 0755);
  writeFile(dir / "rel/tool", "#!/bin/sh\n", 0755);
  writeFile(dir / "tool", "#!/bin/sh\n", 0755);  // found through an empty entry
  std::string a = dir / "a";
  std::string b = dir / "b";
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string path;
    std::string name;
    std::string found;  // empty: an error with `message`
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {a + ":" + b, "tool", b + "/tool", ""},
           {b + ":" + a, "other", a + "/other", ""},
           {a + ":" + b, "dirtool", b + "/dirtool", ""},
           {a + "/:" + b + "/", "tool", b + "/tool", ""},
           {a + ":" + (dir / "a/../b/."), "tool", b + "/tool", ""},
           {a + "::" + b, "tool", "",
            "exec: \"tool\": found in relative $PATH directory, not used"},
           {"rel:" + b, "tool", "", "exec: \"tool\": found in relative $PATH directory, not used"},
           {b + ":rel", "tool", b + "/tool", ""},
           {a + ":", "tool", "", "exec: \"tool\": found in relative $PATH directory, not used"},
           {a, "tool", "", "exec: \"tool\": executable file not found in $PATH"},
           {"", "tool", "", "exec: \"tool\": executable file not found in $PATH"},
           {a, b + "/tool", b + "/tool", ""},
           {a + ":" + b, "", "", "exec: \"\": executable file not found in $PATH"},
       }) {
    ScopedPath path(c.path);
    auto got = lookPath(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path << " " << c.name << " -> " << *got;
      EXPECT_EQ(got.error().Message(), c.message) << c.path << " " << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << " " << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.found);
    }
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace orvane
