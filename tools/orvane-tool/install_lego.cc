// The install-lego command.
#include "tools/orvane-tool/install_lego.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/flags.h"
#include "tools/orvane-tool/process.h"

namespace orvane {

using tembra::errors::Error;

namespace {

constexpr std::string_view kInstallDir = "/usr/local/bin";

// Bounds of the external programs. curl keeps to its own limits (passed as
// options); the tool ends any program that runs past its bound.
constexpr std::chrono::seconds kCurlConnectTimeout{30};
constexpr std::chrono::seconds kCurlQueryMaxTime{60};
constexpr std::chrono::seconds kCurlDownloadMaxTime{600};
constexpr std::chrono::seconds kQuickCommandTimeout{30};
constexpr std::chrono::seconds kTarTimeout{120};
// sudo may ask for a password on the terminal.
constexpr std::chrono::seconds kSudoTimeout{300};

// Bounds of what the programs may hand over: the release answer and the
// checksum list are small; the archive and the client unpacked from it are
// some tens of MiB today.
constexpr uint64_t kMaxAnswerBytes = 1 << 20;
constexpr uint64_t kMaxArchiveBytes = 256ull << 20;
constexpr uint64_t kMaxBinaryBytes = 512ull << 20;

// The unprivileged user and group ("nobody", "nogroup") that downloads and
// unpacks when the tool runs as root; fixed numbers, so that no user
// database is read.
constexpr RunAs kUnprivileged{65534, 65534};

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string lowerHex(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the file behind `fd` from its start to its end in blocks, handing each
// to `consume(data, size)`, which returns false to stop. Positioned reads, so
// the descriptor's offset is left alone. Returns 0 at the end, the errno of a
// failed read, or -1 when `consume` stopped.
template <typename Consume>
int readBlocks(int fd, Consume&& consume) {
  char buf[1 << 16];
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (!consume(buf, static_cast<size_t>(n))) return -1;
    offset += n;
  }
}

}  // namespace

std::string extractLegoVersion(std::string_view body) {
  constexpr std::string_view kMarker = "\"tag_name\": \"";
  size_t start = body.find(kMarker);
  if (start == std::string_view::npos) return "";
  start += kMarker.size();
  size_t end = body.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(body.substr(start, end - start));
}

bool isSafeReleaseTag(std::string_view tag) {
  if (tag.empty() || tag == "." || tag.find("..") != std::string_view::npos) return false;
  for (char c : tag) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
              c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string legoArchitecture(std::string_view unameOutput) {
  std::string arch(trimSpace(unameOutput));
  arch = replaceAll(std::move(arch), "x86_64", "amd64");
  return replaceAll(std::move(arch), "aarch64", "arm64");
}

std::string legoChecksumsName(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return fmt::format("lego_{}_checksums.txt", version);
}

std::optional<std::string> findChecksum(std::string_view checksums, std::string_view fileName) {
  while (!checksums.empty()) {
    size_t nl = checksums.find('\n');
    std::string_view line = trimSpace(checksums.substr(0, nl));
    checksums = nl == std::string_view::npos ? std::string_view() : checksums.substr(nl + 1);
    size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string_view digest = line.substr(0, gap);
    std::string_view name = trimSpace(line.substr(gap));
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name == fileName) return lowerHex(digest);
  }
  return std::nullopt;
}

std::expected<std::string, Error> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  auto digest = sha256Descriptor(fd, path);
  ::close(fd);
  return digest;
}

