// End-to-end tests of the cert command against the real ACME client and a
// local ACME test server. The whole test process moves into a private network
// namespace that has only loopback before anything starts, so neither the
// client nor the server can reach beyond 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/process.h"
#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using ::testing::IsSupersetOf;
using testutil::modeOf;
using testutil::RunResult;

// The project's script that starts and stops the local ACME server.
std::string serverScript() { return ORVANE_SOURCE_DIR "/tools/orvane-tool/testutil/acme-server"; }

// Brings the loopback interface of the current network namespace up.
bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

// True when the line sequence `want` appears in `got` in order (the client's
// own log lines come in between).
bool inOrder(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  size_t i = 0;
  for (const std::string& line : got) {
    if (i < want.size() && line == want[i]) ++i;
  }
  return i == want.size();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class CertAcmeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite;
    if (::geteuid() != 0) {
      suite_->skip = "needs root (the ACME client binds port 80)";
      return;
    }
    for (const char* program : {"lego", "pebble", "pebble-challtestsrv", "openssl", "python3"}) {
      auto found = lookPath(program);
      if (!found) {
        suite_->skip = std::string(program) +
                       " is not installed (apt-get install lego pebble openssl python3)";
        return;
      }
      if (std::string_view(program) == "lego") suite_->legoDir = cleanPath(*found + "/..");
    }
    if (!fileExists(serverScript())) {
      suite_->skip = "ACME test server script not found: " + serverScript();
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      suite_->skip =
          std::string("cannot create a private network namespace: ") + std::strerror(errno);
      return;
    }
    suite_->inNamespace = true;
    if (!loopbackUp()) {
      suite_->error = "cannot bring up the loopback interface";
      return;
    }
    testutil::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    RunResult started = testutil::runProgramForTest(
        {"/bin/bash", serverScript(), "start", suite_->dir.path()}, options);
    if (started.exitCode != 0) {
      suite_->error = "starting the ACME test server failed: " + started.err;
      return;
    }
    suite_->started = true;
    std::istringstream env(testutil::readFile(suite_->dir / "env"));
    for (std::string line; std::getline(env, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) suite_->env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!suite_->env.contains("HTTPS_PROXY")) suite_->error = "the server's environment is empty";
  }

  static void TearDownTestSuite() {
    if (suite_->started) {
      testutil::RunOptions options;
      options.timeout = std::chrono::seconds(30);
      testutil::runProgramForTest({"/bin/bash", serverScript(), "stop", suite_->dir.path()},
                                  options);
    }
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!suite_->skip.empty()) GTEST_SKIP() << suite_->skip;
    ASSERT_TRUE(suite_->error.empty()) << suite_->error;
    ASSERT_TRUE(suite_->inNamespace);
  }

  // Runs `cert` with the real client on PATH and the server's environment;
  // every test uses its own backup and client directories.
  RunResult cert(const std::string& name, const std::string& domains, int domainCount) {
    testutil::RunOptions options;
    options.env = suite_->env;
    options.env["PATH"] = suite_->legoDir;
    options.cwd = suite_->dir.path();
    options.timeout = std::chrono::seconds(20 + 20 * domainCount);
    return testutil::runTool({"cert", "--domains", domains, "--email", "ops@example.com",
                              "--backup-dir", backup(name), "--lego-dir", legoDir(name)},
                             options);
  }

  static std::string backup(const std::string& name) { return suite_->dir / (name + "-backup"); }
  static std::string legoDir(const std::string& name) { return suite_->dir / (name + "-lego"); }

  static std::string runningLine(const std::string& name, const std::string& domainFlags) {
    return "  Running: " + joinPath(suite_->legoDir, "lego") +
           " --email ops@example.com --http --http.port :80 --path " + legoDir(name) +
           " --accept-tos " + domainFlags + " run";
  }

  struct Suite {
    std::string skip;
    std::string error;
    bool inNamespace = false;
    bool started = false;
    std::string legoDir;  // the directory holding the real client
    testutil::TempDir dir;
    std::map<std::string, std::string> env;
  };
  static Suite* suite_;
};

CertAcmeTest::Suite* CertAcmeTest::suite_ = nullptr;

