// Tests of the self-signed fallback: the certificate's fields, read back by
// parsing the written files, the two files' modes and the lines written.
#include "tools/orvane-tool/cert_selfsigned.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using testutil::modeOf;
using testutil::readFile;
using testutil::TempDir;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string nameText(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

std::string serialHex(const X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// Reads an "RSA PRIVATE KEY" block; null for any other form.
EVP_PKEY* readPKCS1Key(const std::string& pem) {
  if (pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0) != 0) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

class SelfSignedTest : public ::testing::Test {
 protected:
  // Runs generateSelfSigned and returns its console messages.
  std::vector<std::string> generate(const std::vector<std::string>& domains,
                                    tembra::errors::Error* result = nullptr) {
    testing::internal::CaptureStderr();
    auto backup = Dir::open(dir_.path());
    EXPECT_TRUE(backup) << backup.error().Message();
    if (!backup) return {};
    tembra::errors::Error err = generateSelfSigned(domains, *backup);
    std::vector<std::string> lines = testutil::logMessages(testing::internal::GetCapturedStderr());
    if (result != nullptr) *result = err;
    return lines;
  }
  TempDir dir_;
};

TEST_F(SelfSignedTest, CertificateFieldsAsWritten) {
  ASSERT_THAT(generate({"alpha.test"}),
              ElementsAre("[INFO] Self-signed cert generated for alpha.test"));
  const DomainFiles files = domainFiles(dir_.path(), "alpha.test");
  const std::string certPem = readFile(files.cert);
  EXPECT_EQ(countOf(certPem, "-----BEGIN "), 1u);
  EXPECT_EQ(certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  X509Ptr cert = readFirstCertificate(files.cert);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(nameText(X509_get_subject_name(cert.get())), "/CN=alpha.test");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  // The end is the clock read a second time plus 365 days, so a second may
  // tick between the two reads.
  EXPECT_EQ(days, 365);
  EXPECT_GE(secs, 0);
  EXPECT_LE(secs, 1);
  const time_t now = std::time(nullptr);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), const_cast<time_t*>(&now)), 0);

  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_FALSE(isCertFromLE(files.cert));  // the next run reissues

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
  EXPECT_TRUE(BN_is_word(e, RSA_F4));
  BN_free(e);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);

  // The key file is PKCS #1 and belongs to the certificate.
  const std::string keyPem = readFile(files.key);
  EXPECT_EQ(countOf(keyPem, "-----BEGIN "), 1u);
  EVP_PKEY* key = readPKCS1Key(keyPem);
  ASSERT_NE(key, nullptr) << keyPem.substr(0, 40);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);
}

TEST_F(SelfSignedTest, EveryDomainGetsItsOwnKeyAndSerial) {
  EXPECT_THAT(generate({"alpha", "beta"}),
              ElementsAre("[INFO] Self-signed cert generated for alpha",
                          "[INFO] Self-signed cert generated for beta"));
  X509Ptr a = readFirstCertificate(domainFiles(dir_.path(), "alpha").cert);
  X509Ptr b = readFirstCertificate(domainFiles(dir_.path(), "beta").cert);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(nameText(X509_get_issuer_name(b.get())), "/CN=beta");
  EXPECT_NE(serialHex(a.get()), serialHex(b.get()));
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1);
}

TEST_F(SelfSignedTest, ReplacesExistingFilesAndNarrowsTheKeyMode) {
  const DomainFiles files = domainFiles(dir_.path(), "alpha");
  ::mkdir(files.dir.c_str(), 0755);
  testutil::writeFile(files.cert, "old certificate", 0644);
  testutil::writeFile(files.key, "old key", 0644);
  const mode_t old = ::umask(022);
  generate({"alpha"});
  ::umask(old);
  EXPECT_TRUE(readFirstCertificate(files.cert));
  EXPECT_EQ(modeOf(files.cert), 0644u);
  EXPECT_EQ(modeOf(files.key), 0600u);

  // New files: 0644 for the certificate, 0600 for the key, 0755 for the
  // directory, whatever the umask.
  const DomainFiles fresh = domainFiles(dir_.path(), "beta");
  const mode_t old2 = ::umask(0);
  generate({"beta"});
  ::umask(old2);
  EXPECT_EQ(modeOf(fresh.cert), 0644u);
  EXPECT_EQ(modeOf(fresh.key), 0600u);
  EXPECT_EQ(modeOf(fresh.dir), 0755u);
}

// A pair is never written outside a domain's own directory: an empty name
// (the backup directory itself) is refused.
TEST_F(SelfSignedTest, EmptyDomainWritesNothing) {
  EXPECT_THAT(generate({""}), ElementsAre("[WARN] : " + dir_.path() +
                                          ": not a name of a directory entry"));
  EXPECT_FALSE(testutil::fileExists(dir_ / "fullchain.pem"));
  EXPECT_FALSE(testutil::fileExists(dir_ / "privkey.pem"));
}

TEST_F(SelfSignedTest, WriteFailureIsWarnedAndReturned) {
  // "blocked" is a file, so its domain directory cannot exist.
  testutil::writeFile(dir_ / "blocked", "");
  tembra::errors::Error err;
  const std::vector<std::string> lines = generate({"blocked", "fine"}, &err);
  EXPECT_TRUE(err.Is(ErrCertFilesNotWritten)) << err.Message();
  EXPECT_THAT(lines, ElementsAre("[WARN] blocked: open " + (dir_ / "blocked") + ": not a directory",
                                 "[INFO] Self-signed cert generated for fine"));
  EXPECT_TRUE(readFirstCertificate(domainFiles(dir_.path(), "fine").cert));
}

// A common name holds at most 64 characters: a longer name is only in the
// alternative name, in its ASCII form, under an empty subject.
TEST_F(SelfSignedTest, LongNamesAreNamedByTheAlternativeNameOnly) {
  struct Case {
    std::string domain;
    bool inSubject;      // the common name, else only the alternative name
    std::string ascii;   // the alternative name
  };
  std::string umlauts;
  for (int i = 0; i < 18; ++i) umlauts += "\xc3\xbc";
  const Case cases[] = {
      {std::string(60, 'a') + ".com", true, ""},  // 64 characters
      {std::string(60, 'a') + ".test", false, std::string(60, 'a') + ".test"},
      // 64 characters in more than 64 bytes: the limit counts characters.
      {std::string(40, 'c') + "." + umlauts + ".test", true, ""},
      {std::string(41, 'c') + "." + umlauts + ".test", false,
       std::string(41, 'c') + ".xn--tdaaaaaaaaaaaaaaaaaa.test"},
  };
  for (const Case& c : cases) {
    ASSERT_THAT(generate({c.domain}),
                ElementsAre("[INFO] Self-signed cert generated for " + c.domain));
    X509Ptr cert = readFirstCertificate(domainFiles(dir_.path(), c.domain).cert);
    ASSERT_TRUE(cert) << c.domain;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
    const int san = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1);
    if (c.inSubject) {
      EXPECT_EQ(X509_NAME_entry_count(subject), 1) << c.domain;
      EXPECT_LT(san, 0) << c.domain;
      continue;
    }
    EXPECT_EQ(X509_NAME_entry_count(subject), 0) << c.domain;
    ASSERT_GE(san, 0) << c.domain;
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), san)), 1);
    EXPECT_TRUE(certListsDNSName(cert.get(), c.ascii)) << c.domain;
  }
}

}  // namespace
}  // namespace orvane
