// File handling of the cert command: lexical path joining, whole-file reads,
// and replacing a certificate or key file so that it is never seen torn.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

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

// Reads the whole file.
std::expected<std::string, tembra::errors::Error> readWholeFile(const std::string& path);

// Creates `dir` and its missing parents with mode 0755 less the umask. An
// empty `dir` fails ("mkdir : No such file or directory"); it does not stand
// for the working directory.
tembra::errors::Error makeDirs(const std::string& dir);

// How a replaced file gets its mode.
enum class FileMode {
  // The existing file's permission bits when it exists (as an in-place
  // overwrite would keep them), else the given mode less the umask.
  kKeepOrCreate,
  // Exactly the given mode, whatever the existing file or the umask had.
  kExact,
};

// New contents for a file, written in full to a temporary file in the same
// directory and flushed to disk, not yet in place. commit() renames it over
// the target, so that a reader or a crash sees either the old or the whole new
// file. Destroying an uncommitted StagedFile removes the temporary file and
// leaves the target unchanged. Staging the files of a set before committing
// any of them keeps the set consistent when one of them cannot be written.
class StagedFile {
 public:
  // Stages `data` for `path`. The owner and group of an existing file are kept
  // where the process may set them. A symbolic link at `path` is followed and
  // its target replaced. Errors name the step and `path`.
  static std::expected<StagedFile, tembra::errors::Error> stage(const std::string& path,
                                                                std::string_view data, mode_t mode,
                                                                FileMode how);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Puts the new contents in place. REQUIRES: not yet committed.
  tembra::errors::Error commit();

 private:
  StagedFile(std::string path, std::string target, std::string tmp)
      : path_(std::move(path)), target_(std::move(target)), tmp_(std::move(tmp)) {}

  std::string path_;    // as the caller named it, for error texts
  std::string target_;  // the file that is replaced (links resolved)
  std::string tmp_;     // the temporary file; empty once committed or moved from
};

// Stages and commits at once.
tembra::errors::Error replaceFile(const std::string& path, std::string_view data, mode_t mode,
                                  FileMode how);

// Reads the whole of `src` and stages it for `dst` (commit() puts it in
// place). Returns the read error or the write error.
std::expected<StagedFile, tembra::errors::Error> copyFile(const std::string& src,
                                                          const std::string& dst, mode_t mode,
                                                          FileMode how);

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

// Puts a domain's staged certificate and key in place, the certificate
// first; when either could not be staged neither is replaced, so the stored
// pair stays consistent. Each failure is written as "[WARN] <domain>:
// <error>". True when both files are in place.
bool commitPair(const std::string& domain, std::expected<StagedFile, tembra::errors::Error> cert,
                std::expected<StagedFile, tembra::errors::Error> key);

}  // namespace orvane
