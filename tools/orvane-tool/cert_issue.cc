// Issuing certificates through the external ACME client.
#include "tools/orvane-tool/cert_issue.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/cert_names.h"
#include "tools/orvane-tool/cert_status.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/process.h"

namespace orvane {

using tembra::errors::Error;

namespace {

// The clock the kernel stamps file times with: a file written after a
// reading of it never carries an earlier time.
timespec fileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A pair the client left, read and checked.
struct ClientPair {
  std::string cert;
  std::string key;
};

// What the search of the client's files for one domain found.
struct Found {
  std::optional<ClientPair> pair;  // the pair to store
  Error problem;                   // or why nothing may be stored (a "[WARN] " line)
};

// Looks at the pair the client may have stored under `base` for `domain`.
// Nothing (and no problem) when it is absent, older than the run, or, unless
// `own`, a certificate that does not name the domain: such a pair is not for
// this domain. A pair under the domain's own name that was written in this run
// must be usable: a certificate that parses, lists the domain among its DNS
// names, is valid now and matches the key.
Found lookAt(const Dir& certs, const std::string& base, const std::string& domain,
             const std::string& ascii, bool own, const timespec& runStart) {
  const std::string crtName = base + ".crt";
  const std::string keyName = base + ".key";
  auto crt = readRegularFile(certs, crtName, kMaxPemFileSize, FileOwner::kTool);
  if (!crt) {
    if (crt.error().Is(ErrFileNotFound)) return {};
    return {std::nullopt, crt.error()};
  }
  if (before(crt->mtime, runStart)) return {};  // left by an earlier run
  X509Ptr cert = parseFirstCertificate(crt->data);
  const bool names = cert && certListsDNSName(cert.get(), ascii);
  if (!own && !names) return {};
  auto key = readRegularFile(certs, keyName, kMaxPemFileSize, FileOwner::kTool);
  if (!key) {
    if (key.error().Is(ErrFileNotFound)) return {};
    return {std::nullopt, key.error()};
  }
  if (before(key->mtime, runStart)) return {};
  const std::string crtPath = certs.pathOf(crtName);
  if (!cert) return {std::nullopt, Error::New(fmt::format("{}: not a certificate", crtPath))};
  if (!names) {
    return {std::nullopt, Error::New(fmt::format("{}: does not name {}", crtPath, domain))};
  }
  if (!certValidAt(cert.get(), std::chrono::system_clock::now())) {
    return {std::nullopt, Error::New(fmt::format("{}: not valid now", crtPath))};
  }
  PKeyPtr pkey = parsePrivateKey(key->data);
  if (!keyMatchesCert(cert.get(), pkey.get())) {
    return {std::nullopt, Error::New(fmt::format("{}: not the key of {}",
                                                 certs.pathOf(keyName), crtPath))};
  }
  return {ClientPair{std::move(crt->data), std::move(key->data)}, Error()};
}

// The base name under which the client stored the files of `domain`: its
// ASCII form, or the certificate file in `names` that differs from it only in
// the case of ASCII letters. The client keeps the case of the letters that a
// name gives (an internationalised "Bücher.test" becomes
// "xn--Bcher-kva.test"), where IDNA 2008 lowers them.
std::string clientBaseOf(const std::string& domain, const std::vector<std::string>& names) {
  const std::string base = clientFileBase(domainToASCII(domain).value_or(domain));
  const std::string crt = base + ".crt";
  if (std::ranges::find(names, crt) != names.end()) return base;
  for (const std::string& name : names) {
    if (equalFoldASCII(name, crt)) return name.substr(0, name.size() - 4);
  }
  return base;
}

// The client's pair for `domain`: the one the client stores for the whole
// list under the first domain's name, when it names this domain too, else
// the one under the domain's own file name. `names` are the entries of
// `certs`.
Found findClientPair(const Dir& certs, const std::vector<std::string>& names,
                     const std::string& domain, const std::string& first,
                     const timespec& runStart) {
  const std::string ascii = domainToASCII(domain).value_or(domain);
  const std::string base = clientBaseOf(domain, names);
  const std::string firstBase = clientBaseOf(first, names);
  if (firstBase != base) {
    Found shared = lookAt(certs, firstBase, domain, ascii, false, runStart);
    if (shared.pair || shared.problem) return shared;
  }
  return lookAt(certs, base, domain, ascii, true, runStart);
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
                      const Dir& backup, const std::string& legoDir, const std::string& legoPath) {
  auto root = Dir::open(legoDir, true);
  if (!root) {
    if (root.error().Is(ErrUntrusted)) return root.error();
    return Error::Wrap("creating lego dir", root.error());
  }
  // The client writes the new key into an existing file rather than a new
  // one: nothing in its directory may be another user's.
  if (Error err = checkTree(*root)) return err;

  Command cmd{legoPath, legoArgs(domains, email, legoDir), Output::kInherit, Output::kInherit};
  cmd.timeout = kLegoTimeout;
  logf("  Running: {} {}", legoPath, fmt::join(cmd.args, " "));
  const timespec runStart = fileClockNow();
  if (auto ran = runProgram(cmd); !ran) return Error::Wrap("lego run failed", ran.error());

  const std::string certDir = joinPath(legoDir, "certificates");
  // The client's directory of certificates, never reached through a link.
  std::optional<Dir> certs;
  Error certsProblem;
  auto sub = root->sub("certificates", false);
  if (sub) {
    certs.emplace(std::move(*sub));
  } else if (!sub.error().Is(ErrFileNotFound)) {
    certsProblem = sub.error();
  }

  const std::vector<std::string> names = certs ? entryNames(*certs) : std::vector<std::string>();
  bool allWritten = true;
  for (const std::string& domain : domains) {
    // The domain's directory is there before the client's files are looked
    // at; a failure shows when the files are written.
    (void)backup.sub(domain, true);
    Found found{std::nullopt, certsProblem};
    if (certs) found = findClientPair(*certs, names, domain, domains.front(), runStart);
    if (found.problem) {
      logf("[WARN] {}: {}", domain, found.problem);
      allWritten = false;
    } else if (!found.pair) {
      logf("[WARN] Certificate files not found for {} in {}", domain, certDir);
    } else if (storePair(backup, domain, found.pair->cert, found.pair->key)) {
      logf("[OK] Certificate obtained for {}", domain);
    } else {
      allWritten = false;
    }
  }
  return allWritten ? Error() : ErrCertFilesNotWritten;
}

}  // namespace orvane
