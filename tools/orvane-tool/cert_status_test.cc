// Tests of reading stored certificates: first PEM block, issuer test, expiry
// test, end of validity, alternative names.
#include "tools/orvane-tool/cert_status.h"

#include <gtest/gtest.h>

#include "tools/orvane-tool/cert_testutil.h"
#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using certtest::CertSpec;
using certtest::makeCert;
using std::chrono::seconds;

// Gives each test its own temporary directory and file counter, so no test sees files stored by
// another.
class CertStatusTest : public ::testing::Test {
 protected:
  // The counter goes up before the name is built, giving cert1.pem, cert2.pem and so on. Several
  // calls in one test, even within one initialiser list, therefore never overwrite each other's
  // file.
  std::string store(const std::string& content) {
    const std::string path = dir_ / ("cert" + std::to_string(++n_) + ".pem");
    testutil::writeFile(path, content);
    return path;
  }
  testutil::TempDir dir_;
  int n_ = 0;
};

TEST_F(CertStatusTest, IssuerTestLooksAtTheFirstOrganisationOnly) {
  struct Case {
    // Printed on failure, since the loop checks all cases through the same line.
    const char* name;
    std::vector<std::string> orgs;
    bool fromLE;
  };
  const Case cases[] = {
      {"exact", {"Let's Encrypt"}, true},
      {"longer value containing it", {"ISRG (Let's Encrypt) Authority"}, true},
      {"only the second value", {"Other CA", "Let's Encrypt"}, false},
      {"first of two", {"Let's Encrypt", "Other CA"}, true},
      {"different letter case", {"let's encrypt"}, false},
      {"no organisation", {}, false},
  };
  for (const Case& c : cases) {
    CertSpec params;
    params.issuerOrgs = c.orgs;
    EXPECT_EQ(isCertFromLE(store(makeCert(params).cert)), c.fromLE) << c.name;
  }
}

TEST_F(CertStatusTest, UnusableFilesFailIssuerAndExpiryTests) {
  // A certificate that passes the issuer test when whole, so a failure of its shortened copy comes
  // from the cut alone. The cut is made after the first line break past the middle, which keeps
  // complete base64 lines, and the END line is put back so that the block is still closed.
  const std::string good = makeCert(CertSpec{}).cert;
  // The first half of the base64 lines: a DER structure cut short.
  const std::string truncated =
      good.substr(0, good.find('\n', good.size() / 2) + 1) + "-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"missing file", dir_ / "absent.pem"},
      {"no PEM block", store("just some text\n")},
      {"empty file", store("")},
      {"block that is no certificate",
       store("-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n")},
      {"truncated certificate", store(truncated)},
  };
  // One unusable file has to give false for the issuer but true for expiry, so that neither answer
  // lets it pass as a good certificate.
  for (const Case& c : cases) {
    EXPECT_FALSE(isCertFromLE(c.path)) << c.name;
    EXPECT_TRUE(isCertExpired(c.path, kRenewThreshold)) << c.name;
    EXPECT_EQ(getCertExpiry(c.path), kZeroCertTime) << c.name;
  }
}

TEST_F(CertStatusTest, FirstBlockIsReadWhateverItsLabelAndTextBefore) {
  std::string pem = makeCert(CertSpec{}).cert;
  // Relabel the block and put text before it: the label plays no part.
  pem.replace(pem.find("BEGIN CERTIFICATE"), 17, "BEGIN SOMETHING");
  // The END line gets the same label as the BEGIN line to keep the block well formed. The lengths
  // 17 and 15 cover just the words, leaving the dashes in place.
  pem.replace(pem.find("END CERTIFICATE"), 15, "END SOMETHING");
  EXPECT_TRUE(isCertFromLE(store("leading text\n" + pem)));

  // Only the first block counts: an other-issuer first block hides a good second one.
  CertSpec other;
  other.issuerOrgs = {"Other CA"};
  EXPECT_FALSE(isCertFromLE(store(makeCert(other).cert + makeCert(CertSpec{}).cert)));
}

