// Reading stored certificates and the tests the cert command applies to them.
#include "tools/orvane-tool/cert_status.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "tools/orvane-tool/cert_files.h"

namespace orvane {

namespace {

constexpr std::string_view kLEOrganisation = "Let's Encrypt";

// The value of an ASN.1 string as UTF-8; empty when it cannot be converted.
std::string utf8Of(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return std::string();
  std::string value(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return value;
}

}  // namespace

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

X509Ptr parseFirstCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &der, &len);
  X509Ptr cert;
  if (ok == 1) {
    const unsigned char* p = der;
    cert.reset(d2i_X509(nullptr, &p, len));
    // The block must hold exactly one certificate, nothing after it.
    if (cert && p != der + len) cert.reset();
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  ERR_clear_error();
  return cert;
}

X509Ptr readFirstCertificate(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return nullptr;
  return parseFirstCertificate(*data);
}

PKeyPtr parsePrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return nullptr;
  // No passphrase: the library would otherwise ask for one on the terminal.
  auto noPassphrase = [](char*, int, int, void*) -> int { return -1; };
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  return key;
}

bool keyMatchesCert(const X509* cert, const EVP_PKEY* key) {
  if (cert == nullptr || key == nullptr) return false;
  const EVP_PKEY* pub = X509_get0_pubkey(cert);
  const bool match = pub != nullptr && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  return match;
}

bool certValidAt(const X509* cert, std::chrono::system_clock::time_point now) {
  if (cert == nullptr) return false;
  time_t t = std::chrono::system_clock::to_time_t(now);
  // X509_cmp_time: -1 when the certificate's time is at or before t, 1 when
  // after, 0 when it cannot be read.
  return X509_cmp_time(X509_get0_notBefore(cert), &t) == -1 &&
         X509_cmp_time(X509_get0_notAfter(cert), &t) == 1;
}

bool isCertFromLE(const std::string& certFile) {
  X509Ptr cert = readFirstCertificate(certFile);
  return certFromLE(cert.get());
}

std::optional<CertTime> pairValidUntil(std::string_view certPem, std::string_view keyPem,
                                       std::chrono::system_clock::time_point now) {
  X509Ptr cert = parseFirstCertificate(certPem);
  if (!cert || !certValidAt(cert.get(), now)) return std::nullopt;
  if (!keyMatchesCert(cert.get(), parsePrivateKey(keyPem).get())) return std::nullopt;
  return certNotAfter(cert.get());
}

bool certFromLE(const X509* cert) {
  if (cert == nullptr) return false;
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  const int idx = X509_NAME_get_index_by_NID(issuer, NID_organizationName, -1);
  if (idx < 0) return false;
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(issuer, idx);
  return utf8Of(X509_NAME_ENTRY_get_data(entry)).find(kLEOrganisation) != std::string::npos;
}

CertTime certNotAfter(const X509* cert) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    return kZeroCertTime;
  }
  using namespace std::chrono;
  const year_month_day day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  if (!day.ok()) return kZeroCertTime;
  return sys_days{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

bool isCertExpiredAt(const X509* cert, std::chrono::system_clock::time_point now,
                     std::chrono::nanoseconds threshold) {
  using namespace std::chrono;
  if (cert == nullptr) return true;
  const CertTime notAfter = certNotAfter(cert);
  // Compared in whole seconds plus the sub-second rest, so that ends of
  // validity far outside the range of a nanosecond clock still compare right.
  const auto deadline = time_point_cast<nanoseconds>(now) + threshold;
  const auto whole = floor<seconds>(deadline);
  return whole > notAfter || (whole == notAfter && deadline != whole);
}

bool isCertExpired(const std::string& certFile, std::chrono::nanoseconds threshold) {
  X509Ptr cert = readFirstCertificate(certFile);
  return isCertExpiredAt(cert.get(), std::chrono::system_clock::now(), threshold);
}

CertTime getCertExpiry(const std::string& certFile) {
  X509Ptr cert = readFirstCertificate(certFile);
  return cert ? certNotAfter(cert.get()) : kZeroCertTime;
}

bool certListsDNSName(const X509* cert, std::string_view domain) {
  if (cert == nullptr) return false;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = gn->d.dNSName;
    found =
        equalFoldASCII(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                        static_cast<size_t>(ASN1_STRING_length(dns))),
                       domain);
  }
  GENERAL_NAMES_free(names);
  return found;
}

std::string formatRFC3339(CertTime t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace orvane
