// Tests of the process runner: argument vectors, output modes, failure texts,
// time bounds, signals to the tool, and the PATH search.
#include "tools/orvane-tool/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Sets PATH for the life of the object and restores it afterwards.
class ScopedPath {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive a change to the variable.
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
  // Tells an unset PATH from an empty one, so that the destructor can bring back whichever it was.
  bool had_ = false;
  std::string old_;
};

// Sets an environment variable for the life of the object (unset when
// `value` is empty) and removes it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (!value.empty()) ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept for the destructor's unsetenv, so the name must outlive the object,
  // as a string constant does.
  const char* name_;
};

// The trailing "sh" becomes $0 of the script. Output is captured unless the caller passes another
// mode, and standard error stays at the Command default, which discards it.
Command sh(std::string script, Output out = Output::kCapture) {
  return Command{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}, .stdoutMode = out};
}

// True while the process whose pid the file at `pidFile` holds exists (a
// zombie counts: the runner must have reaped it).
bool pidFileProcessExists(const std::string& pidFile) {
  std::string text = readFile(pidFile);
  // With no pid recorded there is no process to look for, so the answer is false; the callers'
  // scripts therefore write the pid before doing anything else.
  if (text.empty()) return false;
  pid_t pid = static_cast<pid_t>(std::stol(text));
  // Signal 0 delivers nothing and only checks that the process exists. A failure other than ESRCH,
  // such as EPERM, still means that it exists. The pid > 0 guard matters because kill treats zero
  // and negative numbers as process groups.
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// Passing a null set makes pthread_sigmask report the calling thread's mask without changing it.
// That is the mask runProgram alters while it waits, so the tests use this to see that it was put
// back.
bool signalBlocked(int sig) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return ::sigismember(&mask, sig) == 1;
}

