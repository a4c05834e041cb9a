// The cert command: flags, the decision over the stored certificates, and the
// choice between the dry-run report, issuance and the self-signed fallback.
#include "tools/orvane-tool/cert.h"

#include <sys/stat.h>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_issue.h"
#include "tools/orvane-tool/cert_names.h"
#include "tools/orvane-tool/cert_selfsigned.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/flags.h"
#include "tools/orvane-tool/process.h"
#include "tools/orvane-tool/test_hooks.h"

namespace orvane {

using tembra::errors::Error;

namespace {

// The end of validity of the stored certificate of `domain` when its stored
// files pass every test, else nothing; writes the reason when a stored
// certificate fails. Missing files, and a key that is not the certificate's,
// fail silently; a certificate file that is there but cannot be read (a link,
// a FIFO, over the size bound) fails as one that does not parse. Nothing is
// read through a symbolic link or from anything but a regular file.
std::optional<CertTime> storedCertIsGood(const Dir& backup, const std::string& domain) {
  auto dir = backup.sub(domain, false);
  if (!dir) return std::nullopt;
  auto certFile = readRegularFile(*dir, kCertFileName);
  if (!certFile && certFile.error().Is(ErrFileNotFound)) return std::nullopt;
  auto keyFile = readRegularFile(*dir, kKeyFileName);
  if (!keyFile) return std::nullopt;
  X509Ptr cert = certFile ? parseFirstCertificate(certFile->data) : X509Ptr();
  // A certificate beside a key that is not its own is no stored pair (a run
  // that ended between the two renames leaves one).
  if (cert && !keyMatchesCert(cert.get(), parsePrivateKey(keyFile->data).get())) {
    return std::nullopt;
  }
  if (!certFromLE(cert.get())) {
    logf("[INFO] {}: cert is self-signed, reissuing", domain);
    return std::nullopt;
  }
  if (isCertExpiredAt(cert.get(), std::chrono::system_clock::now(), kRenewThreshold)) {
    logf("[INFO] {}: cert expires soon, reissuing", domain);
    return std::nullopt;
  }
  return certNotAfter(cert.get());
}

// Ends the command with the refusal of the directory `flag` names: another
// user could change it or a directory on its way (or, for the client's
// directory, something in it).
[[noreturn]] void refuseDir(std::string_view flag, const std::string& path, const Error& why) {
  fatalf("[WARN] {} {} refused: {}", flag, path, why);
}

// Where install-lego puts the client.
constexpr std::string_view kInstalledLego = "/usr/local/bin/lego";

// The client on the search path, else the one install-lego installed (cron's
// search path, /usr/bin:/bin, does not hold /usr/local/bin) when no other
// user can change it or its directory; nothing when there is neither.
std::optional<std::string> findLego() {
  if (auto found = lookPath("lego")) return *found;
  const std::string path = testInstalledLego().value_or(std::string(kInstalledLego));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  auto dir = Dir::open(slash == 0 ? "/" : path.substr(0, slash));
  if (!dir || !isTrustedExecutable(*dir, std::string_view(path).substr(slash + 1))) {
    return std::nullopt;
  }
  return path;
}

// Ends the command after the self-signed fallback: only files that could not
// be written make it fail; other errors of the fallback are not reported.
void fallBackToSelfSigned(const std::vector<std::string>& domains, const Dir& backup) {
  logLine("[INFO] Generating self-signed fallback certs");
  if (generateSelfSigned(domains, backup).Is(ErrCertFilesNotWritten)) {
    fatalLine("Failed to write certificate files");
  }
}

}  // namespace

void runCert(const std::vector<std::string>& args) {
  FlagSet flags("cert");
  const std::string* domainList = flags.String("domains", "", "Comma-separated domain list");
  const std::string* email = flags.String("email", "", "ACME email");
  const std::string* backupDir =
      flags.String("backup-dir", "/opt/backup/certs", "Backup directory for certs");
  const std::string* legoDir =
      flags.String("lego-dir", "/opt/backup/lego", "Lego working directory");
  flags.Parse(args);
  // Nothing the command or the client it runs creates may be writable by
  // others, whatever umask it was started with.
  ::umask(::umask(0) | 022);

  if (domainList->empty() || email->empty()) fatalLine("--domains and --email are required");
  // An empty piece (a trailing or doubled comma) would name the backup
  // directory itself: it is skipped, with a warning.
  std::vector<std::string> domains;
  for (std::string& domain : parseDomains(*domainList)) {
    if (domain.empty()) {
      logLine("[WARN] Skipping an empty domain in --domains");
    } else {
      domains.push_back(std::move(domain));
    }
  }
  if (domains.empty()) fatalLine("--domains and --email are required");
  // Checked before anything is written or run: a refused name could point
  // the stored files, or the client's, outside their own directory, or forge
  // log lines; the client uses the email in a path.
  for (const std::string& domain : domains) {
    if (auto problem = domainProblem(domain)) fatalf("Invalid domain {}: {}", quote(domain), *problem);
  }
  if (!emailIsValid(*email)) fatalf("Invalid email {}", quote(*email));
  // Both directories, and every directory on their way, must be beyond the
  // reach of other users before anything is made, written or run.
  if (Error err = checkDirPath(*legoDir); err.Is(ErrUntrusted)) refuseDir("--lego-dir", *legoDir, err);
  auto backup = Dir::open(*backupDir, true);
  if (!backup) {
    if (backup.error().Is(ErrUntrusted)) refuseDir("--backup-dir", *backupDir, backup.error());
    fatalf("Failed to create backup dir: {}", backup.error());
  }
  // Temporary files of an interrupted run go first.
  for (const std::string& domain : domains) {
    if (auto dir = backup->sub(domain, false)) removeStrayTempFiles(*dir);
  }

  // The first domain that fails decides for the whole list; later ones are not looked at.
  std::vector<CertTime> expiries;
  for (const std::string& domain : domains) {
    auto expiry = storedCertIsGood(*backup, domain);
    if (!expiry) break;
    expiries.push_back(*expiry);
  }

  if (expiries.size() == domains.size()) {
    logLine("[OK] All certificates found in backup (dry-run)");
    for (size_t i = 0; i < domains.size(); ++i) {
      logf("  {} \u2014 expires {}", domains[i], formatRFC3339(expiries[i]));
    }
    return;
  }

  const std::optional<std::string> legoPath = findLego();
  if (!legoPath) {
    logLine("[WARN] lego not found (install with 'orvane-tool install-lego')");
    fallBackToSelfSigned(domains, *backup);
    return;
  }
  logLine("[INFO] Requesting LE certificates via lego...");
  Error err = obtainCertsLego(domains, *email, *backup, *legoDir, *legoPath);
  if (err.Is(ErrUntrusted)) refuseDir("--lego-dir", *legoDir, err);
  if (err.Is(ErrCertFilesNotWritten)) fatalLine("Failed to write certificate files");
  if (err) {
    logf("[WARN] lego failed: {}", err);
    fallBackToSelfSigned(domains, *backup);
  }
}

}  // namespace orvane