size_t pemBlocks(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("-----BEGIN "); at != std::string::npos;
       at = text.find("-----BEGIN ", at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(CertAcmeTest, TwoDomainsAreIssuedAndReissuedOnTheNextRun) {
  const std::vector<std::string> issued = {
      "[INFO] Requesting LE certificates via lego...",
      runningLine("two", "--domains alpha.test --domains beta.test"),
      "[OK] Certificate obtained for alpha.test", "[OK] Certificate obtained for beta.test"};
  RunResult r = cert("two", "alpha.test,beta.test", 2);
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(inOrder(issued, testutil::logMessages(r.err))) << r.err;

  const DomainFiles alpha = domainFiles(backup("two"), "alpha.test");
  const DomainFiles beta = domainFiles(backup("two"), "beta.test");
  const std::string chain = testutil::readFile(alpha.cert);
  EXPECT_EQ(pemBlocks(chain), 2u) << chain;  // leaf and intermediate
  X509Ptr leaf = readFirstCertificate(alpha.cert);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(certListsDNSName(leaf.get(), "alpha.test"));
  EXPECT_TRUE(certListsDNSName(leaf.get(), "beta.test"));
  EXPECT_FALSE(isCertExpired(alpha.cert, kRenewThreshold));
  EXPECT_FALSE(isCertFromLE(alpha.cert));  // the test authority names no organisation
  EXPECT_EQ(modeOf(alpha.key), 0600u);
  // The later domain holds the same pair, which the client stored only once.
  EXPECT_EQ(testutil::readFile(beta.cert), chain);
  EXPECT_EQ(testutil::readFile(beta.key), testutil::readFile(alpha.key));
  EXPECT_EQ(modeOf(beta.key), 0600u);

  // The next run finds a certificate not from the public authority and reissues.
  std::vector<std::string> again = issued;
  again.insert(again.begin(), "[INFO] alpha.test: cert is self-signed, reissuing");
  r = cert("two", "alpha.test,beta.test", 2);
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(inOrder(again, testutil::logMessages(r.err))) << r.err;
  EXPECT_NE(testutil::readFile(alpha.cert), chain);
  EXPECT_EQ(testutil::readFile(beta.cert), testutil::readFile(alpha.cert));
}

// A run for beta.test alone leaves beta.test's own pair among the client's
// files; the next run, for an internationalised name and beta.test, gets one
// certificate stored under the first name's ASCII form. beta.test must get
// that new certificate, not its stale single-name one, and the first name's
// backup directory keeps the name as given.
TEST_F(CertAcmeTest, StaleSingleNameFileAndInternationalName) {
  RunResult r = cert("stale", "beta.test", 1);
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const DomainFiles beta = domainFiles(backup("stale"), "beta.test");
  const std::string single = testutil::readFile(beta.cert);

  const std::string idn = "b\xc3\xbc" "cher.test";
  r = cert("stale", idn + ",beta.test", 2);
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(inOrder({runningLine("stale", "--domains " + idn + " --domains beta.test"),
                       "[OK] Certificate obtained for " + idn,
                       "[OK] Certificate obtained for beta.test"},
                      testutil::logMessages(r.err)))
      << r.err;
  EXPECT_TRUE(fileExists(legoDir("stale") + "/certificates/xn--bcher-kva.test.crt"));
  const DomainFiles first = domainFiles(backup("stale"), idn);
  X509Ptr leaf = readFirstCertificate(first.cert);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(certListsDNSName(leaf.get(), "xn--bcher-kva.test"));
  EXPECT_TRUE(certListsDNSName(leaf.get(), "beta.test"));
  EXPECT_NE(testutil::readFile(beta.cert), single);
  EXPECT_EQ(testutil::readFile(beta.cert), testutil::readFile(first.cert));
  EXPECT_EQ(testutil::readFile(beta.key), testutil::readFile(first.key));
}

// The client writes a domain's new private key into the file of that name
// if there is one, keeping that file's owner: a file another user placed
// there would hand her the key. The run is refused before the client starts;
// once the file is gone the same run succeeds, with a key only root reads.
TEST_F(CertAcmeTest, KeyFileOfAnotherUserInTheClientsDirectoryIsRefused) {
  const std::string certs = legoDir("planted") + "/certificates";
  std::filesystem::create_directories(certs);
  const std::string planted = certs + "/a.test.key";
  testutil::writeFile(planted, "", 0644);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);

  RunResult r = cert("planted", "a.test", 1);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::vector<std::string> lines = testutil::logMessages(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[WARN] --lego-dir " + legoDir("planted") + " refused: " + planted +
                              ": owned by uid 65534, not by root or the tool's user");
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(fileExists(domainFiles(backup("planted"), "a.test").key));

  ASSERT_EQ(::unlink(planted.c_str()), 0);
  r = cert("planted", "a.test", 1);
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(inOrder({"[OK] Certificate obtained for a.test"}, testutil::logMessages(r.err)))
      << r.err;
  const DomainFiles files = domainFiles(backup("planted"), "a.test");
  ASSERT_EQ(::stat(files.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  X509Ptr leaf = readFirstCertificate(files.cert);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(certListsDNSName(leaf.get(), "a.test"));
}

TEST_F(CertAcmeTest, PortEightyHeldMakesTheClientFailAndSelfSignedFollows) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  const int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);

  RunResult r = cert("held", "alpha.test,beta.test", 2);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = testutil::logMessages(r.err);
  EXPECT_TRUE(inOrder({"[INFO] Requesting LE certificates via lego...",
                       runningLine("held", "--domains alpha.test --domains beta.test"),
                       "[WARN] lego failed: lego run failed: exit status 1",
                       "[INFO] Generating self-signed fallback certs",
                       "[INFO] Self-signed cert generated for alpha.test",
                       "[INFO] Self-signed cert generated for beta.test"},
                      lines))
      << joined(lines);
  for (const char* domain : {"alpha.test", "beta.test"}) {
    const DomainFiles files = domainFiles(backup("held"), domain);
    X509Ptr cert = readFirstCertificate(files.cert);
    ASSERT_TRUE(cert) << domain;
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    EXPECT_EQ(std::string(subject), std::string("/CN=") + domain);
    EXPECT_EQ(modeOf(files.key), 0600u) << domain;
  }
}

}  // namespace
}  // namespace orvane
