// Reading stored certificates: the first PEM block of a file as an X.509
// certificate, the issuer and expiry tests of the cert command, and the
// subject alternative names a certificate lists.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A point in time to the second, UTC. Covers every end of validity a
// certificate can encode (years 0001 to 9999).
using CertTime = std::chrono::sys_seconds;

// The zero time, 0001-01-01T00:00:00Z: "no time known".
inline constexpr CertTime kZeroCertTime{
    std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

// Stored certificates count as expiring when they end within this duration.
inline constexpr std::chrono::nanoseconds kRenewThreshold = std::chrono::hours{24 * 30};

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// True when the file's metadata can be read; any failure counts as absent.
bool fileExists(const std::string& path);

// Parses the first PEM block of `pem` (text before it is skipped, its type
// label is ignored) as a DER X.509 certificate. Null when there is no block
// or its bytes are not exactly one certificate.
X509Ptr parseFirstCertificate(std::string_view pem);

// Reads `path` whole and parses it as parseFirstCertificate does; null on any
// failure.
X509Ptr readFirstCertificate(const std::string& path);

// Parses the first private key of `pem` (any of the usual PEM forms). Null
// when there is none; an encrypted key is not decrypted (no passphrase is
// asked for).
PKeyPtr parsePrivateKey(std::string_view pem);

// True when `key` is the private key of the certificate's public key.
bool keyMatchesCert(const X509* cert, const EVP_PKEY* key);

// True when `now` lies within the certificate's validity: at or after its
// start, before its end (to the second).
bool certValidAt(const X509* cert, std::chrono::system_clock::time_point now);

// The end of validity of the first certificate of `certPem` when it is
// valid at `now` and `keyPem` holds its private key; nothing otherwise.
std::optional<CertTime> pairValidUntil(std::string_view certPem, std::string_view keyPem,
                                       std::chrono::system_clock::time_point now);

// The issuer test on a parsed certificate (see isCertFromLE); false for null.
bool certFromLE(const X509* cert);

// The issuer test: true exactly when the certificate's issuer has an
// organisation attribute and the first one contains "Let's Encrypt"
// (case-sensitive). False for unreadable or unparsable files.
bool isCertFromLE(const std::string& certFile);

// The expiry test: true when now + threshold is strictly later than the
// certificate's end of validity, and for unreadable or unparsable files.
bool isCertExpired(const std::string& certFile, std::chrono::nanoseconds threshold);

// Same test against a given current time.
bool isCertExpiredAt(const X509* cert, std::chrono::system_clock::time_point now,
                     std::chrono::nanoseconds threshold);

// The certificate's end of validity, or kZeroCertTime on any failure.
CertTime getCertExpiry(const std::string& certFile);

// The end of validity of a parsed certificate, or kZeroCertTime.
CertTime certNotAfter(const X509* cert);

// True when `a` and `b` are equal but for the letter case of ASCII letters.
bool equalFoldASCII(std::string_view a, std::string_view b);

// True when the certificate lists `domain` as a DNS subject alternative name
// (compared without regard to ASCII letter case; wildcards are not expanded).
bool certListsDNSName(const X509* cert, std::string_view domain);

// RFC 3339 in UTC to the second: 2025-01-31T23:59:59Z.
std::string formatRFC3339(CertTime t);

}  // namespace orvane
