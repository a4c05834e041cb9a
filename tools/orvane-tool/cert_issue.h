// Issuing certificates through the external ACME client and copying its
// results into the backup directory.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tembra/errors/errors.h"
#include "tools/orvane-tool/cert_files.h"

namespace orvane {

// The client's argument vector (after the program name): --email EMAIL --http
// --http.port :80 --path LEGODIR --accept-tos, "--domains D" per domain in
// order, then run.
std::vector<std::string> legoArgs(const std::vector<std::string>& domains, const std::string& email,
                                  const std::string& legoDir);

// The longest a run of the client may take. When it passes (or when the tool
// gets SIGTERM, SIGINT, SIGHUP, SIGQUIT or SIGUSR1) the client is ended: SIGTERM, then SIGKILL after a
// grace period (see runProgram). The test build shortens it through
// kTestTimeoutVariable.
inline constexpr std::chrono::minutes kLegoTimeout{10};

// Makes `legoDir` (see Dir::open; the walk's trust rule applies) and checks
// everything in it (checkTree), then runs the client at `legoPath` once for
// the whole list (HTTP challenge on port 80, its output on the tool's own
// standard output and error, at most kLegoTimeout), then for each domain in
// order creates <backup>/<domain> and stores the client's pair for it as
// fullchain.pem and privkey.pem (see storePair), writing
// "[OK] Certificate obtained for <domain>".
//
// The client's pair for a domain: <legoDir>/certificates/<name>.crt and .key,
// where <name> is the domain's ASCII form (IDNA) with "*" replaced by "_".
// The client stores one certificate for the whole list under the first
// domain's name, so that pair is looked at first: a domain it lists among
// its DNS names gets it; only otherwise is the pair under the domain's own
// name looked at. Only files of the tool's user with one link, written during
// this run (a pair left by an earlier run is never stored), count, and none
// is read through a symbolic link. A pair under the domain's own name must be
// usable: the certificate parses, lists the domain,
// is valid now and belongs to the key; otherwise the domain gets
// "[WARN] <domain>: <path>: <reason>" and keeps its stored files. A domain
// with no pair of this run gets "[WARN] Certificate files not found for
// <domain> in <legoDir>/certificates" and keeps its stored files.
//
// Errors:
//   - an error carrying ErrUntrusted (unwrapped): legoDir, a directory on
//     its way or an entry in it fails the trust rule; the client is not run;
//   - "creating lego dir: <cause>": legoDir cannot be created; the client is
//     not run;
//   - "lego run failed: <cause>": the client cannot be started, exits with a
//     non-zero status ("exit status N"), is killed ("signal: NAME") or runs
//     past its bound ("timed out after 10m0s"); nothing is copied;
//   - ErrCertFilesNotWritten: the client succeeded but a pair of it was
//     refused or a file could not be read or written; each such failure was
//     written as "[WARN] <domain>: <error>" in place of the domain's "[OK]"
//     line, and every domain was handled.
// When the tool gets one of those signals during the run, the client is
// ended and InterruptedBySignal is thrown (see runProgram).
tembra::errors::Error obtainCertsLego(const std::vector<std::string>& domains,
                                      const std::string& email, const Dir& backup,
                                      const std::string& legoDir, const std::string& legoPath);

}  // namespace orvane
