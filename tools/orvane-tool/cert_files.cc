// File handling of the cert command: lexical paths, reads, atomic replacement.
#include "tools/orvane-tool/cert_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/orvane-tool/console.h"

namespace orvane {

using tembra::errors::Error;

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out.append(elems[i]);
  }
  return out.empty() ? "." : out;
}

namespace {

std::string joinNonEmpty(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Removes a temporary file of a directory on scope exit unless dismissed.
class UnlinkGuard {
 public:
  UnlinkGuard(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
  UnlinkGuard(const UnlinkGuard&) = delete;
  UnlinkGuard& operator=(const UnlinkGuard&) = delete;
  ~UnlinkGuard() {
    if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  void dismiss() { name_.clear(); }

 private:
  int dirFd_;
  std::string name_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The refusal of a file that is a symbolic link or not regular, or no error.
Error notRegular(const std::string& path, mode_t mode) {
  if (S_ISLNK(mode)) return Error::New(fmt::format("{}: is a symbolic link", path));
  if (!S_ISREG(mode)) return Error::New(fmt::format("{}: is not a regular file", path));
  return Error();
}

// Reads all of `fd`, failing when it holds more than `maxBytes`.
std::expected<std::string, Error> readBounded(int fd, const std::string& path, size_t maxBytes) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      return std::unexpected(Error::New(fmt::format("{}: is larger than {} bytes", path, maxBytes)));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

// Opens `name` in `dirFd` (or the path itself for AT_FDCWD) for reading,
// without blocking, and checks that it is a regular file of at most
// `maxBytes`. With `noFollow`, a link is refused rather than followed.
std::expected<int, Error> openRegular(int dirFd, const std::string& name, const std::string& path,
                                      size_t maxBytes, bool noFollow, struct stat* st) {
  // Looked at before opening: opening a FIFO or a device can block or act.
  if (::fstatat(dirFd, name.c_str(), st, noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return std::unexpected(pathError("open", path, errno));
  }
  if (Error err = notRegular(path, st->st_mode)) return std::unexpected(err);
  const int fd = ::openat(dirFd, name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(notRegular(path, S_IFLNK));
    return std::unexpected(pathError("open", path, errno));
  }
  FdGuard guard(fd);
  // What was opened must be what was looked at: it may have been swapped.
  if (::fstat(fd, st) != 0) return std::unexpected(pathError("stat", path, errno));
  if (Error err = notRegular(path, st->st_mode)) return std::unexpected(err);
  if (static_cast<uint64_t>(st->st_size) > maxBytes) {
    return std::unexpected(Error::New(fmt::format("{}: is larger than {} bytes", path, maxBytes)));
  }
  return guard.release();
}

// The name of the n-th candidate temporary file for `name`.
std::string tempName(std::string_view name, int attempt) {
  return fmt::format(".{}.tmp.{}.{}", name, ::getpid(), attempt);
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) { return joinNonEmpty({a, b}); }

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinNonEmpty({a, b, c});
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

const Error ErrFileNotFound = Error::New("file does not exist");

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, errnoText(err));
  if (err == ENOENT) return Error::WithCause(std::move(text), ErrFileNotFound);
  return Error::New(std::move(text));
}

std::expected<std::string, Error> readWholeFile(const std::string& path, size_t maxBytes) {
  struct stat st;
  auto fd = openRegular(AT_FDCWD, path, path, maxBytes, false, &st);
  if (!fd) return std::unexpected(fd.error());
  FdGuard guard(*fd);
  return readBounded(*fd, path, maxBytes);
}

const Error ErrUntrusted = Error::New("not trusted: another user could change it");

namespace {

Error untrusted(std::string text) { return Error::WithCause(std::move(text), ErrUntrusted); }

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why a user other than root or the tool's own could change the directory or
// file that `st` describes at `path`, or no error. With `passSticky`, a
// sticky directory of a trusted owner that others may write passes: it is
// passed through on the way to a component that must pass itself.
Error trustProblem(const std::string& path, const struct stat& st, bool passSticky) {
  if (!trustedOwner(st.st_uid)) {
    return untrusted(
        fmt::format("{}: owned by uid {}, not by root or the tool's user", path, st.st_uid));
  }
  if ((st.st_mode & 022) != 0 && !(passSticky && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
    return untrusted(fmt::format("{}: writable by {} (mode {:04o})", path,
                                 (st.st_mode & 002) != 0 ? "others" : "its group",
                                 st.st_mode & 07777));
  }
  return Error();
}

// Opens (and with `create` makes) the directory `name` of the held
// directory `parentFd` without following a link, and checks it by the trust
// rule (`last`: it ends the walk, so the sticky exception does not apply).
// `path` names it in messages; `openOp` names the step in the error of a
// failed open.
std::expected<int, Error> openChildDir(int parentFd, const std::string& name,
                                       const std::string& path, bool create, bool last,
                                       std::string_view openOp, bool* missing = nullptr) {
  bool made = false;
  if (create) {
    if (::mkdirat(parentFd, name.c_str(), 0755) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return std::unexpected(pathError("mkdir", path, errno));
    }
  }
  const int fd = ::openat(parentFd, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(untrusted(fmt::format("{}: is a symbolic link", path)));
    }
    if (err == ENOENT && missing != nullptr) *missing = true;
    return std::unexpected(pathError(openOp, path, err));
  }
  FdGuard guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(pathError("stat", path, errno));
  if (Error err = trustProblem(path, st, !last)) return std::unexpected(err);
  if (made && ::fchmod(fd, 0755) != 0) return std::unexpected(pathError("chmod", path, errno));
  return guard.release();
}

}  // namespace

std::expected<std::optional<Dir>, Error> Dir::walk(const std::string& given, bool create,
                                                   bool check) {
  // An empty path names no directory: creating it fails as mkdir("") does.
  if (given.empty()) return std::unexpected(pathError(create ? "mkdir" : "open", given, ENOENT));
  std::string path = given;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(pathError("getcwd", ".", errno));
    path = joinPath(cwd, path);
  }
  const std::string clean = cleanPath(path);
  std::vector<std::string> elems;
  for (size_t pos = 1; pos < clean.size();) {
    size_t end = clean.find('/', pos);
    if (end == std::string::npos) end = clean.size();
    elems.push_back(clean.substr(pos, end - pos));
    pos = end + 1;
  }
  FdGuard current(::open("/", kDirFlags));
  if (current.get() < 0) return std::unexpected(pathError("open", "/", errno));
  struct stat st;
  if (::fstat(current.get(), &st) != 0) return std::unexpected(pathError("stat", "/", errno));
  if (Error err = trustProblem("/", st, !elems.empty())) return std::unexpected(err);
  std::string prefix;
  for (size_t i = 0; i < elems.size(); ++i) {
    prefix += "/" + elems[i];
    bool missing = false;
    auto fd = openChildDir(current.get(), elems[i], prefix, create, i + 1 == elems.size(),
                           create ? "mkdir" : "open", &missing);
    if (!fd) {
      if (check && missing) return std::optional<Dir>();
      return std::unexpected(fd.error());
    }
    current.reset(*fd);
  }
  return std::optional<Dir>(Dir(current.release(), given));
}

Error makeDirs(const std::string& dir) {
  auto d = Dir::open(dir, true);
  return d ? Error() : d.error();
}

Error checkDirPath(const std::string& path) {
  auto d = Dir::walk(path, false, true);
  return d ? Error() : d.error();
}

std::expected<Dir, Error> Dir::open(const std::string& path, bool create) {
  auto d = walk(path, create, false);
  if (!d) return std::unexpected(d.error());
  return std::move(**d);
}

Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Dir, Error> Dir::sub(std::string_view name, bool create) const {
  const std::string path = pathOf(name);
  // One component only: never this directory again, never one outside it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(Error::New(fmt::format("{}: not a name of a directory entry",
                                                  path.empty() ? std::string(name) : path)));
  }
  auto fd = openChildDir(fd_, std::string(name), path, create, true, "open");
  if (!fd) return std::unexpected(fd.error());
  return Dir(*fd, path);
}

