// Test fixtures for the cert command: certificates made with the TLS library,
// with a chosen issuer organisation list, end of validity and alternative
// names, written as PEM. Header-only, for the cert tests.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvane::certtest {

// What a fixture certificate holds.
struct CertSpec {
  std::string subjectCN = "fixture.test";
  // Issuer organisation values in order; none gives an issuer without any.
  std::vector<std::string> issuerOrgs = {"Let's Encrypt"};
  // End of validity as seconds from now (ignored when notAfterText is set).
  long notAfterFromNow = 90L * 24 * 3600;
  // End of validity as an ASN.1 time text ("99991231235959Z"), if set.
  std::string notAfterText;
  // DNS subject alternative names.
  std::vector<std::string> dnsNames;
};

struct PemFixture {
  std::string cert;  // "CERTIFICATE" block
  std::string key;   // "PRIVATE KEY" block of the signing key
};

// Makes a certificate as described, signed by a fresh P-256 key (fast to make).
inline PemFixture makeCert(const CertSpec& params) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(params.subjectCN.c_str()), -1, -1,
                             0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "C", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  for (const std::string& org : params.issuerOrgs) {
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Fixture CA"), -1, -1, 0);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(issuer);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  if (!params.notAfterText.empty()) {
    ASN1_TIME_set_string(X509_getm_notAfter(x), params.notAfterText.c_str());
  } else {
    X509_gmtime_adj(X509_getm_notAfter(x), params.notAfterFromNow);
  }
  X509_set_pubkey(x, key);
  if (!params.dnsNames.empty()) {
    std::string san;
    for (const std::string& n : params.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

  PemFixture out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  out.cert.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(bio, &data);
  out.key.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// A certificate from the public authority, good for `seconds` from now.
inline PemFixture goodCert(long seconds = 90L * 24 * 3600) {
  CertSpec params;
  params.notAfterFromNow = seconds;
  return makeCert(params);
}

// A certificate from another authority.
inline PemFixture otherIssuerCert() {
  CertSpec params;
  params.issuerOrgs = {"Example Trust Services"};
  return makeCert(params);
}

// A --domains value and the domain list it gives: split at every comma,
// each piece stripped of white space (Unicode's too) at both ends, empty
// pieces kept. Every domain here is one the command accepts.
struct DomainListCase {
  std::string value;
  std::vector<std::string> domains;
};

inline const std::vector<DomainListCase> kDomainLists = {
    {"alpha, beta", {"alpha", "beta"}},
    {" alpha\t,beta ", {"alpha", "beta"}},
    {"alpha,,beta", {"alpha", "", "beta"}},
    {"alpha,", {"alpha", ""}},
    // No-break, ideographic and em space and NEL are stripped; other
    // characters stay.
    {"\xc2\xa0"
     "alpha\xe3\x80\x80,\xe2\x80\x83"
     "beta\xc2\x85, caf\xc3\xa9 ",
     {"alpha", "beta", "caf\xc3\xa9"}},
};

}  // namespace orvane::certtest
