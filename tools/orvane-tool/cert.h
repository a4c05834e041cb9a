// The cert command: keeps a certificate chain and key per domain in a backup
// directory, reporting expiries while all are good, else issuing through the
// ACME client or falling back to self-signed certificates.
#pragma once

#include <string>
#include <vector>

namespace orvane {

// Runs the cert command over the arguments after the word "cert". Returns on
// success and on every fallback; ends the process with a fatal line (status 1)
// for a missing required flag (or a --domains list of empty pieces only), a
// refused domain or email, a directory another user could change (a "[WARN]"
// line), a backup directory that cannot be created, or certificate files that
// could not be written; flag errors end it with status 2. Empty pieces of the
// --domains list are skipped with "[WARN] Skipping an empty domain in
// --domains".
void runCert(const std::vector<std::string>& args);

}  // namespace orvane
