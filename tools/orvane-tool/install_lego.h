// The install-lego command: installs the newest release of the ACME client
// `lego` as /usr/local/bin/lego through uname, curl, sudo and tar.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tembra/errors/errors.h"

namespace orvane {

// Base address of the code-hosting service's REST API (release queries).
inline constexpr std::string_view releaseAPIBase = "https://api.github.com";
// Base address of the same service's web site (release downloads).
inline constexpr std::string_view releaseDownloadBase = "https://github.com";

// The command. Finds the machine's architecture, asks for the latest release
// tag, downloads the release archive into a private directory (mkdtemp, mode
// 0700, under the system's temporary directory), verifies that file against
// the release's SHA-256 checksums file, unpacks its member `lego` from that
// same file without privileges, and installs it with sudo as root-owned,
// mode 0755 /usr/local/bin/lego through a temporary file renamed over the old
// one. Run as root, the transfers and the unpacking run as the unprivileged
// user and group 65534 ("nobody") without supplementary groups, in the
// private directory, which is given to that user; the files the tool reads
// stay root's and reach those programs as descriptors only. Every external
// program runs within a bound; curl ignores the user's configuration, speaks
// HTTPS only and gets --max-filesize (1 MiB for the answers, 256 MiB for the
// archive, which is also the limit of the file it writes; the unpacked client
// may be 512 MiB). A failing unpack or install step is reported as
// "Failed to extract lego: <step>: <cause>" ("tar", "sudo install",
// "sudo sync", "sudo mv"). Every failure is a fatal line (exit
// status 1) and removes the private directory; a failed verification never
// runs the unpack step. A failed unpack or install leaves a copy of the
// verified archive in the working directory (written under a temporary name
// and renamed into place); nothing else is ever written there.
void runInstallLego();

// The release tag in a release API answer: the text after the first marker
// `"tag_name": "` up to the next double quote; empty when either is missing.
// Nothing else of the answer is parsed.
std::string extractLegoVersion(std::string_view body);

// True when `tag` may become part of a file name and a URL path: not empty,
// only letters, digits, '.', '-', '+' and '_', neither "." nor containing "..".
bool isSafeReleaseTag(std::string_view tag);

// The architecture name of release archives for the output of `uname -m`:
// white space stripped at both ends, then every "x86_64" replaced by "amd64"
// and every "aarch64" by "arm64".
std::string legoArchitecture(std::string_view unameOutput);

// "lego_" + version without one leading 'v' + "_checksums.txt".
std::string legoChecksumsName(std::string_view version);

// The lower-case hexadecimal SHA-256 digest listed for `fileName` in a
// checksums file (lines "DIGEST  NAME", NAME possibly marked "*NAME"), or
// nothing when no line names that file.
std::optional<std::string> findChecksum(std::string_view checksums, std::string_view fileName);

// The lower-case hexadecimal SHA-256 digest of the file at `path`.
[[nodiscard]] std::expected<std::string, tembra::errors::Error> sha256File(const std::string& path);

// The same for the whole content of the open file `fd`, read from offset 0
// whatever its current offset; `name` names it in a read error.
[[nodiscard]] std::expected<std::string, tembra::errors::Error> sha256Descriptor(
    int fd, std::string_view name);

}  // namespace orvane
