// The cert command: keeps a certificate chain and key per domain in a backup
// directory, reporting expiries while all are good, else issuing through the
// ACME client or falling back to self-signed certificates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Runs the cert command over the arguments after the word "cert". Returns on
// success and on every fallback; ends the process with a fatal line (status 1)
// for a missing required flag, an unsafe domain, a backup directory that
// cannot be created, or certificate files that could not be written; flag
// errors end it with status 2.
void runCert(const std::vector<std::string>& args);

// Splits a --domains value at every ",", strips white space around each
// piece (ASCII and Unicode white space, such as a no-break space), and keeps
// empty pieces: "alpha, beta" is {alpha, beta}, "a,,b" is {a, "", b}.
std::vector<std::string> parseDomains(std::string_view list);

// The first domain that would make its files' paths leave their own
// directory under the backup directory (it contains "/" or a NUL byte, or is
// "." or ".."), or nothing. An empty domain is allowed.
std::optional<std::string> findUnsafeDomain(const std::vector<std::string>& domains);

}  // namespace orvane
