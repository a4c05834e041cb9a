// Test helpers for black-box tests of the orvane-tool binary: run it (or any
// program) with chosen arguments, environment and working directory, and
// collect its standard output, standard error and exit status. Shared by the
// tests of every command; header-only so that each test executable can use it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace orvane::testutil {

// The path of the built binary.
inline const char* toolPath() { return ORVANE_TOOL_PATH; }

// What a finished run left.
struct RunResult {
  int exitCode = -1;      // the exit status, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed by runProgramForTest after the time limit
  std::string out;        // standard output
  std::string err;        // standard error
};

struct RunOptions {
  // Variables set (or replaced) in the child's environment on top of the
  // test's own; the value kUnset removes the variable.
  std::map<std::string, std::string> env = {};
  // The child's working directory; empty keeps the test's own.
  std::string cwd = {};
  // The child is killed when it has not ended within this time.
  std::chrono::milliseconds timeout{30000};
};

// The value that removes a variable from the child's environment.
inline constexpr const char* kUnset = "\x01unset";

// Runs `argv` (argv[0] is the program path, used as it stands and as the
// child's argv[0]) with standard input from the null device.
inline RunResult runProgramForTest(const std::vector<std::string>& argv,
                                   const RunOptions& options = {}) {
  RunResult result;
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!options.env.contains(name)) envStore.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value != kUnset) envStore.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStore = argv;
  std::vector<char*> args;
  for (std::string& s : argvStore) args.push_back(s.data());
  args.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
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
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Runs the built orvane-tool with `args` after its path.
inline RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgramForTest(argv, options);
}

// Splits console output into its lines, each without its newline. A line that
// starts with the console time stamp "YYYY/MM/DD HH:MM:SS " loses it; a line
// without one is kept whole, so a missing stamp shows up in comparisons.
inline std::vector<std::string> logMessages(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, stamp)) line = m.suffix();
    lines.push_back(line);
  }
  return lines;
}

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` (create or truncate) with permission `mode`.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  ::chmod(path.c_str(), mode);
}

// The whole content of the file at `path`, or empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace orvane::testutil
