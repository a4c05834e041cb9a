// Issuing certificates through the external ACME client.
#include "tools/orvane-tool/cert_issue.h"

#include <fmt/ranges.h>

#include <optional>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/process.h"

namespace orvane {

using tembra::errors::Error;

namespace {

// The client's two output files for one domain.
struct ClientFiles {
  std::string cert;
  std::string key;
  bool present() const { return fileExists(cert) && fileExists(key); }
};

ClientFiles clientFiles(const std::string& certDir, const std::string& domain) {
  return ClientFiles{joinPath(certDir, domain + ".crt"), joinPath(certDir, domain + ".key")};
}

// Copies a client pair to a domain's stored files.
bool copyPair(const std::string& domain, const ClientFiles& from, const DomainFiles& to) {
  return commitPair(domain, copyFile(from.cert, to.cert, 0644, FileMode::kKeepOrCreate),
                    copyFile(from.key, to.key, 0600, FileMode::kExact));
}

}  // namespace

std::vector<std::string> legoArgs(const std::vector<std::string>& domains, const std::string& email,
                                  const std::string& legoDir) {
  std::vector<std::string> args = {"--email", email,    "--http", "--http.port",
                                   ":80",     "--path", legoDir,  "--accept-tos"};
  for (const std::string& domain : domains) {
    args.push_back("--domains");
    args.push_back(domain);
  }
  args.push_back("run");
  return args;
}

Error obtainCertsLego(const std::vector<std::string>& domains, const std::string& email,
                      const std::string& backupDir, const std::string& legoDir,
                      const std::string& legoPath) {
  if (Error err = makeDirs(legoDir)) return Error::Wrap("creating lego dir", err);

  Command cmd{legoPath, legoArgs(domains, email, legoDir), Output::kInherit, Output::kInherit};
  logf("  Running: {} {}", legoPath, fmt::join(cmd.args, " "));
  if (auto ran = runProgram(cmd); !ran) return Error::Wrap("lego run failed", ran.error());

  const std::string certDir = joinPath(legoDir, "certificates");
  // The one certificate the client stores for the whole list, under the first
  // domain's name, read only when a later domain needs it.
  std::optional<ClientFiles> shared;
  auto sharedFor = [&](const std::string& domain) -> const ClientFiles* {
    if (domains.empty()) return nullptr;
    if (!shared) shared = clientFiles(certDir, domains.front());
    if (!shared->present()) return nullptr;
    X509Ptr cert = readFirstCertificate(shared->cert);
    return certListsDNSName(cert.get(), domain) ? &*shared : nullptr;
  };

  bool allWritten = true;
  for (const std::string& domain : domains) {
    const DomainFiles stored = domainFiles(backupDir, domain);
    (void)makeDirs(stored.dir);  // a failure shows as the files' write errors
    ClientFiles own = clientFiles(certDir, domain);
    const ClientFiles* from = own.present() ? &own : sharedFor(domain);
    if (from == nullptr) {
      logf("[WARN] Certificate files not found for {} in {}", domain, certDir);
      continue;
    }
    if (copyPair(domain, *from, stored)) {
      logf("[OK] Certificate obtained for {}", domain);
    } else {
      allWritten = false;
    }
  }
  return allWritten ? Error() : ErrCertFilesNotWritten;
}

}  // namespace orvane
