// Tests of the names the cert command accepts and of the client's file names.
#include "tools/orvane-tool/cert_names.h"

#include <gtest/gtest.h>

#include "tools/orvane-tool/cert_testutil.h"

namespace orvane {
namespace {

TEST(CertNamesTest, DomainsAcceptedAndRefused) {
  const std::string label63(63, 'a');
  // Four labels of 63 bytes and one of 1: 4 * 64 + 1 = 257 bytes.
  const std::string name257 = label63 + "." + label63 + "." + label63 + "." + label63 + ".a";
  // 253 bytes exactly: three labels of 63 and one of 61.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string domain;
    std::string problem;  // empty: accepted
  };
  const Case cases[] = {
      {"alpha.test", ""},
      {"Alpha.Test", ""},
      {"", ""},
      {"*.example.com", ""},
      {"b\xc3\xbc" "cher.test", ""},
      {"a-b.test", ""},
      {label63 + ".test", ""},
      {name253, ""},
      {"a/b", "must not contain \"/\" or a NUL byte, nor be \".\" or \"..\""},
      {"..", "must not contain \"/\" or a NUL byte, nor be \".\" or \"..\""},
      {std::string("a\0b", 3), "must not contain \"/\" or a NUL byte, nor be \".\" or \"..\""},
      {"evil\r\n[OK] forged",
       "must not contain control characters or white space"},
      {"a\tb", "must not contain control characters or white space"},
      {"a b.test", "must not contain control characters or white space"},
      {"a\xc2\xa0" "b.test", "must not contain control characters or white space"},
      {"a\xc2\x85" "b.test", "must not contain control characters or white space"},
      {"a\x7f.test", "must not contain control characters or white space"},
      {"-alpha.test", "must not start with \"-\""},
      {"a..b", "empty label"},
      {".alpha", "empty label"},
      {"alpha.", "empty label"},
      {std::string(64, 'a') + ".test", "label longer than 63 bytes"},
      {name257, "longer than 253 bytes"},
      // The limits count the ASCII form: 58 letters and a "ü" are 60 bytes
      // of UTF-8 but more than 63 once converted ("xn--" and the encoding).
      {std::string(58, 'a') + "\xc3\xbc.test", "label longer than 63 bytes"},
      {"\xff\xfe.test", "not a valid internationalised domain name"},
      // ASCII labels are DNS labels: letters, digits, inner hyphens.
      {"a;b$(id).test", "a label holds only letters, digits and hyphens, not at its start or end"},
      {"ex\"ample.com", "a label holds only letters, digits and hyphens, not at its start or end"},
      {"a_b.test", "a label holds only letters, digits and hyphens, not at its start or end"},
      {"alpha-.test", "a label holds only letters, digits and hyphens, not at its start or end"},
      {"alpha.-test", "a label holds only letters, digits and hyphens, not at its start or end"},
      {"*x.test", "a label holds only letters, digits and hyphens, not at its start or end"},
      {"a.*.test", "\"*\" only as the whole first label"},
      {"*", "\"*\" needs a name after it"},
      // A-labels must decode.
      {"xn--zz.test", "not a valid internationalised domain name"},
      {"XN--ZZ.test", "not a valid internationalised domain name"},
      {"xn--bcher-kva.test", ""},
      {"xn--Bcher-kva.test", ""},
      {"*.xn--bcher-kva.test", ""},
      {"a--b.test", ""},
  };
  for (const Case& c : cases) {
    auto problem = domainProblem(c.domain);
    EXPECT_EQ(problem.value_or(""), c.problem) << c.domain;
  }
}

TEST(CertNamesTest, ClientFileNamesUseTheASCIIForm) {
  struct Case {
    std::string domain;
    std::string base;
  };
  const Case cases[] = {
      {"alpha.test", "alpha.test"},
      {"Alpha.Test", "Alpha.Test"},  // ASCII labels keep their letter case
      {"b\xc3\xbc" "cher.test", "xn--bcher-kva.test"},
      {"*.b\xc3\xbc" "cher.test", "_.xn--bcher-kva.test"},
      {"*.example.com", "_.example.com"},
      {"xn--bcher-kva.test", "xn--bcher-kva.test"},
  };
  for (const Case& c : cases) {
    auto ascii = domainToASCII(c.domain);
    ASSERT_TRUE(ascii) << c.domain;
    EXPECT_EQ(clientFileBase(*ascii), c.base) << c.domain;
  }
}

TEST(CertNamesTest, Emails) {
  struct Case {
    std::string email;
    bool valid;
  };
  const Case cases[] = {
      {"ops@example.com", true},
      {"first.last+tag@example.com", true},
      {"e@x", true},
      {"@example.com", false},
      {"ops@", false},
      {"ops", false},
      {"a@b@c", false},
      {"../../x", false},
      {"ops/../../x@example.com", false},
      {"ops@example.com\n", false},
      {std::string("ops@exa\0mple.com", 16), false},
      {"ops@example.com\x7f", false},
      {"ops @example.com", false},
      {"ops@example.com ", false},
      {"ops\xc2\xa0@example.com", false},
      {"ops@example\xe3\x80\x80.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(emailIsValid(c.email), c.valid) << c.email;
}

TEST(CertNamesTest, DomainListKeepsEmptyPiecesAndStripsOuterSpace) {
  std::vector<certtest::DomainListCase> cases = certtest::kDomainLists;
  // White space inside a piece stays (the name check refuses it later).
  cases.push_back({"\xc2\xa0"
                   "alpha\xe3\x80\x80, b\xc2\xa0"
                   "eta ",
                   {"alpha", "b\xc2\xa0"
                             "eta"}});
  for (const auto& c : cases) EXPECT_EQ(parseDomains(c.value), c.domains) << c.value;
}

}  // namespace
}  // namespace orvane
