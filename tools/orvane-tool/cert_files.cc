// File handling of the cert command: lexical paths, reads, atomic replacement.
#include "tools/orvane-tool/cert_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// Directory part of a cleaned path ("." when it has none).
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

 private:
  int fd_;
};

// Removes a temporary file on scope exit unless dismissed.
class UnlinkGuard {
 public:
  explicit UnlinkGuard(std::string path) : path_(std::move(path)) {}
  UnlinkGuard(const UnlinkGuard&) = delete;
  UnlinkGuard& operator=(const UnlinkGuard&) = delete;
  ~UnlinkGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void dismiss() { path_.clear(); }

 private:
  std::string path_;
};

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

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

std::expected<std::string, Error> readWholeFile(const std::string& path) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(pathError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error makeDirs(const std::string& dir) {
  // An empty path names no directory: creating it fails as mkdir("") does.
  if (dir.empty()) return pathError("mkdir", dir, ENOENT);
  const std::string clean = cleanPath(dir);
  size_t pos = clean.front() == '/' ? 1 : 0;
  for (;;) {
    size_t end = clean.find('/', pos);
    const std::string prefix = clean.substr(0, end);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return pathError("mkdir", prefix, ENOTDIR);
    } else if (::mkdir(prefix.c_str(), 0755) != 0) {
      const int err = errno;
      if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return pathError("mkdir", prefix, err);
      }
    }
    if (end == std::string::npos) return Error();
    pos = end + 1;
  }
}

std::expected<StagedFile, Error> StagedFile::stage(const std::string& path, std::string_view data,
                                                   mode_t mode, FileMode how) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  const std::string dir = dirOf(target);
  const std::string base = baseOf(target);

  // A fresh name in the same directory, so that the rename stays on one file system.
  std::string tmp;
  int fd = -1;
  const mode_t createMode = (how == FileMode::kKeepOrCreate && !exists) ? mode : 0600;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.tmp.{}.{}", dir, base, ::getpid(), attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(pathError("open", path, errno));
  }
  if (fd < 0) return std::unexpected(pathError("open", path, EEXIST));
  FdGuard guard(fd);
  UnlinkGuard remove(tmp);

  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (exists) {
    // Keep who may read the file; only the owner's own group may be set when
    // the process is not privileged.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Neither may be set: the file gets the process's own owner and group.
    }
  }
  if (how == FileMode::kExact || exists) {
    const mode_t finalMode = how == FileMode::kExact ? mode : (st.st_mode & 07777);
    if (::fchmod(fd, finalMode) != 0) return std::unexpected(pathError("chmod", path, errno));
  }
  if (::fsync(fd) != 0) return std::unexpected(pathError("sync", path, errno));
  if (::close(guard.release()) != 0) return std::unexpected(pathError("close", path, errno));
  remove.dismiss();
  return StagedFile(path, std::move(target), std::move(tmp));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      tmp_(std::exchange(other.tmp_, std::string())) {}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Error StagedFile::commit() {
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return pathError("rename", path_, errno);
  tmp_.clear();
  // Make the rename itself durable; the new contents are already on disk.
  FdGuard dirFd(::open(dirOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) (void)::fsync(dirFd.get());
  return Error();
}

Error replaceFile(const std::string& path, std::string_view data, mode_t mode, FileMode how) {
  auto staged = StagedFile::stage(path, data, mode, how);
  if (!staged) return staged.error();
  return staged->commit();
}

std::expected<StagedFile, Error> copyFile(const std::string& src, const std::string& dst,
                                          mode_t mode, FileMode how) {
  auto data = readWholeFile(src);
  if (!data) return std::unexpected(data.error());
  return StagedFile::stage(dst, *data, mode, how);
}

const Error ErrCertFilesNotWritten = Error::New("certificate files not written");

DomainFiles domainFiles(const std::string& backupDir, const std::string& domain) {
  return DomainFiles{joinPath(backupDir, domain), joinPath(backupDir, domain, "fullchain.pem"),
                     joinPath(backupDir, domain, "privkey.pem")};
}

bool commitPair(const std::string& domain, std::expected<StagedFile, Error> cert,
                std::expected<StagedFile, Error> key) {
  if (!cert) logf("[WARN] {}: {}", domain, cert.error());
  if (!key) logf("[WARN] {}: {}", domain, key.error());
  if (!cert || !key) return false;
  for (StagedFile* staged : {&*cert, &*key}) {
    if (Error err = staged->commit()) {
      logf("[WARN] {}: {}", domain, err);
      return false;
    }
  }
  return true;
}

}  // namespace orvane
