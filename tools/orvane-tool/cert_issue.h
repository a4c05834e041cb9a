// Issuing certificates through the external ACME client and copying its
// results into the backup directory.
#pragma once

#include <string>
#include <vector>

#include "tembra/errors/errors.h"

namespace orvane {

// The client's argument vector (after the program name): --email EMAIL --http
// --http.port :80 --path LEGODIR --accept-tos, "--domains D" per domain in
// order, then run.
std::vector<std::string> legoArgs(const std::vector<std::string>& domains, const std::string& email,
                                  const std::string& legoDir);

// Runs the client at `legoPath` once for the whole list (HTTP challenge on
// port 80, its output on the tool's own standard output and error), then for
// each domain in order creates <backupDir>/<domain> and copies the client's
// <legoDir>/certificates/<domain>.crt and .key to fullchain.pem (0644 less the
// umask when new, else its mode kept) and privkey.pem (always 0600), writing
// "[OK] Certificate obtained for <domain>".
//
// The client stores one certificate for the whole list under the first
// domain's name only. A later domain without its own pair gets the first
// domain's pair when that certificate lists it as a subject alternative name;
// otherwise it gets "[WARN] Certificate files not found for <domain> in
// <legoDir>/certificates" and keeps its stored files.
//
// Errors:
//   - "creating lego dir: <cause>": legoDir cannot be created; the client is
//     not run;
//   - "lego run failed: <cause>": the client cannot be started, exits with a
//     non-zero status ("exit status N") or is killed ("signal: NAME"); nothing
//     is copied;
//   - ErrCertFilesNotWritten: the client succeeded but a file could not be
//     read or written; each such failure was written as "[WARN] <domain>:
//     <error>" in place of the domain's "[OK]" line, and every domain was
//     handled.
tembra::errors::Error obtainCertsLego(const std::vector<std::string>& domains,
                                      const std::string& email, const std::string& backupDir,
                                      const std::string& legoDir, const std::string& legoPath);

}  // namespace orvane