namespace {

constexpr int kMaxTreeDepth = 16;
constexpr size_t kMaxTreeEntries = 100000;

Error checkTreeAt(int dirFd, const std::string& path, int depth, size_t& seen) {
  const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return pathError("open", path, errno);
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return pathError("open", path, errno);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(entries, ::closedir);
  ::rewinddir(entries);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(entries)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kMaxTreeEntries) {
      return untrusted(fmt::format("{}: more than {} entries", path, kMaxTreeEntries));
    }
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    const std::string child = joinPath(path, name);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return pathError("stat", child, errno);
    }
    if (S_ISLNK(st.st_mode)) return untrusted(fmt::format("{}: is a symbolic link", child));
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxTreeDepth) {
        return untrusted(fmt::format("{}: more than {} levels deep", child, kMaxTreeDepth));
      }
      auto sub = openChildDir(dirFd, name, child, false, true, "open");
      if (!sub) return sub.error();
      FdGuard guard(*sub);
      if (Error err = checkTreeAt(*sub, child, depth + 1, seen)) return err;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return untrusted(fmt::format("{}: is not a regular file", child));
    if (Error err = trustProblem(child, st, false)) return err;
    if (st.st_nlink != 1) {
      return untrusted(fmt::format("{}: has {} links", child, static_cast<uint64_t>(st.st_nlink)));
    }
  }
  return Error();
}

}  // namespace

