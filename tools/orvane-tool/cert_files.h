// File handling of the cert command: lexical path joining, directories held
// open so that nothing under them is reached through a symbolic link, bounded
// reads of regular files, and replacing a certificate or key file so that it
// is never seen torn.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/errors/errors.h"

namespace orvane {

// Lexically cleaned path: repeated separators collapse, "." elements drop,
// ".." removes the element before it, no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; an empty
// element adds nothing (joinPath("/b", "", "fullchain.pem") is
// "/b/fullchain.pem").
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// The system's text for an errno value with a lower-case first letter, as
// every error message of the tool (and of the engine) shows it: "no such file
// or directory".
std::string errnoText(int err);

// An error for a failed system call on `path`, in the form "open /x: <reason>"
// with the reason as errnoText gives it.
tembra::errors::Error pathError(std::string_view op, std::string_view path, int err);

// The cause of the errors of readRegularFile, Dir::open and Dir::sub for a
// file or directory that does not exist ("open <path>: no such file or
// directory").
extern const tembra::errors::Error ErrFileNotFound;

// The largest certificate or key file that is read: anything bigger is no
// certificate.
inline constexpr size_t kMaxPemFileSize = 1 << 20;

// Reads the whole file at `path` (links followed), refusing anything but a
// regular file (opened without blocking, so a FIFO cannot stall the read) and
// files over `maxBytes`.
std::expected<std::string, tembra::errors::Error> readWholeFile(const std::string& path,
                                                                size_t maxBytes = kMaxPemFileSize);

// The cause of the errors of Dir::open, Dir::sub, checkDirPath, checkTree and
// readRegularFile (with FileOwner::kTool) that refuse a directory or file
// another user could change: a user other than root or the tool's own
// (effective) user owns it or may write it, it is a symbolic link, or (for
// files) it is not a regular file with one link. The messages name the path
// and the reason ("/srv/shared: owned by uid 1000, not by root or the tool's
// user").
extern const tembra::errors::Error ErrUntrusted;

// Creates `dir` and its missing parents (see Dir::open with `create`).
tembra::errors::Error makeDirs(const std::string& dir);

// Checks the part of `path` that exists as Dir::open does, without creating
// anything: no error when the path does not exist (yet) and every directory
// that does, from "/" down, passes.
tembra::errors::Error checkDirPath(const std::string& path);

// A directory held open, with its path for messages. It is reached by a walk
// from "/" (a relative path is taken from the working directory) that opens
// one component at a time with O_NOFOLLOW|O_DIRECTORY relative to the one
// before, and everything below it is reached through the descriptor, never
// through the path again.
//
// The trust rule, the one OpenSSH applies to the paths of its key files:
// every directory on the way, the last included, must be owned by root or
// the tool's user and writable by no one else (no group or other write
// permission). A directory that fails only the second part is still passed
// on the way when it is sticky (like /tmp), owned by root or the tool's user,
// and not the last: its next component, which must pass the rule itself,
// cannot be removed or renamed by others. A symbolic link anywhere on the way
// is refused. Refusals carry ErrUntrusted.
class Dir {
 public:
  // Opens the directory at `path` by the walk above. With `create`, missing
  // components are made with mode 0755 whatever the umask (an empty `path`
  // fails as "mkdir : no such file or directory"); a component is checked
  // before anything is made inside it.
  static std::expected<Dir, tembra::errors::Error> open(const std::string& path,
                                                        bool create = false);

  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&&) = delete;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // The directory `name` inside this one; `name` is one non-empty path
  // component. With `create`, a missing one is made with mode 0755 whatever
  // the umask. A link in its place is refused ("<path>: is a symbolic link"),
  // as is anything that is not a directory or that fails the trust rule.
  std::expected<Dir, tembra::errors::Error> sub(std::string_view name, bool create) const;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path of `name` inside this directory, for messages.
  std::string pathOf(std::string_view name) const { return joinPath(path_, name); }

 private:
  friend tembra::errors::Error checkDirPath(const std::string& path);
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The walk of open and checkDirPath; with `check`, a missing component
  // ends it with no error and no directory.
  static std::expected<std::optional<Dir>, tembra::errors::Error> walk(const std::string& path,
                                                                       bool create, bool check);
  int fd_;
  std::string path_;
};

// True when `name` in `dir` is a regular file (not a link) that its owner
// may execute, owned by root or the tool's user and writable by no one else:
// a program no other user can change.
bool isTrustedExecutable(const Dir& dir, std::string_view name);

