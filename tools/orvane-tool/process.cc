// The process runner: fork and exec without a shell, waiting for the child
// within its bound while watching for the signals that end the tool.
#include "tools/orvane-tool/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/test_hooks.h"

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

// The signals that end the tool by default and that a run watches for: the
// program is ended first (see runProgram).
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1};

// For its life, blocks SIGCHLD and those of kEndingSignals that the tool
// does not ignore, and delivers them through a signalfd instead; SIGCHLD has
// its default action meanwhile, so that no child is reaped behind the
// runner's back. Everything is restored on destruction.
class SignalWatch {
 public:
  SignalWatch() {
    ::sigemptyset(&set_);
    ::sigaddset(&set_, SIGCHLD);
    for (int sig : kEndingSignals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      ::sigaddset(&set_, sig);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, &previousChild_);
    ::pthread_sigmask(SIG_BLOCK, &set_, &previousMask_);
    fd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  ~SignalWatch() {
    if (fd_ >= 0) ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    ::sigaction(SIGCHLD, &previousChild_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The descriptor to poll, or -1 when it could not be made (errno says why).
  int fd() const { return fd_; }
  const sigset_t& previousMask() const { return previousMask_; }

  // The signals that arrived since the last call, in order.
  std::vector<int> take() {
    std::vector<int> got;
    signalfd_siginfo info{};
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      got.push_back(static_cast<int>(info.ssi_signo));
    }
    return got;
  }

 private:
  sigset_t set_;
  sigset_t previousMask_;
  struct sigaction previousChild_ {};
  int fd_ = -1;
};

// The bound of one run: `wanted`, or the test bound when that is shorter.
std::chrono::milliseconds effectiveBound(std::chrono::milliseconds wanted) {
  const std::optional<std::chrono::milliseconds> test = testCommandBound();
  return test ? std::min(wanted, *test) : wanted;
}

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

std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() <= 0) return "0s";
  long long ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  long long hours = ms / 3'600'000;
  long long minutes = ms / 60'000 % 60;
  long long seconds = ms / 1000 % 60;
  long long fraction = ms % 1000;
  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", seconds);
  if (fraction > 0) {
    std::string digits = fmt::format("{:03}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

void endBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

std::expected<std::string, Error> runProgram(const Command& cmd) {
  auto found = lookPath(cmd.program);
  if (!found) return std::unexpected(found.error());
  const std::string& path = *found;
  auto startError = [&](int err) {
    return std::unexpected(Error::New(fmt::format("starting {}: {}", path, errnoText(err))));
  };

  std::vector<std::string> argvStore;
  argvStore.reserve(cmd.args.size() + 1);
  argvStore.push_back(cmd.program);
  argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Everything the child needs is made here: between fork and exec it only
  // makes system calls.
  FdCloser devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return startError(errno);
  int pipeFds[2] = {-1, -1};
  const bool capture = cmd.stdoutMode == Output::kCapture;
  if (capture) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return startError(errno);
    // Only the tool's end: the program writes as it would to any pipe.
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
  }
  FdCloser readEnd(pipeFds[0]);
  FdCloser writeEnd(pipeFds[1]);
  // The child reports a failed set-up or exec through this pipe; a
  // successful exec closes it.
  int reportFds[2] = {-1, -1};
  if (::pipe2(reportFds, O_CLOEXEC) != 0) return startError(errno);
  FdCloser reportRead(reportFds[0]);
  FdCloser reportWrite(reportFds[1]);

  const int stdinFd = cmd.stdinFile >= 0 ? cmd.stdinFile : devNull.get();
  int stdoutFd = -1;  // -1: the tool's own
  if (capture) {
    stdoutFd = writeEnd.get();
  } else if (cmd.stdoutMode == Output::kFile && cmd.stdoutFile >= 0) {
    stdoutFd = cmd.stdoutFile;
  } else if (cmd.stdoutMode != Output::kInherit) {
    stdoutFd = devNull.get();
  }
  const int stderrFd = cmd.stderrMode == Output::kInherit ? -1 : devNull.get();

  SignalWatch watch;
  if (watch.fd() < 0) return startError(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return startError(errno);
  if (pid == 0) {
    // The child: no allocation, no locks, only system calls, then exec.
    auto fail = [&](int err) {
      (void)!::write(reportWrite.get(), &err, sizeof err);
      ::_exit(127);
    };
    // It dies with the tool, even when the tool is killed outright.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    // Descriptors onto 0, 1, 2; one already in place loses only close-on-exec.
    const int wanted[3] = {stdinFd, stdoutFd, stderrFd};
    for (int target = 0; target < 3; ++target) {
      const int fd = wanted[target];
      if (fd < 0) continue;
      if (fd == target) {
        if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
      } else if (::dup2(fd, target) < 0) {
        fail(errno);
      }
    }
    if (cmd.maxFileSize) {
      const rlimit limit{*cmd.maxFileSize, *cmd.maxFileSize};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(errno);
    }
    if (cmd.workDir >= 0 && ::fchdir(cmd.workDir) != 0) fail(errno);
    if (cmd.runAs) {
      // No supplementary groups, then the group, then the user, for good.
      if (::setgroups(0, nullptr) != 0) fail(errno);
      if (::setresgid(cmd.runAs->gid, cmd.runAs->gid, cmd.runAs->gid) != 0) fail(errno);
      if (::setresuid(cmd.runAs->uid, cmd.runAs->uid, cmd.runAs->uid) != 0) fail(errno);
      // The death signal is cleared by a change of credentials.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);
    }
    // The program starts with the signal mask the tool had before the watch.
    ::sigprocmask(SIG_SETMASK, &watch.previousMask(), nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    fail(errno);
  }
  reportWrite.reset();
  writeEnd.reset();
  {
    int err = 0;
    ssize_t n;
    do {
      n = ::read(reportRead.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return startError(err);
    }
  }

  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds bound = effectiveBound(cmd.timeout);
  const Clock::time_point deadline = Clock::now() + bound;
  // Set once SIGTERM has been sent: the moment SIGKILL follows (max once sent).
  std::optional<Clock::time_point> killAt;
  bool timedOut = false;
  int interruptedBy = 0;
  auto endEarly = [&] {
    if (!killAt) {
      ::kill(pid, SIGTERM);
      killAt = Clock::now() + std::max(cmd.killGrace, std::chrono::milliseconds(0));
    } else if (*killAt != Clock::time_point::max()) {
      ::kill(pid, SIGKILL);
      killAt = Clock::time_point::max();
    }
  };

  std::string out;
  bool tooMuch = false;
  // Reads what the pipe holds now; false once it is at its end or broken, or
  // once the program wrote more than its bound (it is then ended).
  auto drain = [&]() -> bool {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        if (out.size() + static_cast<size_t>(n) > cmd.maxOutput) {
          if (!tooMuch) endEarly();
          tooMuch = true;
          return false;
        }
        out.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && errno == EAGAIN;
      }
    }
  };

  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      int err = errno;
      ::kill(pid, SIGKILL);
      return std::unexpected(Error::New(fmt::format("waiting for {}: {}", path, errnoText(err))));
    }
    Clock::time_point now = Clock::now();
    if (!killAt && now >= deadline) {
      timedOut = true;
      endEarly();
    } else if (killAt && now >= *killAt) {
      endEarly();
    }
    Clock::time_point next = killAt ? *killAt : deadline;
    int waitMs = -1;
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {readEnd.get(), POLLIN, 0}};
    int n = ::poll(fds, readEnd.get() >= 0 ? 2 : 1, waitMs);
    if (n < 0 && errno != EINTR) {
      int err = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::unexpected(Error::New(fmt::format("waiting for {}: {}", path, errnoText(err))));
    }
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      for (int sig : watch.take()) {
        if (sig == SIGCHLD) continue;
        if (interruptedBy == 0) interruptedBy = sig;
        endEarly();
      }
    }
    if (n > 0 && readEnd.get() >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!drain()) readEnd.reset();
    }
  }
  // What the program wrote before it ended is in the pipe; a program it
  // started may hold the pipe open, so nothing more is waited for.
  if (readEnd.get() >= 0) drain();

  if (interruptedBy != 0) throw InterruptedBySignal(interruptedBy);
  if (tooMuch) {
    return std::unexpected(
        Error::New(fmt::format("output larger than {} bytes", cmd.maxOutput)));
  }
  if (timedOut) {
    return std::unexpected(Error::New(fmt::format("timed out after {}", formatDuration(bound))));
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
