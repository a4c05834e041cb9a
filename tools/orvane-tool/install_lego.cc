// The install-lego command.
#include "tools/orvane-tool/install_lego.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include "tools/orvane-tool/cert_files.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/flags.h"
#include "tools/orvane-tool/process.h"

namespace orvane {

using tembra::errors::Error;

namespace {

constexpr std::string_view kInstallDir = "/usr/local/bin";

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string lowerHex(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes the downloaded archive; a failure is not reported.
void removeArchive(const std::string& name) { std::remove(name.c_str()); }

}  // namespace

std::string extractLegoVersion(std::string_view body) {
  constexpr std::string_view kMarker = "\"tag_name\": \"";
  size_t start = body.find(kMarker);
  if (start == std::string_view::npos) return "";
  start += kMarker.size();
  size_t end = body.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(body.substr(start, end - start));
}

bool isSafeReleaseTag(std::string_view tag) {
  if (tag.empty() || tag == "." || tag.find("..") != std::string_view::npos) return false;
  for (char c : tag) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
              c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string legoArchitecture(std::string_view unameOutput) {
  std::string arch(trimSpace(unameOutput));
  arch = replaceAll(std::move(arch), "x86_64", "amd64");
  return replaceAll(std::move(arch), "aarch64", "arm64");
}

std::string legoChecksumsName(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return fmt::format("lego_{}_checksums.txt", version);
}

std::optional<std::string> findChecksum(std::string_view checksums, std::string_view fileName) {
  while (!checksums.empty()) {
    size_t nl = checksums.find('\n');
    std::string_view line = trimSpace(checksums.substr(0, nl));
    checksums = nl == std::string_view::npos ? std::string_view() : checksums.substr(nl + 1);
    size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string_view digest = line.substr(0, gap);
    std::string_view name = trimSpace(line.substr(gap));
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name == fileName) return lowerHex(digest);
  }
  return std::nullopt;
}

std::expected<std::string, Error> sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(pathError("open", path, errno));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(Error::New("sha256: digest setup failed"));
  }
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
      return std::unexpected(Error::New("sha256: digest update failed"));
    }
  }
  if (in.bad()) return std::unexpected(Error::New(fmt::format("read {}: I/O error", path)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return std::unexpected(Error::New("sha256: digest final failed"));
  }
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void runInstallLego() {
  auto uname = runProgram({.program = "uname", .args = {"-m"}, .stdoutMode = Output::kCapture});
  if (!uname) fatalf("Failed to detect architecture: {}", uname.error());
  std::string arch = legoArchitecture(*uname);
  // The architecture becomes part of a file name and a URL path.
  if (!isSafeReleaseTag(arch)) {
    fatalf("Failed to detect architecture: unusable machine name {}", quote(arch));
  }

  std::string apiURL = fmt::format("{}/repos/go-acme/lego/releases/latest", releaseAPIBase);
  auto body =
      runProgram({.program = "curl", .args = {"-fsSL", apiURL}, .stdoutMode = Output::kCapture});
  if (!body) fatalf("Failed to fetch latest lego version: {}", body.error());

  std::string version = extractLegoVersion(*body);
  // The tag names a file and a URL path segment: anything else than a plain
  // tag is treated as an answer without one.
  if (!isSafeReleaseTag(version)) fatalLine("Could not parse latest lego version");

  std::string archive = fmt::format("lego_{}_linux_{}.tar.gz", version, arch);
  std::string folder =
      fmt::format("{}/go-acme/lego/releases/download/{}", releaseDownloadBase, version);
  std::string downloadURL = fmt::format("{}/{}", folder, archive);
  logf("Downloading lego {} for {}...", version, arch);
  if (auto done = runProgram({.program = "curl", .args = {"-fLO", downloadURL}}); !done) {
    fatalf("Failed to download lego: {}", done.error());
  }

  // Downloaded code is not run unchecked: the archive must match the digest
  // that the release publishes beside it.
  std::string sumsName = legoChecksumsName(version);
  auto sums = runProgram({.program = "curl",
                          .args = {"-fsSL", fmt::format("{}/{}", folder, sumsName)},
                          .stdoutMode = Output::kCapture});
  if (!sums) {
    removeArchive(archive);
    fatalf("Failed to fetch lego checksums: {}", sums.error());
  }
  std::optional<std::string> want = findChecksum(*sums, archive);
  if (!want) {
    removeArchive(archive);
    fatalf("No checksum for {} in {}", archive, sumsName);
  }
  auto got = sha256File(archive);
  if (!got) {
    removeArchive(archive);
    fatalf("Failed to verify lego: {}", got.error());
  }
  if (*got != *want) {
    removeArchive(archive);
    fatalf("Checksum mismatch for {}: expected {}, got {}", archive, *want, *got);
  }

  logLine("Installing to /usr/local/bin/...");
  auto extracted =
      runProgram({.program = "sudo",
                  .args = {"tar", "-xzf", archive, "-C", std::string(kInstallDir), "lego"}});
  if (!extracted) fatalf("Failed to extract lego: {}", extracted.error());

  removeArchive(archive);
  logf("[OK] lego {} installed at /usr/local/bin/lego", version);
}

}  // namespace orvane
