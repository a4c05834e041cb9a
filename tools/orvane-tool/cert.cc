// The cert command: flags, the decision over the stored certificates, and the
// choice between the dry-run report, issuance and the self-signed fallback.
#include "tools/orvane-tool/cert.h"

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_issue.h"
#include "tools/orvane-tool/cert_names.h"
#include "tools/orvane-tool/cert_selfsigned.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/flags.h"
#include "tools/orvane-tool/process.h"

namespace orvane {

using tembra::errors::Error;

namespace {

// True when the stored files of `domain` pass every test; writes the reason
// when a stored certificate fails. A missing file fails silently.
bool storedCertIsGood(const std::string& domain, const DomainFiles& files) {
  if (!fileExists(files.cert) || !fileExists(files.key)) return false;
  if (!isCertFromLE(files.cert)) {
    logf("[INFO] {}: cert is self-signed, reissuing", domain);
    return false;
  }
  if (isCertExpired(files.cert, kRenewThreshold)) {
    logf("[INFO] {}: cert expires soon, reissuing", domain);
    return false;
  }
  return true;
}

// Ends the command after the self-signed fallback: only files that could not
// be written make it fail; other errors of the fallback are not reported.
void fallBackToSelfSigned(const std::vector<std::string>& domains, const std::string& backupDir) {
  logLine("[INFO] Generating self-signed fallback certs");
  if (generateSelfSigned(domains, backupDir).Is(ErrCertFilesNotWritten)) {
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

  if (domainList->empty() || email->empty()) fatalLine("--domains and --email are required");
  const std::vector<std::string> domains = parseDomains(*domainList);
  // Checked before anything is written or run: a refused name could point
  // the stored files, or the client's, outside their own directory, or forge
  // log lines; the client uses the email in a path.
  for (const std::string& domain : domains) {
    if (auto problem = domainProblem(domain)) fatalf("Invalid domain {}: {}", quote(domain), *problem);
  }
  if (!emailIsValid(*email)) fatalf("Invalid email {}", quote(*email));
  if (Error err = makeDirs(*backupDir)) fatalf("Failed to create backup dir: {}", err);

  // The first domain that fails decides for the whole list; later ones are not looked at.
  bool needIssue = false;
  for (const std::string& domain : domains) {
    if (!storedCertIsGood(domain, domainFiles(*backupDir, domain))) {
      needIssue = true;
      break;
    }
  }

  if (!needIssue) {
    logLine("[OK] All certificates found in backup (dry-run)");
    for (const std::string& domain : domains) {
      logf("  {} \u2014 expires {}", domain,
           formatRFC3339(getCertExpiry(domainFiles(*backupDir, domain).cert)));
    }
    return;
  }

  auto legoPath = lookPath("lego");
  if (!legoPath) {
    logLine("[WARN] lego not found (install with 'orvane-tool install-lego')");
    fallBackToSelfSigned(domains, *backupDir);
    return;
  }
  logLine("[INFO] Requesting LE certificates via lego...");
  Error err = obtainCertsLego(domains, *email, *backupDir, *legoDir, *legoPath);
  if (err.Is(ErrCertFilesNotWritten)) fatalLine("Failed to write certificate files");
  if (err) {
    logf("[WARN] lego failed: {}", err);
    fallBackToSelfSigned(domains, *backupDir);
  }
}

}  // namespace orvane