TEST(RunProgram, PassesArgumentsUnchangedWithoutAShell) {
  // The shell here is merely a program that prints its arguments. printf reuses its format for
  // each one, and the brackets make the empty argument visible as "[]"; an expanded $HOME or "*"
  // would change the text.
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
  // The first two scripts exit by themselves and take the WIFEXITED branch; the last two have the
  // shell signal itself, so the wait status takes the WIFSIGNALED branch and signalName supplies
  // the lower-case word.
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

// A program that outlives its bound is ended, TERM first and KILL for one
// that ignores TERM, is reaped, and the run fails with the bound's text.
TEST(RunProgram, BoundEndsTheProgram) {
  struct Case {
    std::string name;
    std::string script;  // writes its pid to "$1" first
    std::chrono::milliseconds timeout;
    std::string testBound;  // kTestTimeoutVariable, empty: unset
    std::string message;    // empty: succeeds
  };
  // exec keeps the shell's pid, so the recorded pid is the very process that runProgram signals.
  // An ignored TERM stays ignored across exec, so that sleep ends only by KILL, 200ms of grace
  // after the 300ms bound. The variable gives the smaller value: 250 against ten minutes yields
  // 250ms, 60000 against 200ms yields 200ms. "5x" does not parse to its end, so the command's own
  // timeout stands.
  for (const Case& c : std::vector<Case>{
           {"finishes_within_bound", "echo $$ > \"$1\"", 20s, "", ""},
           {"sleeper_gets_term", "echo $$ > \"$1\"; exec sleep 30", 300ms, "",
            "timed out after 300ms"},
           {"term_ignored_gets_kill", "trap '' TERM; echo $$ > \"$1\"; exec sleep 30", 300ms, "",
            "timed out after 300ms"},
           {"test_variable_shortens", "echo $$ > \"$1\"; exec sleep 30", 10min, "250",
            "timed out after 250ms"},
           {"test_variable_never_lengthens", "echo $$ > \"$1\"; exec sleep 30", 200ms, "60000",
            "timed out after 200ms"},
           {"test_variable_not_a_number", "echo $$ > \"$1\"; exec sleep 30", 200ms, "5x",
            "timed out after 200ms"},
       }) {
    TempDir dir;
    ScopedEnv bound(kTestTimeoutVariable, c.testBound);
    auto got = runProgram({.program = "/bin/sh",
                           .args = {"-c", c.script, "sh", dir / "pid"},
                           .stdoutMode = Output::kCapture,
                           .timeout = c.timeout,
                           .killGrace = 200ms});
    if (c.message.empty()) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
    // Checked straight after the return: a child that was killed but not waited for would still be
    // found as a zombie.
    EXPECT_FALSE(pidFileProcessExists(dir / "pid")) << c.name;
    EXPECT_FALSE(signalBlocked(SIGCHLD)) << c.name;
  }
}

// A program that starts another in the background and ends: the run ends
// with it and returns what it wrote, though the other still holds the pipe.
TEST(RunProgram, BackgroundProgramDoesNotHoldTheRun) {
  TempDir dir;
  // The background sleep inherits the write end of the pipe, so end of file does not come for 30
  // seconds. A runner that waited for it would pass the 20s bound and return an error; this one
  // stops when waitpid reports the shell, then drains what is already in the pipe.
  auto got = runProgram({.program = "/bin/sh",
                         .args = {"-c", "sleep 30 & echo $! > \"$1\"; echo done", "sh", dir / "pid"},
                         .stdoutMode = Output::kCapture,
                         .timeout = 20s});
  // The runner signals only its own child, so the leftover sleep is ended here, ahead of the
  // assertions that could leave the test early.
  if (std::string pid = readFile(dir / "pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "done\n");
}

// SIGTERM, SIGINT, SIGHUP, SIGQUIT or SIGUSR1 to the tool while a program runs: the program is ended
// and reaped, then InterruptedBySignal carries the signal, and the tool's
// signal mask is as before.
TEST(RunProgram, SignalToTheToolEndsTheProgramFirst) {
  struct Case {
    std::string signal;
    int number;
  };
  for (const Case& c : std::vector<Case>{{"TERM", SIGTERM},
                                         {"INT", SIGINT},
                                         {"HUP", SIGHUP},
                                         {"QUIT", SIGQUIT},
                                         {"USR1", SIGUSR1}}) {
    TempDir dir;
    std::optional<int> caught;
    try {
      auto got = runProgram(
          {.program = "/bin/sh",
           .args = {"-c", "echo $$ > \"$1\"; kill -" + c.signal + " $PPID; exec sleep 30", "sh",
                    dir / "pid"},
           .timeout = 20s,
           .killGrace = 200ms});
      ADD_FAILURE() << c.signal << ": returned "
                    << (got ? std::string("a value") : got.error().Message());
    } catch (const InterruptedBySignal& e) {
      caught = e.signal();
    }
    EXPECT_EQ(caught, c.number) << c.signal;
    EXPECT_FALSE(pidFileProcessExists(dir / "pid")) << c.signal;
    EXPECT_FALSE(signalBlocked(c.number)) << c.signal;
  }
}

// A signal that the tool ignores stays ignored and does not end the program.
TEST(RunProgram, IgnoredSignalIsNotWatched) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &before);
  // SignalWatch leaves an ignored signal out of its set, so the runner does not see this one. The
  // short sleep gives a runner that did watch it time to end the script before "survived" is
  // written.
  auto got = runProgram(sh("kill -INT $PPID; sleep 0.2; echo survived"));
  ::sigaction(SIGINT, &before, nullptr);
  // Asserted only after the old SIGINT action is back, since a failed ASSERT returns at once and
  // would otherwise leave the signal ignored for later tests.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "survived\n");
}

TEST(RunProgram, GivenDescriptorsAreStandardInputAndOutput) {
  TempDir dir;
  writeFile(dir / "in", "skipped:payload");
  int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  // Both descriptors are close-on-exec, but the copies that the spawn makes onto 0 and 1 are not,
  // so cat keeps just those copies. The originals stay open here until runProgram has returned.
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // "skipped:" is 8 bytes long, so cat should start at "payload".
  ASSERT_EQ(::lseek(in, 8, SEEK_SET), 8);  // read from the current offset
  auto got = runProgram({.program = "/bin/cat",
                         .stdoutMode = Output::kFile,
                         .stdoutFile = out,
                         .stdinFile = in});
  ::close(in);
  ::close(out);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Output sent to a file bypasses the capture pipe, so the returned string is empty even on
  // success.
  EXPECT_EQ(*got, "");
  EXPECT_EQ(readFile(dir / "out"), "payload");
}

TEST(FormatDuration, Texts) {
  struct Case {
    std::chrono::milliseconds d;
    std::string text;
  };
  // 61050ms splits into 1 minute, 1 second and 50ms; the fraction is padded to "050" and loses its
  // trailing zero, giving "1m1.05s". The padding is also what keeps 4ms as ".004". Once minutes or
  // hours appear, the smaller units are written even at zero, as in "1h0m0s".
  for (const Case& c : std::vector<Case>{{0ms, "0s"},
                                         {1ms, "1ms"},
                                         {999ms, "999ms"},
                                         {1s, "1s"},
                                         {1500ms, "1.5s"},
                                         {61050ms, "1m1.05s"},
                                         {10min, "10m0s"},
                                         {1h, "1h0m0s"},
                                         {1h + 2min + 3s + 4ms, "1h2m3.004s"}}) {
    EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
  }
}

TEST(RunProgram, StandardInputIsTheNullDevice) {
  // `read` fails at once on end of input; a terminal or pipe would block or feed data.
  auto got = runProgram(sh("if read line; then echo got; else echo eof; fi"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "eof\n");
}

TEST(RunProgram, DiscardedOutputIsNotReturnedAndStderrIsNotCaptured) {
  // Success with an empty string is the expected result here: discarding output is not a failure.
  auto discarded = runProgram(sh("echo out; echo err >&2", Output::kDiscard));
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(*discarded, "");
  auto captured = runProgram(sh("echo out; echo err >&2"));
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(*captured, "out\n");
}

// What is read from a program is bounded: a program that writes without end
// is ended once it passes the bound, and a file it writes through a given
// descriptor stops at its size limit.
TEST(RunProgram, OutputAndFilesAreBounded) {
  auto got = runProgram({.program = "yes", .stdoutMode = Output::kCapture, .timeout = 20s,
                         .killGrace = 200ms, .maxOutput = 100000});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "output larger than 100000 bytes");

  TempDir dir;
  const int fd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  got = runProgram({.program = "head",
                    .args = {"-c", "300000", "/dev/zero"},
                    .stdoutMode = Output::kFile,
                    .stdoutFile = fd,
                    .timeout = 20s,
                    .maxFileSize = 100000});
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(st.st_size, 100000);
}

TEST(RunProgram, LargeOutputIsCapturedWhole) {
  // Each line is 10 digits and a newline, 220000 bytes in all. That is more than a Linux pipe
  // holds by default, so the runner must read while the program runs; otherwise the writer would
  // block until the bound passed.
  auto got = runProgram(sh("i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 20000u * 11u);
}

TEST(RunProgram, NotStartableProgram) {
  TempDir dir;
  writeFile(dir / "noexec", "#!/bin/sh\n", 0644);
  // Executable, so lookPath accepts it, but the kernel cannot find its interpreter. This separates
  // a failed search from a failed start.
  writeFile(dir / "badinterp", "#!/nonexistent/interp\n", 0755);
  // PATH holds the temporary directory alone, so no system directory can supply a match.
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
  // The path is that of the script, although the file that does not exist is the interpreter it
  // names.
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
  // Relative and empty PATH entries resolve against the working directory, so it moves to the
  // temporary one, where "rel/tool" and "tool" both exist and could be picked by mistake.
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string path;
    std::string name;
    std::string found;  // empty: an error with `message`
    std::string message;
  };
  // A relative entry matters only if it holds the first match: "rel" before b is refused although
  // b has the tool, while b before "rel" succeeds. The empty entry in "a::b" and the one after the
  // final colon in "a:" both mean the current directory. A wholly empty PATH names no directory,
  // so "./tool" is not found. A name with a slash skips the search, and an empty name matches
  // nothing.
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
    // Set anew for each case and restored at the end of the pass, so one case's PATH does not
    // reach the next.
    ScopedPath path(c.path);
    auto got = lookPath(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path << " " << c.name << " -> " << *got;
      EXPECT_EQ(got.error().Message(), c.message) << c.path << " " << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << " " << c.name << ": " << got.error().Message();
      // The path comes back cleaned: "b/" and "a/../b/." both give b + "/tool".
      EXPECT_EQ(*got, c.found);
    }
  }
  // The working directory belongs to the whole process, so later tests would inherit the change.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace orvane
