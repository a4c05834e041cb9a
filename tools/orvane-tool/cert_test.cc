// Black-box tests of the cert command: the built binary with a stand-in ACME
// client first on PATH (a script that records its arguments, leaves chosen
// files and ends as told), stored certificates made by the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/cert_testutil.h"
#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using certtest::CertSpec;
using certtest::PemFixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::modeOf;
using testutil::readFile;
using testutil::RunResult;
using testutil::writeFile;

// Records its arguments one per line in $STANDIN_ARGS; with $STANDIN_SLEEP
// writes its process id to $STANDIN_PID and sleeps that many seconds (a
// client that hangs); copies the files of $STANDIN_FILES into
// <--path>/certificates, runs the shell command $STANDIN_AFTER there, then
// ends with $STANDIN_EXIT or the signal $STANDIN_SIGNAL.
constexpr const char* kStandIn = R"(#!/bin/sh
PATH=/usr/bin:/bin
printf '%s\n' "$@" > "$STANDIN_ARGS"
if [ -n "$STANDIN_SLEEP" ]; then
  echo $$ > "$STANDIN_PID"
  exec sleep "$STANDIN_SLEEP"
fi
dir=
while [ $# -gt 0 ]; do
  if [ "$1" = --path ]; then dir=$2; fi
  shift
done
if [ -n "$STANDIN_FILES" ]; then
  mkdir -p "$dir/certificates"
  for f in "$STANDIN_FILES"/*; do
    if [ -f "$f" ]; then cp "$f" "$dir/certificates/"; fi
  done
fi
if [ -n "$STANDIN_AFTER" ]; then (cd "$dir/certificates" && eval "$STANDIN_AFTER"); fi
if [ -n "$STANDIN_SIGNAL" ]; then kill -s "$STANDIN_SIGNAL" $$; fi
exit "${STANDIN_EXIT:-0}"
)";

// A certificate from the public authority naming `names`, with its key.
PemFixture certFor(std::vector<std::string> names) {
  CertSpec params;
  params.dnsNames = std::move(names);
  return certtest::makeCert(params);
}

class CertCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "nolego", "files"}) std::filesystem::create_directory(root_ / d);
    writeFile(root_ / "bin/lego", kStandIn, 0755);
  }

  std::string backup() const { return root_ / "backup"; }
  std::string legoDir() const { return root_ / "lego-work"; }
  std::string standIn() const { return root_ / "bin/lego"; }
  DomainFiles stored(const std::string& domain) const { return domainFiles(backup(), domain); }

  // Stores a certificate and key for `domain` in the backup directory.
  void storeFiles(const std::string& domain, const std::string& cert, const std::string& key) {
    std::filesystem::create_directories(stored(domain).dir);
    writeFile(stored(domain).cert, cert);
    writeFile(stored(domain).key, key, 0600);
  }
  void storeGood(const std::string& domain, const PemFixture& pair) {
    storeFiles(domain, pair.cert, pair.key);
  }

  // Puts a file among those the stand-in leaves in <lego-dir>/certificates.
  void clientLeaves(const std::string& name, const std::string& content) {
    writeFile(root_ / ("files/" + name), content);
  }
  // Puts <base>.crt and <base>.key among them.
  void clientLeavesPair(const std::string& base, const PemFixture& pair) {
    clientLeaves(base + ".crt", pair.cert);
    clientLeaves(base + ".key", pair.key);
  }

  // Puts <base>.crt and <base>.key in <lego-dir>/certificates as a run
  // `secondsAgo` seconds ago left them (their times of change that old).
  void earlierRunLeft(const std::string& base, const PemFixture& pair, long secondsAgo) {
    const std::string certs = legoDir() + "/certificates";
    std::filesystem::create_directories(certs);
    writeFile(certs + "/" + base + ".crt", pair.cert);
    writeFile(certs + "/" + base + ".key", pair.key);
    const timespec then[2] = {{::time(nullptr) - secondsAgo, 0}, {::time(nullptr) - secondsAgo, 0}};
    for (const char* ext : {".crt", ".key"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (certs + "/" + base + ext).c_str(), then, 0), 0);
    }
  }

  // Runs `cert` with the domains, the email and both directories, PATH set
  // to the stand-in's directory (or `path`), and the extra environment.
  RunResult cert(const std::string& domains, std::map<std::string, std::string> env = {},
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"cert",    "--domains",       domains,
                                     "--email", "ops@example.com", "--backup-dir",
                                     backup(),  "--lego-dir",      legoDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, std::move(env));
  }

  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("PATH", root_ / "bin");
    env.emplace("STANDIN_ARGS", root_ / "args");
    env.emplace("STANDIN_FILES", root_ / "files");
    // Where the tool looks for the client when it is not on PATH; nothing
    // there unless a test puts it.
    env.emplace("ORVANE_TEST_INSTALLED_LEGO", root_ / "installed/lego");
    testutil::RunOptions options;
    options.env = std::move(env);
    options.cwd = root_.path();
    return testutil::runTool(args, options);
  }

  // The arguments the stand-in received; empty when it did not run.
  std::vector<std::string> clientArgs() const {
    std::vector<std::string> args;
    std::istringstream in(readFile(root_ / "args"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  static std::vector<std::string> messages(const RunResult& r) {
    return testutil::logMessages(r.err);
  }

  std::string runningLine(const std::vector<std::string>& domains) const {
    std::string line = "  Running: " + standIn() +
                       " --email ops@example.com --http --http.port :80 --path " + legoDir() +
                       " --accept-tos";
    for (const std::string& d : domains) line += " --domains " + d;
    return line + " run";
  }

  std::string notFound(const std::string& domain) const {
    return "[WARN] Certificate files not found for " + domain + " in " + legoDir() +
           "/certificates";
  }

  testutil::TempDir root_;
};

TEST_F(CertCommandTest, RequiredFlagsAreCheckedFirst) {
  storeGood("alpha", certtest::goodCert());
  const std::vector<std::vector<std::string>> cases = {
      {"cert"},
      {"cert", "--domains", "alpha", "--backup-dir", backup()},
      {"cert", "--email", "ops@example.com"},
      {"cert", "--domains", "", "--email", "ops@example.com"},
      {"cert", "stray", "--domains", "alpha", "--email", "ops@example.com"},
  };
  for (const auto& args : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args.size();
    EXPECT_THAT(messages(r), ElementsAre("--domains and --email are required")) << args.size();
  }
  EXPECT_THAT(clientArgs(), IsEmpty());
}

TEST_F(CertCommandTest, UsageListingAndFlagErrors) {
  const std::string usage =
      "Usage of cert:\n"
      "  -backup-dir string\n"
      "    \tBackup directory for certs (default \"/opt/backup/certs\")\n"
      "  -domains string\n"
      "    \tComma-separated domain list\n"
      "  -email string\n"
      "    \tACME email\n"
      "  -lego-dir string\n"
      "    \tLego working directory (default \"/opt/backup/lego\")\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"--domains", "alpha", "--help"}, 0, usage},
      {{"--domain", "alpha"}, 2, "flag provided but not defined: -domain\n" + usage},
      {{"--domains", "alpha", "-email"}, 2, "flag needs an argument: -email\n" + usage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_THAT(clientArgs(), IsEmpty());
}

TEST_F(CertCommandTest, FlagFormsGiveTheSameValues) {
  CertSpec params;
  params.notAfterText = "20491231235959Z";
  storeGood("alpha", certtest::makeCert(params));
  const std::vector<std::vector<std::string>> cases = {
      {"--domains", "alpha", "--email", "e@x"},
      {"--domains=alpha", "--email=e@x"},
      {"-domains", "alpha", "-email", "e@x"},
      {"-domains=alpha", "-email=e@x"},
  };
  for (const auto& flags : cases) {
    std::vector<std::string> args = {"cert", "--backup-dir", backup()};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << flags[0];
    EXPECT_THAT(messages(r), ElementsAre("[OK] All certificates found in backup (dry-run)",
                                         "  alpha \u2014 expires 2049-12-31T23:59:59Z"))
        << flags[0];
  }
}

TEST_F(CertCommandTest, DryRunReportsEveryExpiryAndChangesNothing) {
  const char* ends[] = {"20491231235959Z", "20300102030405Z"};
  for (int i = 0; i < 2; ++i) {
    CertSpec params;
    params.notAfterText = ends[i];
    storeGood(i == 0 ? "alpha" : "beta", certtest::makeCert(params));
  }
  const std::string before = readFile(stored("alpha").cert);
  const std::string keyBefore = readFile(stored("alpha").key);
  RunResult r = cert("alpha, beta");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(messages(r), ElementsAre("[OK] All certificates found in backup (dry-run)",
                                       "  alpha \u2014 expires 2049-12-31T23:59:59Z",
                                       "  beta \u2014 expires 2030-01-02T03:04:05Z"));
  EXPECT_EQ(readFile(stored("alpha").cert), before);
  EXPECT_EQ(readFile(stored("alpha").key), keyBefore);
  EXPECT_THAT(clientArgs(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(legoDir()));
}

// Three domains where the second fails: the first passes silently, the
// second's reason (if any) is written, the third is never looked at, and all
// three go to the client.
TEST_F(CertCommandTest, FirstFailingDomainDecidesForTheWholeList) {
  struct Case {
    const char* name;
    PemFixture pair;  // stored for beta; an empty certificate: no files at all
    bool key;         // beta's key file is stored
    std::vector<std::string> reason;
  };
  const PemFixture oversized = certtest::goodCert();
  const Case cases[] = {
      {"no files", {}, false, {}},
      {"certificate without its key", certtest::goodCert(), false, {}},
      // A good certificate beside a key that is not its own is no pair: the
      // new certificate of a run that ended between the two renames.
      {"key of another certificate",
       {certtest::goodCert().cert, certtest::goodCert().key},
       true,
       {}},
      {"no PEM block",
       {"not a certificate\n", "stored key\n"},
       true,
       {"[INFO] beta: cert is self-signed, reissuing"}},
      // There, but over the size bound of a certificate file.
      {"certificate over 1 MiB",
       {oversized.cert + std::string(1 << 20, '\n'), oversized.key},
       true,
       {"[INFO] beta: cert is self-signed, reissuing"}},
      {"other authority",
       certtest::otherIssuerCert(),
       true,
       {"[INFO] beta: cert is self-signed, reissuing"}},
      {"ends in 29 days",
       certtest::goodCert(29L * 86400),
       true,
       {"[INFO] beta: cert expires soon, reissuing"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(backup());
    std::filesystem::remove(root_ / "args");
    storeGood("alpha", certtest::goodCert());
    if (!c.pair.cert.empty()) {
      storeGood("beta", c.pair);
      if (!c.key) std::filesystem::remove(stored("beta").key);
    }
    storeFiles("gamma", "not a certificate\n", "key\n");  // would fail, but is never examined

    RunResult r = cert("alpha,beta,gamma");
    EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
    std::vector<std::string> want = c.reason;
    want.push_back("[INFO] Requesting LE certificates via lego...");
    want.push_back(runningLine({"alpha", "beta", "gamma"}));
    for (const char* d : {"alpha", "beta", "gamma"}) want.push_back(notFound(d));
    EXPECT_THAT(messages(r), ElementsAreArray(want)) << c.name;
  }
}

TEST_F(CertCommandTest, ClientReceivesTheExactArgumentVector) {
  // The client is named by its cleaned path, however PATH spells its directory.
  RunResult r = cert("alpha, beta", {{"PATH", root_ / "bin/./"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(messages(r), Contains(runningLine({"alpha", "beta"})));
  EXPECT_THAT(clientArgs(), ElementsAre("--email", "ops@example.com", "--http", "--http.port",
                                        ":80", "--path", legoDir(), "--accept-tos", "--domains",
                                        "alpha", "--domains", "beta", "run"));
  EXPECT_TRUE(std::filesystem::is_directory(stored("alpha").dir));
  EXPECT_TRUE(std::filesystem::is_directory(stored("beta").dir));
}

// Empty pieces of the list are skipped with a warning: no pair is ever
// written into the backup directory itself.
TEST_F(CertCommandTest, DomainListSkipsEmptyPieces) {
  for (const certtest::DomainListCase& c : certtest::kDomainLists) {
    std::filesystem::remove_all(backup());
    RunResult r = cert(c.value, {{"PATH", root_ / "nolego"}});
    EXPECT_EQ(r.exitCode, 0) << c.value << r.err;
    std::vector<std::string> want;
    std::vector<std::string> kept;
    for (const std::string& d : c.domains) {
      if (d.empty()) {
        want.push_back("[WARN] Skipping an empty domain in --domains");
      } else {
        kept.push_back(d);
      }
    }
    want.push_back("[WARN] lego not found (install with 'orvane-tool install-lego')");
    want.push_back("[INFO] Generating self-signed fallback certs");
    for (const std::string& d : kept) want.push_back("[INFO] Self-signed cert generated for " + d);
    EXPECT_THAT(messages(r), ElementsAreArray(want)) << c.value;
    EXPECT_FALSE(testutil::fileExists(backup() + "/fullchain.pem")) << c.value;
    EXPECT_FALSE(testutil::fileExists(backup() + "/privkey.pem")) << c.value;
  }
  // Nothing but empty pieces is no list.
  RunResult r = cert(" , ");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(messages(r), ElementsAre("[WARN] Skipping an empty domain in --domains",
                                       "[WARN] Skipping an empty domain in --domains",
                                       "--domains and --email are required"));
}

TEST_F(CertCommandTest, RefusedNamesEndTheCommandBeforeAnythingIsDone) {
  const std::string slash = ": must not contain \"/\" or a NUL byte, nor be \".\" or \"..\"";
  const std::string control = ": must not contain control characters or white space";
  const std::string ldh = "a label holds only letters, digits and hyphens, not at its start or end";
  struct Case {
    std::string domains;
    std::string email;
    std::string line;
  };
  const Case cases[] = {
      {"..", "ops@example.com", "Invalid domain \"..\"" + slash},
      {"alpha,.", "ops@example.com", "Invalid domain \".\"" + slash},
      {"alpha,../etc", "ops@example.com", "Invalid domain \"../etc\"" + slash},
      {"a/b", "ops@example.com", "Invalid domain \"a/b\"" + slash},
      // A forged log line, quoted so that it stays on the fatal line.
      {"alpha\r\n[OK] Certificate obtained for x", "ops@example.com",
       "Invalid domain \"alpha\\r\\n[OK] Certificate obtained for x\"" + control},
      {"b\xc2\xa0" "eta", "ops@example.com", "Invalid domain \"b\xc2\xa0" "eta\"" + control},
      {"alpha,-beta", "ops@example.com", "Invalid domain \"-beta\": must not start with \"-\""},
      {"alpha..test", "ops@example.com", "Invalid domain \"alpha..test\": empty label"},
      {std::string(64, 'x') + ".test", "ops@example.com",
       "Invalid domain \"" + std::string(64, 'x') + ".test\": label longer than 63 bytes"},
      // The email goes into a path of the client's.
      {"alpha", "../../x", "Invalid email \"../../x\""},
      {"alpha", "ops@example.com@x", "Invalid email \"ops@example.com@x\""},
      {"alpha", "@example.com", "Invalid email \"@example.com\""},
      {"alpha", "ops@example.com\n", "Invalid email \"ops@example.com\\n\""},
      {"alpha", "ops @example.com", "Invalid email \"ops @example.com\""},
      {"alpha", "ops\xc2\xa0@example.com", "Invalid email \"ops\xc2\xa0@example.com\""},
      // Not DNS names, though no shell is involved.
      {"alpha,a;b$(id).test", "ops@example.com",
       "Invalid domain \"a;b$(id).test\": " + ldh},
      {"ex\"ample.com", "ops@example.com", "Invalid domain \"ex\\\"ample.com\": " + ldh},
      {"xn--zz.test", "ops@example.com",
       "Invalid domain \"xn--zz.test\": not a valid internationalised domain name"},
  };
  for (const Case& c : cases) {
    RunResult r = run({"cert", "--domains", c.domains, "--email", c.email, "--backup-dir",
                       backup(), "--lego-dir", legoDir()});
    EXPECT_EQ(r.exitCode, 1) << c.line;
    EXPECT_THAT(messages(r), ElementsAre(c.line));
    EXPECT_FALSE(std::filesystem::exists(backup())) << c.line;
    EXPECT_THAT(clientArgs(), IsEmpty()) << c.line;
  }
}

TEST_F(CertCommandTest, BackupDirectoryThatCannotBeCreatedIsFatal) {
  writeFile(root_ / "plain", "");
  struct Case {
    std::string backupDir;
    std::string line;
  };
  const Case cases[] = {
      {root_ / "plain/certs",
       "Failed to create backup dir: mkdir " + (root_ / "plain") + ": not a directory"},
      // An empty path is no directory, not the working directory.
      {"", "Failed to create backup dir: mkdir : no such file or directory"},
  };
  for (const Case& c : cases) {
    RunResult r =
        run({"cert", "--domains", "alpha", "--email", "e@x", "--backup-dir", c.backupDir});
    EXPECT_EQ(r.exitCode, 1) << c.backupDir;
    EXPECT_THAT(messages(r), ElementsAre(c.line));
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "alpha"));
  EXPECT_THAT(clientArgs(), IsEmpty());
}

TEST_F(CertCommandTest, MissingClientFallsBackToSelfSignedForEveryDomain) {
  // A client in a relative PATH directory does not count, even with one later
  // on; the command runs in root_, which holds one, as does root_/relative.
  writeFile(root_ / "lego", kStandIn, 0755);
  std::filesystem::create_directory(root_ / "relative");
  writeFile(root_ / "relative/lego", kStandIn, 0755);
  const std::string paths[] = {root_ / "nolego", ".:" + (root_ / "bin"), ":" + (root_ / "bin"),
                               "relative:" + (root_ / "bin")};
  for (const std::string& path : paths) {
    std::filesystem::remove_all(backup());
    RunResult r = cert("alpha,beta", {{"PATH", path}});
    EXPECT_EQ(r.exitCode, 0) << path << r.err;
    EXPECT_THAT(messages(r),
                ElementsAre("[WARN] lego not found (install with 'orvane-tool install-lego')",
                            "[INFO] Generating self-signed fallback certs",
                            "[INFO] Self-signed cert generated for alpha",
                            "[INFO] Self-signed cert generated for beta"))
        << path;
    EXPECT_THAT(clientArgs(), IsEmpty()) << path;
    for (const char* d : {"alpha", "beta"}) {
      X509Ptr x = readFirstCertificate(stored(d).cert);
      ASSERT_TRUE(x) << path << d;
      EXPECT_FALSE(isCertFromLE(stored(d).cert));
      EXPECT_EQ(modeOf(stored(d).key), 0600u);
    }
  }
}

// The fallback writes a self-signed pair only for a domain that has no
// certificate valid now: a stored certificate still valid, of the public
// authority or not, keeps serving with its key.
TEST_F(CertCommandTest, FallbackKeepsStoredCertificatesThatAreValidNow) {
  CertSpec renewable;  // passes the tests of the decision
  renewable.notAfterText = "20491231235959Z";
  CertSpec ended;
  ended.notAfterFromNow = -60;
  CertSpec ownCA;
  ownCA.issuerOrgs = {};
  ownCA.notAfterText = "20300102030405Z";
  const PemFixture good = certtest::makeCert(renewable);
  const PemFixture old = certtest::makeCert(ended);
  const PemFixture self = certtest::makeCert(ownCA);
  for (bool client : {false, true}) {
    std::filesystem::remove_all(backup());
    storeGood("alpha", good);
    storeGood("beta", old);
    storeGood("gamma", self);
    storeFiles("delta", good.cert, certtest::goodCert().key);  // not its key
    std::map<std::string, std::string> env = {{"PATH", root_ / "nolego"}};
    if (client) env = {{"STANDIN_EXIT", "1"}};
    RunResult r = cert("alpha,beta,gamma,delta", env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = messages(r);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(lines.end() - 5, lines.end()),
                ElementsAre("[INFO] Generating self-signed fallback certs",
                            "[WARN] alpha: keeping the stored certificate (valid until "
                            "2049-12-31T23:59:59Z)",
                            "[INFO] Self-signed cert generated for beta",
                            "[WARN] gamma: keeping the stored certificate (valid until "
                            "2030-01-02T03:04:05Z)",
                            "[INFO] Self-signed cert generated for delta"))
        << client;
    EXPECT_EQ(readFile(stored("alpha").cert), good.cert);
    EXPECT_EQ(readFile(stored("alpha").key), good.key);
    EXPECT_EQ(readFile(stored("gamma").key), self.key);
    EXPECT_NE(readFile(stored("beta").key), old.key);
    EXPECT_NE(readFile(stored("delta").cert), good.cert);
  }
}

// Without a client on the search path (cron's, /usr/bin:/bin, misses
// /usr/local/bin), the one install-lego installs is used, unless another
// user could change it.
TEST_F(CertCommandTest, InstalledClientIsUsedWhenNoneIsOnTheSearchPath) {
  const std::string installed = root_ / "installed/lego";
  std::filesystem::create_directories(root_ / "installed");
  writeFile(installed, kStandIn, 0755);
  clientLeavesPair("alpha", certFor({"alpha"}));
  RunResult r = cert("alpha", {{"PATH", root_ / "nolego"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string running = runningLine({"alpha"});
  running.replace(running.find(standIn()), standIn().size(), installed);
  EXPECT_THAT(messages(r), ElementsAre("[INFO] Requesting LE certificates via lego...", running,
                                       "[OK] Certificate obtained for alpha"));

  // Writable by others, or a link: not taken.
  for (bool link : {false, true}) {
    std::filesystem::remove_all(backup());
    std::filesystem::remove(root_ / "args");
    std::filesystem::remove(installed);
    if (link) {
      ASSERT_EQ(::symlink(standIn().c_str(), installed.c_str()), 0);
    } else {
      writeFile(installed, kStandIn, 0757);
      ::chmod(installed.c_str(), 0757);
    }
    r = cert("alpha", {{"PATH", root_ / "nolego"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(messages(r),
                Contains("[WARN] lego not found (install with 'orvane-tool install-lego')"))
        << link;
    EXPECT_THAT(clientArgs(), IsEmpty()) << link;
  }
}

TEST_F(CertCommandTest, FailedClientFallsBackToSelfSigned) {
  writeFile(root_ / "plain", "");
  struct Case {
    std::map<std::string, std::string> env;
    std::string legoDir;
    std::string warning;
  };
  const Case cases[] = {
      {{{"STANDIN_EXIT", "1"}}, legoDir(), "[WARN] lego failed: lego run failed: exit status 1"},
      {{{"STANDIN_EXIT", "7"}}, legoDir(), "[WARN] lego failed: lego run failed: exit status 7"},
      {{{"STANDIN_SIGNAL", "KILL"}},
       legoDir(),
       "[WARN] lego failed: lego run failed: signal: killed"},
      // A client that hangs is ended when its bound passes (shortened here).
      {{{"STANDIN_SLEEP", "60"}, {"STANDIN_PID", root_ / "pid"},
        {"ORVANE_TEST_COMMAND_TIMEOUT_MS", "300"}},
       legoDir(),
       "[WARN] lego failed: lego run failed: timed out after 300ms"},
      {{},
       root_ / "plain/lego",
       "[WARN] lego failed: creating lego dir: mkdir " + (root_ / "plain") + ": not a directory"},
      {{}, "", "[WARN] lego failed: creating lego dir: mkdir : no such file or directory"},
  };
  // Files the client leaves are not copied after a failed run.
  const PemFixture left = certFor({"alpha"});
  clientLeavesPair("alpha", left);
  for (const Case& c : cases) {
    std::filesystem::remove_all(backup());
    std::filesystem::remove(root_ / "args");
    RunResult r = run({"cert", "--domains", "alpha", "--email", "ops@example.com", "--backup-dir",
                       backup(), "--lego-dir", c.legoDir},
                      c.env);
    EXPECT_EQ(r.exitCode, 0) << c.warning << r.err;
    const std::vector<std::string> lines = messages(r);
    ASSERT_GE(lines.size(), 3u) << c.warning;
    EXPECT_EQ(lines[0], "[INFO] Requesting LE certificates via lego...");
    EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
                ElementsAre(c.warning, "[INFO] Generating self-signed fallback certs",
                            "[INFO] Self-signed cert generated for alpha"));
    EXPECT_NE(readFile(stored("alpha").key), left.key) << c.warning;
    if (c.legoDir != legoDir()) {
      EXPECT_THAT(clientArgs(), IsEmpty()) << "client run without its directory";
    }
  }
}

// Only the test build reads the bound the tests shorten: in the shipped
// build no environment of root's can cut the client's bound.
TEST_F(CertCommandTest, ShippedBuildIgnoresTheTestBound) {
  testutil::RunOptions options;
  options.env = {{"PATH", root_ / "bin"},
                 {"STANDIN_ARGS", root_ / "args"},
                 {"STANDIN_SLEEP", "2"},
                 {"STANDIN_PID", root_ / "pid"},
                 {"ORVANE_TEST_COMMAND_TIMEOUT_MS", "300"}};
  options.cwd = root_.path();
  RunResult r = testutil::runProgramForTest(
      {testutil::toolPath(), "cert", "--domains", "alpha", "--email", "ops@example.com",
       "--backup-dir", backup(), "--lego-dir", legoDir()},
      options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(messages(r), ElementsAre("[INFO] Requesting LE certificates via lego...",
                                       runningLine({"alpha"}), notFound("alpha")));
}

TEST_F(CertCommandTest, ClientFilesAreCopiedForEachDomain) {
  const PemFixture leaf = certFor({"alpha"});
  const std::string chain = leaf.cert + certtest::otherIssuerCert().cert;
  clientLeaves("alpha.crt", chain);
  clientLeaves("alpha.key", leaf.key);
  clientLeaves("gamma.crt", certFor({"gamma"}).cert);  // no key: not copied
  // A wider mode on an existing key is narrowed.
  storeFiles("alpha", "old\n", "old key\n");
  ::chmod(stored("alpha").key.c_str(), 0644);
  storeFiles("gamma", "old gamma\n", "old key\n");

  RunResult r = cert("alpha,beta,gamma");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(messages(r), ElementsAre("[INFO] alpha: cert is self-signed, reissuing",
                                       "[INFO] Requesting LE certificates via lego...",
                                       runningLine({"alpha", "beta", "gamma"}),
                                       "[OK] Certificate obtained for alpha", notFound("beta"),
                                       notFound("gamma")));
  EXPECT_EQ(readFile(stored("alpha").cert), chain);
  EXPECT_EQ(readFile(stored("alpha").key), leaf.key);
  EXPECT_EQ(modeOf(stored("alpha").key), 0600u);
  EXPECT_EQ(readFile(stored("gamma").cert), "old gamma\n");
  EXPECT_FALSE(testutil::fileExists(stored("beta").cert));

  // Files of an earlier run are not the client's answer to this one.
  std::filesystem::remove_all(backup());
  r = cert("alpha", {{"STANDIN_FILES", ""}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(messages(r), ElementsAre("[INFO] Requesting LE certificates via lego...",
                                       runningLine({"alpha"}), notFound("alpha")));
  EXPECT_FALSE(testutil::fileExists(stored("alpha").cert));
}

// The client stores one certificate for the whole list under the first
// domain's name: later domains it names get that pair.
TEST_F(CertCommandTest, LaterDomainsShareTheFirstDomainsCertificate) {
  const PemFixture shared = certFor({"alpha.test", "Beta.Test"});
  clientLeavesPair("alpha.test", shared);

  RunResult r = cert("alpha.test,beta.test,gamma.test");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(messages(r),
              ElementsAre("[INFO] Requesting LE certificates via lego...",
                          runningLine({"alpha.test", "beta.test", "gamma.test"}),
                          "[OK] Certificate obtained for alpha.test",
                          "[OK] Certificate obtained for beta.test", notFound("gamma.test")));
  EXPECT_EQ(readFile(stored("beta.test").cert), shared.cert);
  EXPECT_EQ(readFile(stored("beta.test").key), shared.key);
  EXPECT_EQ(modeOf(stored("beta.test").key), 0600u);
  EXPECT_FALSE(testutil::fileExists(stored("gamma.test").cert));
}

TEST_F(CertCommandTest, UnwritableFilesAreReportedWithExitStatusOne) {
  const PemFixture alpha = certFor({"alpha"});
  clientLeavesPair("alpha", alpha);
  clientLeavesPair("beta", certFor({"beta"}));
  // beta's domain directory cannot exist: a file holds its name.
  std::filesystem::create_directories(backup());
  writeFile(backup() + "/beta", "");
  const std::string betaDir = backup() + "/beta";

  RunResult r = cert("beta,alpha");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(messages(r), ElementsAre("[INFO] Requesting LE certificates via lego...",
                                       runningLine({"beta", "alpha"}),
                                       "[WARN] beta: open " + betaDir + ": not a directory",
                                       "[OK] Certificate obtained for alpha",
                                       "Failed to write certificate files"));
  EXPECT_EQ(readFile(stored("alpha").key), alpha.key);

  // The same through the self-signed fallback.
  std::filesystem::remove_all(stored("alpha").dir);
  r = cert("beta,alpha", {{"PATH", root_ / "nolego"}});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(messages(r),
              ElementsAre("[WARN] lego not found (install with 'orvane-tool install-lego')",
                          "[INFO] Generating self-signed fallback certs",
                          "[WARN] beta: open " + betaDir + ": not a directory",
                          "[INFO] Self-signed cert generated for alpha",
                          "Failed to write certificate files"));
}

// What the client left is checked before it replaces anything: a pair that
// fails the checks leaves the stored pair as it was and makes the run fail; a
// pair from an earlier run is no answer of this one.
TEST_F(CertCommandTest, ClientOutputIsCheckedBeforeItReplacesAPair) {
  const PemFixture good = certFor({"alpha"});
  CertSpec ended;
  ended.dnsNames = {"alpha"};
  ended.notAfterFromNow = -60;
  const std::string certs = legoDir() + "/certificates";
  struct Case {
    const char* name;
    std::string cert, key;
    bool earlierRun;  // left before the run, not written by it
    std::string warning;  // empty: not found, exit status 0
    std::string after = {};  // what else happens in the client's directory during the run
  };
  const Case cases[] = {
      {"garbage and an empty key", "garbage\n", "", false,
       "[WARN] alpha: " + certs + "/alpha.crt: not a certificate"},
      {"certificate for another name", certFor({"other"}).cert, certFor({"other"}).key, false,
       "[WARN] alpha: " + certs + "/alpha.crt: does not name alpha"},
      {"ended certificate", certtest::makeCert(ended).cert, certtest::makeCert(ended).key, false,
       "[WARN] alpha: " + certs + "/alpha.crt: not valid now"},
      {"key of another certificate", good.cert, certFor({"alpha"}).key, false,
       "[WARN] alpha: " + certs + "/alpha.key: not the key of " + certs + "/alpha.crt"},
      {"good pair of an earlier run", good.cert, good.key, true, ""},
      // Written during the run, but not the tool's user's files.
      {"key of another user", good.cert, good.key, false,
       "[WARN] alpha: " + certs + "/alpha.key: owned by uid 65534, not by the tool's user",
       "chown 65534 alpha.key"},
      {"certificate of another user", good.cert, good.key, false,
       "[WARN] alpha: " + certs + "/alpha.crt: owned by uid 65534, not by the tool's user",
       "chown 65534 alpha.crt"},
      {"hard-linked key", good.cert, good.key, false,
       "[WARN] alpha: " + certs + "/alpha.key: has 2 links", "ln alpha.key ../linked.key"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(legoDir());
    std::filesystem::remove_all(root_ / "files");
    std::filesystem::create_directories(root_ / "files");
    const PemFixture old = certtest::otherIssuerCert();
    storeGood("alpha", old);
    if (c.earlierRun) {
      ASSERT_NO_FATAL_FAILURE(earlierRunLeft("alpha", {c.cert, c.key}, 3600));
    } else {
      clientLeaves("alpha.crt", c.cert);
      clientLeaves("alpha.key", c.key);
    }
    if (!c.after.empty() && ::geteuid() != 0) continue;  // chown needs root
    RunResult r = cert("alpha", {{"STANDIN_AFTER", c.after}});
    std::vector<std::string> want = {"[INFO] alpha: cert is self-signed, reissuing",
                                     "[INFO] Requesting LE certificates via lego...",
                                     runningLine({"alpha"})};
    if (c.warning.empty()) {
      want.push_back(notFound("alpha"));
    } else {
      want.push_back(c.warning);
      want.push_back("Failed to write certificate files");
    }
    EXPECT_EQ(r.exitCode, c.warning.empty() ? 0 : 1) << c.name << r.err;
    EXPECT_THAT(messages(r), ElementsAreArray(want)) << c.name;
    EXPECT_EQ(readFile(stored("alpha").cert), old.cert) << c.name;
    EXPECT_EQ(readFile(stored("alpha").key), old.key) << c.name;
  }
}

// A run for beta.test alone left beta.test's own pair; a later run for both
// gets one certificate under alpha.test's name. The old single-name pair must
// not win for beta.test.
TEST_F(CertCommandTest, FreshSharedCertificateWinsOverAStaleOwnFile) {
  ASSERT_NO_FATAL_FAILURE(earlierRunLeft("beta.test", certFor({"beta.test"}), 86400));
  const PemFixture shared = certFor({"alpha.test", "beta.test"});
  clientLeavesPair("alpha.test", shared);

  RunResult r = cert("alpha.test,beta.test");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(messages(r), ElementsAre("[INFO] Requesting LE certificates via lego...",
                                       runningLine({"alpha.test", "beta.test"}),
                                       "[OK] Certificate obtained for alpha.test",
                                       "[OK] Certificate obtained for beta.test"));
  EXPECT_EQ(readFile(stored("beta.test").cert), shared.cert);
  EXPECT_EQ(readFile(stored("beta.test").key), shared.key);
}

// The pair under the first domain's name, where the client stores one
// certificate for the whole list, is looked at before a domain's own: a
// pair under a later domain's name, even one written in this run, is not
// the client's answer for it when the first pair lists it.
TEST_F(CertCommandTest, FirstDomainsPairIsLookedAtFirst) {
  const PemFixture shared = certFor({"alpha.test", "beta.test"});
  clientLeavesPair("alpha.test", shared);
  clientLeavesPair("beta.test", certFor({"beta.test"}));

  RunResult r = cert("alpha.test,beta.test");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(stored("beta.test").cert), shared.cert);
  EXPECT_EQ(readFile(stored("beta.test").key), shared.key);
}

// The client names its files after the ASCII form of a domain, with "*"
// replaced by "_"; the backup directory keeps the name as given.
TEST_F(CertCommandTest, ClientFilesAreFoundUnderTheClientsNames) {
  struct Case {
    std::string domain;
    std::string fileBase;
    std::string dnsName;
  };
  const Case cases[] = {
      {"b\xc3\xbc" "cher.test", "xn--bcher-kva.test", "xn--bcher-kva.test"},
      {"*.example.com", "_.example.com", "*.example.com"},
      {"*.b\xc3\xbc" "cher.test", "_.xn--bcher-kva.test", "*.xn--bcher-kva.test"},
      // The client keeps the letter case the name gives; IDNA 2008 lowers it.
      {"B\xc3\xbc" "cher.Test", "xn--Bcher-kva.Test", "xn--bcher-kva.test"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_ / "files");
    std::filesystem::create_directories(root_ / "files");
    const PemFixture pair = certFor({c.dnsName});
    clientLeavesPair(c.fileBase, pair);
    RunResult r = cert(c.domain);
    EXPECT_EQ(r.exitCode, 0) << c.domain << r.err;
    EXPECT_THAT(messages(r), ElementsAre("[INFO] Requesting LE certificates via lego...",
                                         runningLine({c.domain}),
                                         "[OK] Certificate obtained for " + c.domain));
    EXPECT_EQ(readFile(stored(c.domain).cert), pair.cert) << c.domain;
    EXPECT_EQ(readFile(stored(c.domain).key), pair.key) << c.domain;
  }
}

// A symbolic link (or a FIFO) where the tool reads or writes a file or a
// domain directory: nothing is read from or written through it, its target
// is unchanged, the domain gets a warning naming the path, and the run ends
// with exit status 1.
TEST_F(CertCommandTest, LinksWhereFilesShouldBeAreRefused) {
  const std::string outside = root_ / "outside";
  const std::string certs = legoDir() + "/certificates";
  struct Case {
    const char* name;
    std::string path;  // what is replaced by a link to `outside` (or a FIFO)
    bool fifo;
    bool client;  // the stand-in client runs, else the self-signed fallback
    std::string reason;
  };
  const Case cases[] = {
      {"certificate", stored("alpha").cert, false, true, "is a symbolic link"},
      {"key", stored("alpha").key, false, true, "is a symbolic link"},
      {"key, fallback", stored("alpha").key, false, false, "is a symbolic link"},
      {"domain directory", stored("alpha").dir, false, true, "is a symbolic link"},
      {"domain directory, fallback", stored("alpha").dir, false, false, "is a symbolic link"},
      {"FIFO as certificate", stored("alpha").cert, true, true, "is not a regular file"},
  };
  const PemFixture pair = certFor({"alpha"});
  for (const Case& c : cases) {
    std::filesystem::remove_all(backup());
    std::filesystem::remove_all(legoDir());
    std::filesystem::remove_all(outside);
    std::filesystem::remove_all(root_ / "files");
    std::filesystem::create_directories(root_ / "files");
    std::filesystem::create_directories(stored("alpha").dir);
    std::filesystem::create_directories(certs);
    // The stand-in writes a fresh pair, except the file that is the link.
    if (c.path != certs + "/alpha.crt" && c.path != certs) clientLeaves("alpha.crt", pair.cert);
    if (c.path != certs + "/alpha.key" && c.path != certs) clientLeaves("alpha.key", pair.key);
    const bool dir = c.path == stored("alpha").dir || c.path == certs;
    std::filesystem::remove_all(c.path);
    if (dir) {
      std::filesystem::create_directories(outside);
      writeFile(outside + "/fullchain.pem", "outside\n", 0640);
    } else {
      writeFile(outside, "outside\n", 0640);
    }
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0644), 0) << c.name;
    } else {
      ASSERT_EQ(::symlink(outside.c_str(), c.path.c_str()), 0) << c.name;
    }

    std::map<std::string, std::string> env;
    if (!c.client) env["PATH"] = root_ / "nolego";
    RunResult r = cert("alpha", env);
    ASSERT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name << r.err;
    EXPECT_THAT(messages(r), Contains("[WARN] alpha: " + c.path + ": " + c.reason)) << c.name;
    EXPECT_EQ(messages(r).back(), "Failed to write certificate files") << c.name;
    const std::string target = dir ? outside + "/fullchain.pem" : outside;
    EXPECT_EQ(readFile(target), "outside\n") << c.name;
    EXPECT_EQ(modeOf(target), 0640u) << c.name;
    if (dir) {
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside),
                              std::filesystem::directory_iterator()),
                1)
          << c.name;
    }
  }
}

// The uid of the other user in the tests of hostile layouts: "nobody".
constexpr uid_t kOtherUid = 65534;

// A directory layout another user prepared around --backup-dir or
// --lego-dir: the run is refused with one "[WARN]" line naming the directory
// and why (exit status 1) before the client runs, and the files the layout
// points at are unchanged.
TEST_F(CertCommandTest, HostileDirectoryLayoutsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories another owner";
  const std::string victim = root_ / "victim";  // another service's certificates
  const std::string shared = root_ / "shared";  // the other user's directory
  const std::string sticky = root_ / "sticky";  // like /tmp
  auto own = [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0); };
  auto link = [&](const std::string& path) { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); };
  auto mkdir = [](const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    std::string flag;  // "--backup-dir" or "--lego-dir"
    std::string dir;   // its value
    std::function<void()> make;
    std::string why;   // the refusal after "<flag> <dir> refused: "
    bool swap = false;  // a thread swaps shared/certs for a link to the victim meanwhile
  };
  const std::string certs = legoDir() + "/certificates";
  const std::vector<Case> cases = {
      {"parent owned by another user", "--backup-dir", shared + "/certs",
       [&] { mkdir(shared, 0755); own(shared); mkdir(shared + "/certs", 0755); },
       shared + ": owned by uid 65534, not by root or the tool's user"},
      {"link in another user's parent", "--backup-dir", shared + "/certs",
       [&] { mkdir(shared, 0755); own(shared); link(shared + "/certs"); },
       shared + ": owned by uid 65534, not by root or the tool's user"},
      {"swapped for a link while the tool runs", "--backup-dir", shared + "/certs",
       [&] { mkdir(shared, 0755); own(shared); },
       shared + ": owned by uid 65534, not by root or the tool's user", true},
      {"parent writable by its group", "--backup-dir", shared + "/certs",
       [&] { mkdir(shared, 0775); },
       shared + ": writable by its group (mode 0775)"},
      {"parent writable by all, not sticky", "--backup-dir", shared + "/certs",
       [&] { mkdir(shared, 0777); },
       shared + ": writable by others (mode 0777)"},
      {"the directory itself a link", "--backup-dir", root_ / "certs",
       [&] { link(root_ / "certs"); }, (root_ / "certs") + ": is a symbolic link"},
      {"sticky parent, next component another user's", "--backup-dir", sticky + "/certs",
       [&] { mkdir(sticky, 01777); mkdir(sticky + "/certs", 0755); own(sticky + "/certs"); },
       sticky + "/certs: owned by uid 65534, not by root or the tool's user"},
      {"sticky parent, next component a link", "--backup-dir", sticky + "/certs",
       [&] { mkdir(sticky, 01777); link(sticky + "/certs"); },
       sticky + "/certs: is a symbolic link"},
      {"sticky directory as the backup directory", "--backup-dir", sticky,
       [&] { mkdir(sticky, 01777); }, sticky + ": writable by others (mode 1777)"},
      {"client's directory in another user's parent", "--lego-dir", shared + "/lego",
       [&] { mkdir(shared, 0755); own(shared); },
       shared + ": owned by uid 65534, not by root or the tool's user"},
      // The client writes a new key into an existing file of that name.
      {"client's key file of another user", "--lego-dir", legoDir(),
       [&] {
         std::filesystem::create_directories(certs);
         writeFile(certs + "/alpha.key", "", 0644);
         own(certs + "/alpha.key");
       },
       certs + "/alpha.key: owned by uid 65534, not by root or the tool's user"},
      {"client's key file a hard link", "--lego-dir", legoDir(),
       [&] {
         std::filesystem::create_directories(certs);
         ASSERT_EQ(::link((victim + "/privkey.pem").c_str(), (certs + "/alpha.key").c_str()), 0);
       },
       certs + "/alpha.key: has 2 links"},
      {"client's certificate a link", "--lego-dir", legoDir(),
       [&] {
         std::filesystem::create_directories(certs);
         ASSERT_EQ(::symlink((victim + "/fullchain.pem").c_str(), (certs + "/alpha.crt").c_str()), 0);
       },
       certs + "/alpha.crt: is a symbolic link"},
      {"client's certificates directory a link", "--lego-dir", legoDir(),
       [&] { std::filesystem::create_directories(legoDir()); link(certs); },
       certs + ": is a symbolic link"},
  };
  clientLeavesPair("alpha", certFor({"alpha"}));
  for (const Case& c : cases) {
    for (const std::string& d : {shared, sticky, root_ / "certs", legoDir(), backup(), victim}) {
      std::filesystem::remove_all(d);
    }
    std::filesystem::remove(root_ / "args");
    std::filesystem::create_directories(victim);
    writeFile(victim + "/fullchain.pem", "victim cert\n", 0644);
    writeFile(victim + "/privkey.pem", "victim key\n", 0600);
    ASSERT_NO_FATAL_FAILURE(c.make()) << c.name;

    std::atomic<bool> done = false;
    std::thread swapper;
    if (c.swap) {
      // Bounded: at most 20000 swaps, and none once the run has ended.
      swapper = std::thread([&] {
        const std::string at = shared + "/certs";
        for (int i = 0; i < 20000 && !done; ++i) {
          std::filesystem::remove_all(at);
          if (i % 2 == 0) {
            ::mkdir(at.c_str(), 0755);
          } else {
            ::symlink(victim.c_str(), at.c_str());
          }
        }
      });
    }
    std::vector<std::string> args = {"cert",    "--domains",       "alpha",
                                      "--email", "ops@example.com", "--backup-dir",
                                      backup(),  "--lego-dir",      legoDir()};
    *std::find(args.begin(), args.end(), c.flag == "--backup-dir" ? backup() : legoDir()) = c.dir;
    RunResult r = run(args);
    done = true;
    if (swapper.joinable()) swapper.join();

    EXPECT_EQ(r.exitCode, 1) << c.name << r.err;
    ASSERT_FALSE(messages(r).empty()) << c.name;
    EXPECT_EQ(messages(r).back(), "[WARN] " + c.flag + " " + c.dir + " refused: " + c.why)
        << c.name;
    EXPECT_THAT(clientArgs(), IsEmpty()) << c.name;
    EXPECT_EQ(readFile(victim + "/fullchain.pem"), "victim cert\n") << c.name;
    EXPECT_EQ(readFile(victim + "/privkey.pem"), "victim key\n") << c.name;
    EXPECT_EQ(modeOf(victim + "/privkey.pem"), 0600u) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim),
                            std::filesystem::directory_iterator()),
              2)
        << c.name;
  }

  // A sticky parent passes when the next component is root's: the run goes on.
  for (const std::string& d : {sticky, legoDir()}) std::filesystem::remove_all(d);
  ASSERT_NO_FATAL_FAILURE(mkdir(sticky, 01777));
  RunResult r = run({"cert", "--domains", "alpha", "--email", "ops@example.com", "--backup-dir",
                     sticky + "/certs", "--lego-dir", sticky + "/lego"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(messages(r), Contains("[OK] Certificate obtained for alpha"));
}

// In a sticky directory (like /tmp) another user races the tool for the
// backup directory's name, swapping in a link to another service's
// certificates as fast as she can. Each run either makes the directory
// itself and writes into it, or finds her link and refuses; her link is
// never followed.
TEST_F(CertCommandTest, SwapRaceInAStickyDirectoryNeverRedirectsAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  if (!testutil::fileExists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // she may pass through
  const std::string sticky = root_ / "sticky";
  const std::string victim = root_ / "victim";
  ASSERT_EQ(::mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  std::filesystem::create_directories(victim);
  writeFile(victim + "/fullchain.pem", "victim cert\n", 0644);
  writeFile(victim + "/privkey.pem", "victim key\n", 0600);
  clientLeavesPair("alpha", certFor({"alpha"}));

  // Her loop: bounded, and killed once the runs are done.
  std::vector<std::string> argStore = {
      "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
      "i=0; while [ $i -lt 200000 ]; do rm -rf \"$1\" 2>/dev/null; "
      "ln -s \"$2\" \"$1\" 2>/dev/null; i=$((i+1)); done",
      "sh", sticky + "/certs", victim};
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t racer = -1;
  ASSERT_EQ(::posix_spawn(&racer, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  // She is at work once her first link is there (at most 5 s).
  for (int i = 0; i < 100 && !std::filesystem::is_symlink(sticky + "/certs"); ++i) {
    ::usleep(50 * 1000);
  }
  int refused = 0;
  for (int round = 0; round < 8; ++round) {
    // Each run races her for a name that is free again.
    std::filesystem::remove_all(sticky + "/certs");
    RunResult r = run({"cert", "--domains", "alpha", "--email", "ops@example.com",
                        "--backup-dir", sticky + "/certs", "--lego-dir", legoDir()});
    if (r.exitCode == 1) {
      ++refused;
      EXPECT_EQ(messages(r).back(), "[WARN] --backup-dir " + sticky + "/certs refused: " + sticky +
                                        "/certs: is a symbolic link")
          << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    EXPECT_EQ(readFile(victim + "/fullchain.pem"), "victim cert\n") << round;
    EXPECT_EQ(readFile(victim + "/privkey.pem"), "victim key\n") << round;
  }
  ::kill(racer, SIGKILL);
  int status = 0;
  ::waitpid(racer, &status, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim),
                          std::filesystem::directory_iterator()),
            2);
  // Her loop did run: some run found her link.
  EXPECT_GT(refused, 0);
}

// Under umask 000 nothing the tool makes is group- or world-writable.
TEST_F(CertCommandTest, ModesDoNotDependOnTheUmask) {
  clientLeavesPair("alpha", certFor({"alpha"}));
  for (bool client : {true, false}) {
    std::filesystem::remove_all(root_ / "new");
    std::map<std::string, std::string> env;
    if (!client) env["PATH"] = root_ / "nolego";
    const mode_t old = ::umask(0);
    RunResult r = run({"cert", "--domains", "alpha", "--email", "ops@example.com", "--backup-dir",
                       root_ / "new/backup", "--lego-dir", root_ / "new/lego"},
                      env);
    ::umask(old);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const DomainFiles files = domainFiles(root_ / "new/backup", "alpha");
    EXPECT_EQ(modeOf(files.cert), 0644u) << client;
    EXPECT_EQ(modeOf(files.key), 0600u) << client;
    EXPECT_EQ(modeOf(files.dir), 0755u) << client;
    EXPECT_EQ(modeOf(root_ / "new/backup"), 0755u) << client;
    EXPECT_EQ(modeOf(root_ / "new"), 0755u) << client;
    if (client) {
      EXPECT_EQ(modeOf(root_ / "new/lego"), 0755u);
    }
  }
}

// True when process `pid` no longer runs: gone, or ended and not yet reaped
// by whoever inherited it.
bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(") ");
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

// A signal that ends the tool while the client runs ends the client too,
// instead of leaving it behind, and the tool ends as that signal ends it;
// a SIGKILL, which the tool cannot see, ends the client through the death
// signal the tool set for it.
TEST_F(CertCommandTest, SignalToTheToolEndsTheClient) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGKILL}) {
    const std::string pidFile = root_ / "pid";
    std::filesystem::remove(pidFile);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("PATH=")) continue;
      envStore.emplace_back(*e);
    }
    envStore.push_back("PATH=" + (root_ / "bin"));
    envStore.push_back("STANDIN_ARGS=" + (root_ / "args"));
    envStore.push_back("STANDIN_SLEEP=60");
    envStore.push_back("STANDIN_PID=" + pidFile);
    std::vector<std::string> argStore = {testutil::toolPath(), "cert",      "--domains",
                                         "alpha",              "--email",   "ops@example.com",
                                         "--backup-dir",       backup(),    "--lego-dir",
                                         legoDir()};
    std::vector<char*> argv, envp;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t tool = -1;
    ASSERT_EQ(::posix_spawn(&tool, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);

    // The client has started once it wrote its process id (at most 10 s).
    pid_t client = 0;
    for (int i = 0; i < 200 && client <= 0; ++i) {
      client = std::atoi(readFile(pidFile).c_str());
      if (client <= 0) ::usleep(50 * 1000);
    }
    ASSERT_GT(client, 0) << "the client did not start";
    ASSERT_EQ(::kill(tool, sig), 0);

    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 200 && ended == 0; ++i) {  // at most 10 s
      ended = ::waitpid(tool, &status, WNOHANG);
      if (ended == 0) ::usleep(50 * 1000);
    }
    if (ended == 0) {
      ::kill(tool, SIGKILL);
      ::kill(client, SIGKILL);
      ::waitpid(tool, &status, 0);
      FAIL() << "the tool did not end after signal " << sig;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " status " << status;
    // The client was the tool's child: reaped by it, or (after SIGKILL)
    // ended and handed to the system's reaper (at most 5 s).
    bool gone = processEnded(client);
    for (int i = 0; i < 100 && !gone && sig == SIGKILL; ++i) {
      ::usleep(50 * 1000);
      gone = processEnded(client);
    }
    if (!gone) ::kill(client, SIGKILL);
    EXPECT_TRUE(gone) << "the client was left running after signal " << sig;
    EXPECT_FALSE(testutil::fileExists(stored("alpha").cert)) << sig;
  }
}

}  // namespace
}  // namespace orvane