std::expected<std::string, Error> sha256Descriptor(int fd, std::string_view name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(Error::New("sha256: digest setup failed"));
  }
  const int failed = readBlocks(fd, [&](const char* data, size_t size) {
    return EVP_DigestUpdate(ctx.get(), data, size) == 1;
  });
  if (failed == -1) return std::unexpected(Error::New("sha256: digest update failed"));
  if (failed != 0) return std::unexpected(pathError("read", name, failed));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return std::unexpected(Error::New("sha256: digest final failed"));
  }
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {

// The transfer program's options, before those of each transfer: no user
// configuration file (-q must come first), HTTPS only, also after redirects,
// bounded connection and transfer times and a bounded size.
std::vector<std::string> curlArgs(std::chrono::seconds maxTime, uint64_t maxBytes,
                                  std::string_view url) {
  return {"-q",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--connect-timeout",
          fmt::format("{}", kCurlConnectTimeout.count()),
          "--max-time",
          fmt::format("{}", maxTime.count()),
          "--max-filesize",
          fmt::format("{}", maxBytes),
          "-fsSL",
          std::string(url)};
}

// A curl run is bounded by its own --max-time; the tool's bound is a margin
// later, for a program that does not keep to it.
std::chrono::milliseconds curlBound(std::chrono::seconds maxTime) {
  return maxTime + std::chrono::seconds(30);
}

bool runsAsRoot() { return ::geteuid() == 0; }

// How a program that handles downloaded bytes runs: as the unprivileged
// user in the private directory when the tool runs as root, else as the
// tool in its own working directory.
void unprivileged(Command& cmd, int privateDir) {
  if (!runsAsRoot()) return;
  cmd.runAs = kUnprivileged;
  cmd.workDir = privateDir;
}

// A directory only this process's user can enter, made with mkdtemp under the
// system's temporary directory ($TMPDIR, else /tmp), and the files made in it. The directory is
// used through its descriptor only; files are created in it with O_EXCL and
// O_NOFOLLOW and used through their descriptors, so nothing in it is looked
// up by name again. Removed with its files on destruction.
class PrivateDir {
 public:
  PrivateDir() = default;
  ~PrivateDir() {
    for (const auto& [name, fd] : files_) {
      ::close(fd);
      if (dirFd_ >= 0) ::unlinkat(dirFd_, name.c_str(), 0);
    }
    if (dirFd_ >= 0) ::close(dirFd_);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // Makes the directory. It must then be a directory of this user with mode
  // 0700: anything else means the name was taken over between the two calls.
  [[nodiscard]] Error create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";  // TMPDIR names no directory
    std::string pattern = (base / "orvane-install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return pathError("mkdtemp", pattern, errno);
    path_ = pattern;
    dirFd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ < 0) return pathError("open", path_, errno);
    struct stat st {};
    if (::fstat(dirFd_, &st) != 0) return pathError("stat", path_, errno);
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
      return Error::New(fmt::format("{}: not a private directory", path_));
    }
    // As root, the programs that download and unpack run as the
    // unprivileged user, in this directory, which becomes theirs; the files
    // the tool reads stay root's and are used through their descriptors.
    if (runsAsRoot() && ::fchown(dirFd_, kUnprivileged.uid, kUnprivileged.gid) != 0) {
      return pathError("chown", path_, errno);
    }
    return Error();
  }

  // The directory, for a program's working directory.
  int fd() const { return dirFd_; }

  // A new, empty file `name` (read and write, mode 0600) and its descriptor,
  // which stays open until the directory is removed.
  [[nodiscard]] std::expected<int, Error> newFile(const std::string& name) {
    int fd = ::openat(dirFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd < 0) return std::unexpected(pathError("open", joinPath(path_, name), errno));
    files_.emplace_back(name, fd);
    return fd;
  }

 private:
  std::string path_;
  int dirFd_ = -1;
  std::vector<std::pair<std::string, int>> files_;
};

// `n` random letters and digits, for temporary names.
std::string randomSuffix(size_t n) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[rd() % kChars.size()];
  return out;
}

// Writes the whole content of `from` (from offset 0) to `to`.
bool copyDescriptor(int from, int to) {
  return readBlocks(from, [to](const char* data, size_t size) {
           for (size_t done = 0; done < size;) {
             ssize_t w = ::write(to, data + done, size - done);
             if (w < 0 && errno == EINTR) continue;
             if (w < 0) return false;
             done += static_cast<size_t>(w);
           }
           return true;
         }) == 0;
}