bool isTrustedExecutable(const Dir& dir, std::string_view name) {
  struct stat st;
  return !name.empty() &&
         ::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
         !trustProblem(dir.pathOf(name), st, false);
}

Error checkTree(const Dir& dir) {
  size_t seen = 0;
  return checkTreeAt(dir.fd(), dir.path(), 0, seen);
}

std::expected<FileContents, Error> readRegularFile(const Dir& dir, std::string_view name,
                                                   size_t maxBytes, FileOwner owner) {
  const std::string path = dir.pathOf(name);
  struct stat st;
  auto fd = openRegular(dir.fd(), std::string(name), path, maxBytes, true, &st);
  if (!fd) return std::unexpected(fd.error());
  FdGuard guard(*fd);
  if (owner == FileOwner::kTool) {
    // Checked on what was opened: the file read is the file looked at.
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(untrusted(
          fmt::format("{}: owned by uid {}, not by the tool's user", path, st.st_uid)));
    }
    if (st.st_nlink != 1) {
      return std::unexpected(untrusted(
          fmt::format("{}: has {} links", path, static_cast<uint64_t>(st.st_nlink))));
    }
  }
  auto data = readBounded(*fd, path, maxBytes);
  if (!data) return std::unexpected(data.error());
  return FileContents{std::move(*data), st.st_mtim};
}

std::expected<StagedFile, Error> StagedFile::stage(const Dir& dir, std::string_view name,
                                                   std::string_view data, FileKind kind) {
  const std::string target(name);
  const std::string path = dir.pathOf(name);
  struct stat st;
  bool exists = false;
  if (::fstatat(dir.fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Nothing is written through a link, nor over a FIFO, device or directory.
    if (Error err = notRegular(path, st.st_mode)) return std::unexpected(err);
    exists = true;
  } else if (errno != ENOENT) {
    return std::unexpected(pathError("open", path, errno));
  }

  // A fresh name in the same directory, so that the rename stays on one file
  // system; never a link, never a file that was there before.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = tempName(name, attempt);
    fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(pathError("open", path, errno));
  }
  if (fd < 0) return std::unexpected(pathError("open", path, EEXIST));
  FdGuard guard(fd);
  UnlinkGuard remove(dir.fd(), tmp);

  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  mode_t mode = 0600;
  // A hard link shares its owner, group and mode with another file: the new
  // file takes none of them.
  if (exists && st.st_nlink != 1) exists = false;
  if (kind == FileKind::kPrivateKey && exists && st.st_uid == ::geteuid()) {
    // A key this process's user owned and kept from others keeps the group
    // that may read it (a service's group); no one but the owner may write
    // it. A key open to others, or owned by anyone else, passes nothing on.
    if ((st.st_mode & 0007) == 0) mode |= st.st_mode & 0040;
    if ((mode & 0040) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) mode = 0600;
  }
  if (kind == FileKind::kCertificate) {
    mode = 0644;
    if (exists) {
      // Keep who may read it, but never let the group or others write it.
      mode = st.st_mode & 0755;
      // Only the owner's own group may be set when the process is not
      // privileged; when neither may be set the file gets the process's own.
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
      }
    }
  }
  if (::fchmod(fd, mode) != 0) return std::unexpected(pathError("chmod", path, errno));
  if (::fsync(fd) != 0) return std::unexpected(pathError("sync", path, errno));
  if (::close(guard.release()) != 0) return std::unexpected(pathError("close", path, errno));
  const int dirFd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (dirFd < 0) return std::unexpected(pathError("open", dir.path(), errno));
  remove.dismiss();
  return StagedFile(dirFd, path, target, std::move(tmp));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dirFd_(std::exchange(other.dirFd_, -1)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      tmp_(std::exchange(other.tmp_, std::string())) {}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlinkat(dirFd_, tmp_.c_str(), 0);
  if (dirFd_ >= 0) ::close(dirFd_);
}

