// Self-signed fallback certificates, made with the TLS library.
#include "tools/orvane-tool/cert_selfsigned.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_names.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/console.h"

namespace orvane {

using tembra::errors::Error;

namespace {

constexpr long kValiditySeconds = 365L * 24 * 60 * 60;
constexpr unsigned kRSABits = 2048;
constexpr size_t kMaxCommonName = 64;  // characters

// The number of characters of UTF-8 text (bytes that start one).
size_t characters(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// An error for a failed library step, carrying the library's reason.
Error libraryError(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(step));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error::New(fmt::format("{}: {}", step, reason));
}

std::expected<PKeyPtr, Error> newRSAKey() {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BNPtr exponent(BN_new());
  if (!ctx || !exponent || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRSABits) != 1 ||
      BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    return std::unexpected(libraryError("generating RSA key"));
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return std::unexpected(libraryError("generating RSA key"));
  }
  return PKeyPtr(key);
}

// A uniformly random serial number in [0, 2^128).
Error setRandomSerial(X509* cert) {
  BNPtr bound(BN_new());
  BNPtr serial(BN_new());
  if (!bound || !serial || BN_lshift(bound.get(), BN_value_one(), 128) != 1 ||
      BN_rand_range(serial.get(), bound.get()) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return libraryError("drawing serial number");
  }
  return Error();
}

Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return libraryError("adding extension");
  return Error();
}

std::expected<std::string, Error> pemOf(int (*write)(BIO*, void*), void* object) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return std::unexpected(libraryError("encoding PEM"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

int writeCertPEM(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }

// PKCS #1 ("RSA PRIVATE KEY"), not the PKCS #8 form the library writes by default.
int writeKeyPEM(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey_traditional(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0,
                                              nullptr, nullptr);
}

}  // namespace

std::expected<PemPair, Error> makeSelfSigned(const std::string& domain) {
  auto key = newRSAKey();
  if (!key) return std::unexpected(key.error());

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(libraryError("creating certificate"));
  }
  if (Error err = setRandomSerial(cert.get())) return std::unexpected(err);

  X509_NAME* name = X509_get_subject_name(cert.get());
  // A common name holds at most 64 characters: a longer domain is named only
  // by the alternative name, under an empty subject (which makes that
  // extension critical).
  const bool nameInSubject = characters(domain) <= kMaxCommonName;
  if (!domain.empty() && nameInSubject &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1) {
    return std::unexpected(libraryError("creating certificate subject"));
  }
  if (X509_set_issuer_name(cert.get(), name) != 1) {
    return std::unexpected(libraryError("creating certificate issuer"));
  }

  const time_t notBefore = std::time(nullptr);
  const time_t notAfter = std::time(nullptr) + kValiditySeconds;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) == nullptr) {
    return std::unexpected(libraryError("setting certificate validity"));
  }
  if (X509_set_pubkey(cert.get(), key->get()) != 1) {
    return std::unexpected(libraryError("setting certificate key"));
  }
  if (Error err =
          addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment")) {
    return std::unexpected(err);
  }
  if (Error err = addExtension(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return std::unexpected(err);
  }
  if (!nameInSubject) {
    const std::string ascii = domainToASCII(domain).value_or(domain);
    if (Error err = addExtension(cert.get(), NID_subject_alt_name,
                                 fmt::format("critical,DNS:{}", ascii).c_str())) {
      return std::unexpected(err);
    }
  }
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) {
    return std::unexpected(libraryError("signing certificate"));
  }

  auto certPem = pemOf(writeCertPEM, cert.get());
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = pemOf(writeKeyPEM, key->get());
  if (!keyPem) return std::unexpected(keyPem.error());
  return PemPair{std::move(*certPem), std::move(*keyPem)};
}

namespace {

// The end of validity of the stored certificate of `domain` when it is valid
// now and its key is its own; nothing otherwise (no pair, a link, a file that
// does not parse).
std::optional<CertTime> storedPairValidUntil(const Dir& backup, const std::string& domain) {
  auto dir = backup.sub(domain, false);
  if (!dir) return std::nullopt;
  auto cert = readRegularFile(*dir, kCertFileName);
  auto key = cert ? readRegularFile(*dir, kKeyFileName) : std::unexpected(cert.error());
  if (!key) return std::nullopt;
  return pairValidUntil(cert->data, key->data, std::chrono::system_clock::now());
}

}  // namespace

Error generateSelfSigned(const std::vector<std::string>& domains, const Dir& backup) {
  bool allWritten = true;
  for (const std::string& domain : domains) {
    // A certificate that still serves its visitors, whoever issued it, is
    // worth more than a new self-signed one: it and its key stay.
    if (auto until = storedPairValidUntil(backup, domain)) {
      logf("[WARN] {}: keeping the stored certificate (valid until {})", domain,
           formatRFC3339(*until));
      continue;
    }
    auto pair = makeSelfSigned(domain);
    if (!pair) {
      logf("[WARN] {}: {}", domain, pair.error());
      allWritten = false;
      continue;
    }
    if (storePair(backup, domain, pair->cert, pair->key)) {
      logf("[INFO] Self-signed cert generated for {}", domain);
    } else {
      allWritten = false;
    }
  }
  return allWritten ? Error() : ErrCertFilesNotWritten;
}

}  // namespace orvane