// Leaves a copy of the verified archive under `name` in the working
// directory, which others may be able to write: the copy is written to a new
// temporary name (O_CREAT|O_EXCL|O_NOFOLLOW) and renamed over `name`, so that
// a link or file placed there is replaced, never written through or read.
// Best effort: a failure leaves no copy and is not reported.
void keepArchiveCopy(int archiveFd, const std::string& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = "." + name + "." + randomSuffix(8);
    int fd = ::openat(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return;
    bool ok = copyDescriptor(archiveFd, fd) && ::fchmod(fd, 0644) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::renameat(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str()) != 0) {
      ::unlinkat(AT_FDCWD, temp.c_str(), 0);
    }
    return;
  }
}

bool rewind(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

// Everything of the command but its last line. Returns the version, or the
// fatal line to end with; the private directory is gone by then either way.
std::expected<std::string, std::string> installLego() {
  auto uname = runProgram({.program = "uname",
                           .args = {"-m"},
                           .stdoutMode = Output::kCapture,
                           .timeout = kQuickCommandTimeout});
  if (!uname) return std::unexpected(fmt::format("Failed to detect architecture: {}", uname.error()));
  std::string arch = legoArchitecture(*uname);
  // The architecture becomes part of a file name and a URL path.
  if (!isSafeReleaseTag(arch)) {
    return std::unexpected(
        fmt::format("Failed to detect architecture: unusable machine name {}", quote(arch)));
  }

  // The private directory comes first: as root, every transfer runs as the
  // unprivileged user inside it.
  PrivateDir dir;
  if (Error err = dir.create()) {
    return std::unexpected(fmt::format("Failed to fetch latest lego version: {}", err));
  }

  std::string apiURL = fmt::format("{}/repos/go-acme/lego/releases/latest", releaseAPIBase);
  Command query{.program = "curl",
                .args = curlArgs(kCurlQueryMaxTime, kMaxAnswerBytes, apiURL),
                .stdoutMode = Output::kCapture,
                .timeout = curlBound(kCurlQueryMaxTime),
                .maxOutput = kMaxAnswerBytes};
  unprivileged(query, dir.fd());
  auto body = runProgram(query);
  if (!body) return std::unexpected(fmt::format("Failed to fetch latest lego version: {}", body.error()));

  std::string version = extractLegoVersion(*body);
  // The tag names a file and a URL path segment: anything else than a plain
  // tag is treated as an answer without one.
  if (!isSafeReleaseTag(version)) return std::unexpected("Could not parse latest lego version");

  std::string archive = fmt::format("lego_{}_linux_{}.tar.gz", version, arch);
  std::string folder =
      fmt::format("{}/go-acme/lego/releases/download/{}", releaseDownloadBase, version);
  logf("Downloading lego {} for {}...", version, arch);

  // The archive goes straight into a file of the private directory through
  // the descriptor the transfer program writes to; that very file is
  // verified and unpacked.
  auto archiveFd = dir.newFile(archive);
  if (!archiveFd) {
    return std::unexpected(fmt::format("Failed to download lego: {}", archiveFd.error()));
  }
  Command fetch{.program = "curl",
                .args = curlArgs(kCurlDownloadMaxTime, kMaxArchiveBytes, folder + "/" + archive),
                .stdoutMode = Output::kFile,
                .stdoutFile = *archiveFd,
                .timeout = curlBound(kCurlDownloadMaxTime),
                .maxFileSize = kMaxArchiveBytes};
  unprivileged(fetch, dir.fd());
  if (auto done = runProgram(fetch); !done) {
    return std::unexpected(fmt::format("Failed to download lego: {}", done.error()));
  }

  // Downloaded code is not run unchecked: the archive must match the digest
  // that the release publishes beside it.
  std::string sumsName = legoChecksumsName(version);
  Command sumsQuery{.program = "curl",
                    .args = curlArgs(kCurlQueryMaxTime, kMaxAnswerBytes, folder + "/" + sumsName),
                    .stdoutMode = Output::kCapture,
                    .timeout = curlBound(kCurlQueryMaxTime),
                    .maxOutput = kMaxAnswerBytes};
  unprivileged(sumsQuery, dir.fd());
  auto sums = runProgram(sumsQuery);
  if (!sums) return std::unexpected(fmt::format("Failed to fetch lego checksums: {}", sums.error()));
  std::optional<std::string> want = findChecksum(*sums, archive);
  if (!want) return std::unexpected(fmt::format("No checksum for {} in {}", archive, sumsName));
  auto got = sha256Descriptor(*archiveFd, archive);
  if (!got) return std::unexpected(fmt::format("Failed to verify lego: {}", got.error()));
  if (*got != *want) {
    return std::unexpected(
        fmt::format("Checksum mismatch for {}: expected {}, got {}", archive, *want, *got));
  }

  logLine("Installing to /usr/local/bin/...");
  // From here on a failure keeps a copy of the verified archive in the
  // working directory, for a later attempt by hand.
  auto failed = [&](const auto& why) {
    keepArchiveCopy(*archiveFd, archive);
    return std::unexpected(fmt::format("Failed to extract lego: {}", why));
  };

  // The member `lego` is unpacked without privileges, as bytes only: its
  // owner and mode in the archive play no part.
  auto binaryFd = dir.newFile("lego");
  if (!binaryFd) return failed(binaryFd.error());
  if (!rewind(*archiveFd)) return failed(pathError("seek", archive, errno));
  Command unpack{.program = "tar",
                 .args = {"-xzOf", "-", "lego"},
                 .stdoutMode = Output::kFile,
                 .stdoutFile = *binaryFd,
                 .stdinFile = *archiveFd,
                 .timeout = kTarTimeout,
                 .maxFileSize = kMaxBinaryBytes};
  unprivileged(unpack, dir.fd());
  if (auto done = runProgram(unpack); !done) return failed(fmt::format("tar: {}", done.error()));
  struct stat st {};
  if (::fstat(*binaryFd, &st) != 0) return failed(pathError("stat", "lego", errno));
  // A link, a directory or an empty file as the member unpacks to nothing.
  if (st.st_size == 0) return failed("the member lego is empty or not a regular file");

  // Installed as root with mode 0755 under a new temporary name beside the
  // target, then renamed over it: the target is never seen torn, and a
  // running client keeps its own file.
  std::string target = fmt::format("{}/lego", kInstallDir);
  std::string temp = fmt::format("{}/.lego.{}", kInstallDir, randomSuffix(6));
  auto removeTemp = [&] {
    (void)runProgram(
        {.program = "sudo", .args = {"rm", "-f", "--", temp}, .timeout = kQuickCommandTimeout});
  };
  if (!rewind(*binaryFd)) return failed(pathError("seek", "lego", errno));
  if (auto done = runProgram({.program = "sudo",
                              .args = {"install", "-m", "0755", "-o", "root", "-g", "root", "-T",
                                       "/dev/stdin", temp},
                              .stdinFile = *binaryFd,
                              .timeout = kSudoTimeout});
      !done) {
    removeTemp();
    return failed(fmt::format("sudo install: {}", done.error()));
  }
  // Its bytes are on disk before the name points at them.
  if (auto done = runProgram(
          {.program = "sudo", .args = {"sync", "--", temp}, .timeout = kSudoTimeout});
      !done) {
    removeTemp();
    return failed(fmt::format("sudo sync: {}", done.error()));
  }
  if (auto done = runProgram({.program = "sudo",
                              .args = {"mv", "-f", "-T", temp, target},
                              .timeout = kSudoTimeout});
      !done) {
    removeTemp();
    return failed(fmt::format("sudo mv: {}", done.error()));
  }
  return version;
}

}  // namespace

void runInstallLego() {
  auto version = installLego();
  if (!version) fatalLine(version.error());
  logf("[OK] lego {} installed at /usr/local/bin/lego", *version);
}

}  // namespace orvane