Error StagedFile::commit() {
  // A link or other file put in the target's place since staging is refused.
  struct stat st;
  if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (Error err = notRegular(path_, st.st_mode)) return err;
  }
  if (::renameat(dirFd_, tmp_.c_str(), dirFd_, name_.c_str()) != 0) {
    return pathError("rename", path_, errno);
  }
  tmp_.clear();
  // Make the rename itself durable; the new contents are already on disk.
  (void)::fsync(dirFd_);
  return Error();
}

std::vector<std::string> entryNames(const Dir& dir) {
  std::vector<std::string> names;
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return names;
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return names;
  }
  // A duplicate shares the offset: start at the beginning whatever was read.
  ::rewinddir(entries);
  while (const dirent* e = ::readdir(entries)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(entries);
  return names;
}

void removeStrayTempFiles(const Dir& dir) {
  std::vector<std::string> stray;
  for (const std::string& name : entryNames(dir)) {
    for (std::string_view target : {kCertFileName, kKeyFileName}) {
      const std::string prefix = fmt::format(".{}.tmp.", target);
      if (!name.starts_with(prefix)) continue;
      // ".<target>.tmp.<pid>.<n>": kept while process <pid> still runs.
      const std::string_view rest = std::string_view(name).substr(prefix.size());
      pid_t pid = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
      const bool running = ec == std::errc() && *end == '.' && pid > 0 &&
                           (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH);
      if (!running) stray.push_back(name);
    }
  }
  for (const std::string& name : stray) {
    struct stat st;
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir.fd(), name.c_str(), 0);
    }
  }
}

const Error ErrCertFilesNotWritten = Error::New("certificate files not written");

DomainFiles domainFiles(const std::string& backupDir, const std::string& domain) {
  return DomainFiles{joinPath(backupDir, domain), joinPath(backupDir, domain, kCertFileName),
                     joinPath(backupDir, domain, kKeyFileName)};
}

bool storePair(const Dir& backup, const std::string& domain, std::string_view cert,
               std::string_view key) {
  auto dir = backup.sub(domain, true);
  if (!dir) {
    logf("[WARN] {}: {}", domain, dir.error());
    return false;
  }
  auto certFile = StagedFile::stage(*dir, kCertFileName, cert, FileKind::kCertificate);
  auto keyFile = StagedFile::stage(*dir, kKeyFileName, key, FileKind::kPrivateKey);
  if (!certFile) logf("[WARN] {}: {}", domain, certFile.error());
  if (!keyFile) logf("[WARN] {}: {}", domain, keyFile.error());
  if (!certFile || !keyFile) return false;
  for (StagedFile* staged : {&*certFile, &*keyFile}) {
    if (Error err = staged->commit()) {
      logf("[WARN] {}: {}", domain, err);
      return false;
    }
  }
  return true;
}

}  // namespace orvane
