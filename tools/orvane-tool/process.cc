// The process runner: posix_spawn without a shell, waiting for the child.
#include "tools/orvane-tool/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/orvane-tool/cert_files.h"

extern char** environ;

namespace orvane {

using tembra::errors::Error;

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { reset(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns a posix_spawn_file_actions_t.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string signalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : fmt::format("signal {}", sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::expected<std::string, Error> lookPath(std::string_view name) {
  std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (isExecutableFile(wanted)) return wanted;
    return std::unexpected(
        Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", wanted)));
  }
  // An unset or empty PATH names no directory; otherwise every ':'-separated
  // entry counts, an empty one standing for the current directory.
  const char* env = std::getenv("PATH");
  std::vector<std::string_view> dirs;
  for (std::string_view rest = env != nullptr ? env : ""; !rest.empty();) {
    size_t colon = rest.find(':');
    dirs.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
    if (rest.empty()) dirs.push_back(rest);  // a trailing ':'
  }
  for (std::string_view dir : dirs) {
    // Joined and cleaned lexically, so that "/usr/bin/" or "/usr/./bin"
    // yield "/usr/bin/NAME".
    std::string candidate = joinPath(dir.empty() ? "." : dir, wanted);
    if (wanted.empty() || !isExecutableFile(candidate)) continue;
    if (dir.empty() || dir.front() != '/') {
      return std::unexpected(Error::New(
          fmt::format("exec: \"{}\": found in relative $PATH directory, not used", wanted)));
    }
    return candidate;
  }
  return std::unexpected(
      Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", wanted)));
}

std::expected<std::string, Error> runProgram(const Command& cmd) {
  auto found = lookPath(cmd.program);
  if (!found) return std::unexpected(found.error());
  const std::string& path = *found;

  std::vector<std::string> argvStore;
  argvStore.reserve(cmd.args.size() + 1);
  argvStore.push_back(cmd.program);
  argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  int pipeFds[2] = {-1, -1};
  bool capture = cmd.stdoutMode == Output::kCapture;
  if (capture) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      return std::unexpected(Error::New(fmt::format("starting {}: {}", path, errnoText(errno))));
    }
  }
  FdCloser readEnd(pipeFds[0]);
  FdCloser writeEnd(pipeFds[1]);
  if (capture) {
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  } else if (cmd.stdoutMode == Output::kDiscard) {
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (cmd.stderrMode != Output::kInherit) {
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) {
    return std::unexpected(Error::New(fmt::format("starting {}: {}", path, errnoText(rc))));
  }
  writeEnd.reset();

  std::string out;
  if (capture) {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(Error::New(fmt::format("waiting for {}: {}", path, errnoText(errno))));
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return out;
    return std::unexpected(Error::New(fmt::format("exit status {}", WEXITSTATUS(status))));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return std::unexpected(Error::New(text));
  }
  return std::unexpected(Error::New(fmt::format("unexpected wait status {}", status)));
}

}  // namespace orvane