TEST_F(CertStatusTest, ExpiryThresholdIsStrict) {
  const auto now = std::chrono::system_clock::now();
  // Whole-second "now" so that the certificate's second-precision end is exact.
  const auto wholeNow = std::chrono::floor<seconds>(now);
  struct Case {
    const char* name;
    long endFromNow;                   // seconds
    std::chrono::nanoseconds nowPlus;  // added to the whole-second now
    bool expired;
  };
  // The threshold is 30 days, 2592000 s. With an end exactly that far off, now + threshold equals
  // the end and is not later, so the result is false; one nanosecond more makes it true.
  const Case cases[] = {
      {"30 days + 1 s", 30L * 86400 + 1, {}, false},
      {"exactly 30 days", 30L * 86400, {}, false},
      {"30 days, 1 ns later", 30L * 86400, std::chrono::nanoseconds{1}, true},
      {"29 days", 29L * 86400, {}, true},
      {"already ended", -60, {}, true},
  };
  for (const Case& c : cases) {
    CertSpec params;
    // Only a placeholder: the end is overwritten below, once the certificate is parsed.
    params.notAfterFromNow = 0;
    X509Ptr cert = parseFirstCertificate(makeCert(params).cert);
    ASSERT_TRUE(cert) << c.name;
    // Counting the end from the same wholeNow that is passed to the test keeps the boundary exact,
    // however long the loop takes. The certificate is not signed again after this change.
    ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                  std::chrono::system_clock::to_time_t(wholeNow) + c.endFromNow);
    EXPECT_EQ(isCertExpiredAt(cert.get(), wholeNow + c.nowPlus, kRenewThreshold), c.expired)
        << c.name;
  }
}

TEST_F(CertStatusTest, ExpiryTestOnFilesUsesTheClock) {
  // The clock moves on between making the certificate and testing it. The spare 60 s absorb that
  // delay; at exactly 30 days, any delay would turn the answer to true.
  EXPECT_FALSE(isCertExpired(store(certtest::goodCert(30L * 86400 + 60).cert), kRenewThreshold));
  EXPECT_TRUE(isCertExpired(store(certtest::goodCert(29L * 86400).cert), kRenewThreshold));
}

TEST_F(CertStatusTest, EndOfValidityFormatsAsRFC3339UTC) {
  struct Case {
    // Covers both ASN.1 forms: UTCTime with a two-digit year, where 25 means 2025, and
    // GeneralizedTime with four digits.
    std::string asn1;
    std::string rfc3339;
  };
  const Case cases[] = {
      {"250131235959Z", "2025-01-31T23:59:59Z"},
      {"20491231000000Z", "2049-12-31T00:00:00Z"},
      {"99991231235959Z", "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    CertSpec params;
    params.notAfterText = c.asn1;
    EXPECT_EQ(formatRFC3339(getCertExpiry(store(makeCert(params).cert))), c.rfc3339) << c.asn1;
  }
  EXPECT_EQ(formatRFC3339(kZeroCertTime), "0001-01-01T00:00:00Z");
  // A far end of validity is not expiring.
  CertSpec far;
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so a comparison that
  // converted this end to nanoseconds would overflow.
  far.notAfterText = "99991231235959Z";
  EXPECT_FALSE(isCertExpired(store(makeCert(far).cert), kRenewThreshold));
}

TEST_F(CertStatusTest, AlternativeNamesMatchWithoutLetterCase) {
  CertSpec params;
  // The second name has mixed case, so the BETA.test lookup differs in case from the stored name
  // on both sides.
  params.dnsNames = {"alpha.test", "Beta.Test"};
  X509Ptr cert = parseFirstCertificate(makeCert(params).cert);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(certListsDNSName(cert.get(), "alpha.test"));
  EXPECT_TRUE(certListsDNSName(cert.get(), "BETA.test"));
  EXPECT_FALSE(certListsDNSName(cert.get(), "gamma.test"));
  // Names must agree over their full length: neither a leading part of a listed name nor the empty
  // string matches.
  EXPECT_FALSE(certListsDNSName(cert.get(), "alpha.tes"));
  EXPECT_FALSE(certListsDNSName(cert.get(), ""));

  X509Ptr noNames = parseFirstCertificate(makeCert(CertSpec{}).cert);
  EXPECT_FALSE(certListsDNSName(noNames.get(), "fixture.test"));
}

}  // namespace
}  // namespace orvane
