// Running programs and reading files for the tools' tests (see run_program.h).
#include "tools/testutil/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs a child process with redirected standard streams and gathers its output and end status,
// next to two small file helpers. runProgramForTest prepares the environment and arguments, opens
// a pipe or pseudo-terminal per output stream, forks, and then polls both streams under one
// deadline. The child is reaped only after the reading loop, so neither stream can fill up and
// block it while the other is being read.
extern char** environ;

namespace orvane::testutil {
namespace {

// The environment of the child: the test's own with `changes` applied.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Compares the part before the equals sign, so "PATH=/bin" is looked up as "PATH". Every
    // changed name is dropped here, which keeps the loop below from making duplicates and is all
    // that kUnset needs.
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value != kUnset) env.push_back(name + "=" + value);
  }
  return env;
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null
// pointer marks the end of the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Opens a pseudo-terminal: fds[0] the controlling side, fds[1] the terminal.
bool openTerminal(int fds[2]) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process itself.
  fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (fds[0] < 0 || ::grantpt(fds[0]) != 0 || ::unlockpt(fds[0]) != 0 ||
      ::ptsname_r(fds[0], name, sizeof name) != 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    return false;
  }
  fds[1] = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[1] < 0) {
    ::close(fds[0]);
    return false;
  }
  return true;
}

}  // namespace

RunResult runProgramForTest(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  // Both lists are built before the fork, leaving the child only system calls to make before
  // execve.
  std::vector<std::string> envStore = childEnvironment(options.env);
  std::vector<char*> envp = pointers(envStore);
  std::vector<std::string> argvStore = argv;
  std::vector<char*> args = pointers(argvStore);

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec drops the original pipe ends in the new program; the copies made by dup2 do not
  // inherit the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // The two calls report success in opposite ways, true against 0, hence the differing tests.
  if (options.stderrTerminal ? !openTerminal(errPipe) : ::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = std::string(options.stderrTerminal ? "pseudo-terminal: " : "pipe: ") +
                 std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(options.stdinPath.c_str(), O_RDONLY);
    if (in < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // A number from 0 to 2 is itself a standard stream by now and must stay open.
    if (in > STDERR_FILENO) ::close(in);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  // Both streams are read until they end (a terminal whose other side is
  // closed reports an error instead of the end), or until the time limit.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // Recomputed from the fixed deadline each round, so steady output cannot extend the limit. The
    // cast truncates: with 0.4 ms left the count is 0 and the run has timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readiness because a stream closed without further data may report only
      // that, and the read is what reveals the end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, and the cleanup after the loop skips them, so none is
        // closed twice.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Streams are still open here only when the loop was left early, as on a timeout.
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL at the deadline shows up as a signal, and exitCode keeps its -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// The mode is set by chmod afterwards because the stream creates a file under the umask and leaves
// an existing file's mode alone.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orvane::testutil
