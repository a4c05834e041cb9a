// The cert command: flags, the decision over the stored certificates, and the
// choice between the dry-run report, issuance and the self-signed fallback.
#include "tools/orvane-tool/cert.h"

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_issue.h"
#include "tools/orvane-tool/cert_selfsigned.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/flags.h"
#include "tools/orvane-tool/process.h"

namespace orvane {

using tembra::errors::Error;

namespace {

// The white-space characters in UTF-8: the ASCII ones and the other Unicode
// characters with the White_Space property (NEL, no-break space, the
// typographic spaces, the line and paragraph separators, ideographic space).
constexpr std::string_view kSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// Strips white space (see kSpaces) from both ends.
std::string_view trimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        trimmed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        trimmed = true;
      }
    }
  }
  return s;
}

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

std::vector<std::string> parseDomains(std::string_view list) {
  std::vector<std::string> domains;
  for (size_t pos = 0;;) {
    const size_t comma = list.find(',', pos);
    domains.emplace_back(trimSpace(list.substr(pos, comma - pos)));
    if (comma == std::string_view::npos) return domains;
    pos = comma + 1;
  }
}

std::optional<std::string> findUnsafeDomain(const std::vector<std::string>& domains) {
  for (const std::string& d : domains) {
    if (d == "." || d == ".." || d.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return d;
    }
  }
  return std::nullopt;
}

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
  // Checked before anything is written or run: such a name would point the
  // stored files, and the client's, outside their own directory.
  if (auto unsafe = findUnsafeDomain(domains)) {
    fatalf("Invalid domain {}: must not contain \"/\" or a NUL byte, nor be \".\" or \"..\"",
           quote(*unsafe));
  }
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
