// Self-signed fallback certificates: a new RSA key and a one-year server
// certificate per domain, for when no certificate can be obtained.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "tembra/errors/errors.h"
#include "tools/orvane-tool/cert_files.h"

namespace orvane {

// One domain's certificate and private key, PEM-encoded.
struct PemPair {
  std::string cert;  // one "CERTIFICATE" block
  std::string key;   // one "RSA PRIVATE KEY" block (PKCS #1)
};

// Makes a self-signed certificate for `domain`: a new 2048-bit RSA key with
// exponent 65537, a random serial below 2^128, subject and issuer the common
// name `domain` (no attribute at all for an empty domain), valid from now for
// 365 days, key usage digital signature and key encipherment, extended key
// usage server authentication, no alternative names and no basic
// constraints, signed with SHA-256 and the new key. A domain of more than 64
// characters, which a common name cannot hold, gets an empty subject and
// issuer and is named by a critical DNS alternative name in its ASCII form
// instead. Errors carry the failing step and the library's reason.
std::expected<PemPair, tembra::errors::Error> makeSelfSigned(const std::string& domain);

// For each domain in order: when its stored certificate is valid now (of any
// issuer) and its stored key is that certificate's, keeps both, writing
// "[WARN] <domain>: keeping the stored certificate (valid until <RFC 3339
// time>)"; otherwise makes its certificate and replaces its stored pair (see
// storePair: fullchain.pem 0644, privkey.pem 0600, whatever the umask),
// writing "[INFO] Self-signed cert generated for <domain>". A
// certificate that cannot be made or a file that cannot be written gets a
// "[WARN] <domain>: <error>" line in place of that line, and the other
// domains are still handled.
//
// Returns ErrCertFilesNotWritten when some domain got no new pair, otherwise
// no error.
tembra::errors::Error generateSelfSigned(const std::vector<std::string>& domains,
                                         const Dir& backup);

}  // namespace orvane