// Checks everything below `dir` (the ACME client's working directory before
// the client runs in it): every entry must be owned by root or the tool's
// user and writable by no one else; directories are checked the same way
// down to 16 levels, files must be regular with one link, and nothing else
// (a link, a FIFO, a device) may be there. More than 100000 entries or
// deeper levels are refused too. The first refusal is returned (ErrUntrusted).
tembra::errors::Error checkTree(const Dir& dir);

// The contents of a regular file and its modification time.
struct FileContents {
  std::string data;
  timespec mtime{};
};

// Whose files readRegularFile accepts.
enum class FileOwner {
  kAnyone,  // any owner, any number of links
  // Only a file of the tool's (effective) user with one link: what another
  // program of that user wrote, not a file planted or linked there by anyone
  // else (ErrUntrusted: "owned by uid N, not by the tool's user", "has N
  // links").
  kTool,
};

// Reads the regular file `name` of `dir`. Refused, with errors naming the
// path: a symbolic link ("is a symbolic link"), anything but a regular file
// ("is not a regular file", checked before it is opened, and opened without
// blocking), a file over `maxBytes` ("is larger than N bytes"), and with
// FileOwner::kTool a file of another user or with more than one link.
std::expected<FileContents, tembra::errors::Error> readRegularFile(
    const Dir& dir, std::string_view name, size_t maxBytes = kMaxPemFileSize,
    FileOwner owner = FileOwner::kAnyone);

// What a replaced file holds, which fixes its mode and owner.
enum class FileKind {
  // Public: mode 0644 when new; an existing file with one link keeps its
  // permission bits less any group or world write permission, and its owner
  // and group; a hard link passes nothing on.
  kCertificate,
  // Secret: mode 0600 and the process's own owner whatever the umask; an
  // existing key with one link that the process's own user owns and that
  // others may not read keeps its group and that group's read permission
  // (never write); any other existing key (a hard link to another file
  // among them) passes nothing on.
  kPrivateKey,
};

// New contents for a file, written in full to a temporary file in the same
// directory and flushed to disk, not yet in place. commit() renames it over
// the target, so that a reader or a crash sees either the old or the whole new
// file. Destroying an uncommitted StagedFile removes the temporary file and
// leaves the target unchanged. Staging the files of a set before committing
// any of them keeps the set consistent when one of them cannot be written.
class StagedFile {
 public:
  // Stages `data` for the file `name` of `dir`. A symbolic link or a file
  // that is not regular in its place is refused and left as it is. The
  // temporary file is created exclusively and never through a link. Errors
  // name the step and the path.
  static std::expected<StagedFile, tembra::errors::Error> stage(const Dir& dir,
                                                                std::string_view name,
                                                                std::string_view data,
                                                                FileKind kind);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Puts the new contents in place. REQUIRES: not yet committed.
  tembra::errors::Error commit();

 private:
  StagedFile(int dirFd, std::string path, std::string name, std::string tmp)
      : dirFd_(dirFd), path_(std::move(path)), name_(std::move(name)), tmp_(std::move(tmp)) {}

  int dirFd_;           // the directory, owned; -1 once moved from
  std::string path_;    // the target's path, for error texts
  std::string name_;    // the target's name in the directory
  std::string tmp_;     // the temporary file's name; empty once committed or moved from
};

// The names of the entries of `dir` ("." and ".." left out); what was read
// before an error.
std::vector<std::string> entryNames(const Dir& dir);

// Removes the temporary files that an interrupted run of the tool left in
// `dir` beside fullchain.pem and privkey.pem (those of processes that no
// longer run). Errors are ignored.
void removeStrayTempFiles(const Dir& dir);

// Some certificate or key file could not be written: returned after every
// domain was handled, each failure having been written as a "[WARN] " line.
extern const tembra::errors::Error ErrCertFilesNotWritten;

// The stored files of one domain: <backupDir>/<domain>/fullchain.pem and
// privkey.pem (paths cleaned, so an empty domain names files directly in
// backupDir).
struct DomainFiles {
  std::string dir;
  std::string cert;
  std::string key;
};
DomainFiles domainFiles(const std::string& backupDir, const std::string& domain);

inline constexpr std::string_view kCertFileName = "fullchain.pem";
inline constexpr std::string_view kKeyFileName = "privkey.pem";

// Replaces a domain's stored certificate and key: opens <backup>/<domain>
// through the held backup directory (created when missing; `domain` must
// not be empty), stages both files, then puts the certificate and
// then the key in place; when either cannot be staged neither is replaced,
// so the stored pair stays consistent. Each failure is written as
// "[WARN] <domain>: <error>". True when both files are in place.
bool storePair(const Dir& backup, const std::string& domain, std::string_view cert,
               std::string_view key);

}  // namespace orvane
