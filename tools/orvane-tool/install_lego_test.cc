// Black-box tests of install-lego against stand-in uname, curl and sudo
// programs that record their argument vectors and answer as each case needs.
// PATH holds only the stand-ins' directory, so no real program (and no
// network) is ever reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

// One stand-in for all three programs; it tells them apart by its own name.
// Answers come from files in the fixture directory: KEY.out is printed and
// KEY.rc holds the exit status (0 when missing; KILL: killed by SIGKILL).
// `curl -fLO URL` copies the file "archive" (when present) into the working
// directory under the URL's last segment, as the real program would.
constexpr const char* kStandIn = R"(#!/bin/sh
cfg="${0%/*}/.."
me="${0##*/}"
{ printf '%s' "$me"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$cfg/calls"
answer() {
  [ -f "$cfg/$1.out" ] && /bin/cat "$cfg/$1.out"
  rc=0
  [ -f "$cfg/$1.rc" ] && read -r rc < "$cfg/$1.rc"
  [ "$rc" = KILL ] && kill -KILL $$
  exit "$rc"
}
case "$me $1" in
  "uname -m") answer uname ;;
  "curl -fsSL") case "$2" in *_checksums.txt) answer sums ;; *) answer api ;; esac ;;
  "curl -fLO") [ -f "$cfg/archive" ] && /bin/cp "$cfg/archive" "./${2##*/}"; answer download ;;
  "sudo tar") answer sudo ;;
esac
exit 99
)";

// SHA-256 of "abc", the stand-in archive's content.
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kApiBody = R"({"url": "x", "tag_name": "v4.9.1", "name": "v4.9.1"})";
constexpr const char* kArchive = "lego_v4.9.1_linux_amd64.tar.gz";

const std::string kUname = "uname [-m]";
const std::string kApi = "curl [-fsSL] [https://api.github.com/repos/go-acme/lego/releases/latest]";
const std::string kDownloadBase = "https://github.com/go-acme/lego/releases/download/";
std::string download(const std::string& tag, const std::string& arch) {
  return "curl [-fLO] [" + kDownloadBase + tag + "/lego_" + tag + "_linux_" + arch + ".tar.gz]";
}
std::string sums(const std::string& tag, const std::string& file) {
  return "curl [-fsSL] [" + kDownloadBase + tag + "/" + file + "]";
}
std::string sudo(const std::string& archive) {
  return "sudo [tar] [-xzf] [" + archive + "] [-C] [/usr/local/bin] [lego]";
}

struct Case {
  std::string name;
  std::map<std::string, std::string> files;  // replaces or adds fixture files ("" removes)
  std::vector<std::string> missing;          // stand-ins left off PATH
  int exitCode;
  std::vector<std::string> messages;  // console lines without time stamps
  std::vector<std::string> calls;     // recorded argument vectors, in order
  std::string archive = kArchive;     // the archive name expected in the working directory
  bool archiveLeft = false;
  std::vector<std::string> extraArgs = {};
};

// Test names show the case name, not a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The files of a run that succeeds on an amd64 machine.
std::map<std::string, std::string> happyFiles() {
  return {
      {"uname.out", "x86_64\n"},
      {"api.out", kApiBody},
      {"archive", "abc"},
      {"sums.out", std::string("0000000000000000000000000000000000000000000000000000000000000000"
                               "  lego_v4.9.1_linux_arm64.tar.gz\n") +
                       kAbcDigest + "  " + kArchive + "\n"}};
}

class InstallLego : public ::testing::TestWithParam<Case> {};

TEST_P(InstallLego, Runs) {
  const Case& c = GetParam();
  testutil::TempDir root;
  std::filesystem::create_directory(root / "bin");
  std::filesystem::create_directory(root / "work");
  std::map<std::string, std::string> files = happyFiles();
  for (const auto& [name, content] : c.files) files[name] = content;
  for (const auto& [name, content] : files) {
    if (!content.empty() || name == "api.out" || name == "sums.out") {
      writeFile(root / name, content);
    }
  }
  for (std::string program : {"uname", "curl", "sudo"}) {
    if (std::find(c.missing.begin(), c.missing.end(), program) == c.missing.end()) {
      writeFile(root / ("bin/" + program), kStandIn, 0755);
    }
  }

  std::vector<std::string> args{"install-lego"};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  testutil::RunResult r =
      testutil::runTool(args, {.env = {{"PATH", root / "bin"}}, .cwd = root / "work"});

  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(testutil::logMessages(r.err), c.messages);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testutil::logMessages(readFile(root / "calls")), c.calls);
  EXPECT_EQ(fileExists(root / ("work/" + c.archive)), c.archiveLeft);
}

const std::string kDownloading = "Downloading lego v4.9.1 for amd64...";
const std::string kInstalling = "Installing to /usr/local/bin/...";
const std::string kOK = "[OK] lego v4.9.1 installed at /usr/local/bin/lego";
const std::string kSums = "lego_4.9.1_checksums.txt";
const std::string kNotParsed = "Could not parse latest lego version";

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallLego,
    ::testing::Values(
        Case{"installs_and_removes_archive",
             {},
             {},
             0,
             {kDownloading, kInstalling, kOK},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums), sudo(kArchive)}},
        Case{"extra_arguments_are_ignored",
             {},
             {},
             0,
             {kDownloading, kInstalling, kOK},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums), sudo(kArchive)},
             kArchive,
             false,
             {"--nope", "word", "-h"}},
        Case{"aarch64_is_arm64_and_checksum_line_forms",
             {{"uname.out", "  aarch64 \n"},
              {"api.out", R"({"tag_name": "1.0+b_2-rc.1"})"},
              {"sums.out",
               "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD "
               "*lego_1.0+b_2-rc.1_linux_arm64.tar.gz\n"}},
             {},
             0,
             {"Downloading lego 1.0+b_2-rc.1 for arm64...", kInstalling,
              "[OK] lego 1.0+b_2-rc.1 installed at /usr/local/bin/lego"},
             {kUname, kApi, download("1.0+b_2-rc.1", "arm64"),
              sums("1.0+b_2-rc.1", "lego_1.0+b_2-rc.1_checksums.txt"),
              sudo("lego_1.0+b_2-rc.1_linux_arm64.tar.gz")},
             "lego_1.0+b_2-rc.1_linux_arm64.tar.gz"},
        Case{"other_architecture_passes_through",
             {{"uname.out", "armv7l\n"}, {"download.rc", "22"}},
             {},
             1,
             {"Downloading lego v4.9.1 for armv7l...", "Failed to download lego: exit status 22"},
             {kUname, kApi, download("v4.9.1", "armv7l")},
             "lego_v4.9.1_linux_armv7l.tar.gz",
             true},
        Case{"uname_fails",
             {{"uname.rc", "3"}},
             {},
             1,
             {"Failed to detect architecture: exit status 3"},
             {kUname}},
        Case{"uname_missing",
             {},
             {"uname"},
             1,
             {"Failed to detect architecture: exec: \"uname\": executable file not found in $PATH"},
             {}},
        Case{"uname_prints_a_path",
             {{"uname.out", "../x86_64\n"}},
             {},
             1,
             {"Failed to detect architecture: unusable machine name \"../amd64\""},
             {kUname}},
        Case{"release_query_fails",
             {{"api.rc", "22"}},
             {},
             1,
             {"Failed to fetch latest lego version: exit status 22"},
             {kUname, kApi}},
        Case{"curl_missing",
             {},
             {"curl"},
             1,
             {"Failed to fetch latest lego version: exec: \"curl\": executable file not found in "
              "$PATH"},
             {kUname}},
        Case{"no_marker",
             {{"api.out", R"({"name": "v4.9.1"})"}},
             {},
             1,
             {kNotParsed},
             {kUname, kApi}},
        Case{"no_space_after_colon",
             {{"api.out", R"({"tag_name":"v4.9.1"})"}},
             {},
             1,
             {kNotParsed},
             {kUname, kApi}},
        Case{"no_closing_quote",
             {{"api.out", R"({"tag_name": "v4.9.1)"}},
             {},
             1,
             {kNotParsed},
             {kUname, kApi}},
        Case{
            "empty_tag", {{"api.out", R"({"tag_name": ""})"}}, {}, 1, {kNotParsed}, {kUname, kApi}},
        Case{"tag_with_slash_dots",
             {{"api.out", R"({"tag_name": "../../etc/x"})"}},
             {},
             1,
             {kNotParsed},
             {kUname, kApi}},
        Case{"tag_dot_dot",
             {{"api.out", R"({"tag_name": ".."})"}},
             {},
             1,
             {kNotParsed},
             {kUname, kApi}},
        Case{"tag_with_blank",
             {{"api.out", R"({"tag_name": "v4 9"})"}},
             {},
             1,
             {kNotParsed},
             {kUname, kApi}},
        Case{"tag_with_escape",
             {{"api.out", R"({"tag_name": "v4\"x"})"}},
             {},
             1,
             {kNotParsed},
             {kUname, kApi}},
        Case{"first_marker_wins",
             {{"api.out", R"({"tag_name": "v4.9.1", "x": {"tag_name": "v9"}})"}},
             {},
             0,
             {kDownloading, kInstalling, kOK},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums), sudo(kArchive)}},
        Case{"download_killed",
             {{"download.rc", "KILL"}},
             {},
             1,
             {kDownloading, "Failed to download lego: signal: killed"},
             {kUname, kApi, download("v4.9.1", "amd64")},
             kArchive,
             true},
        Case{"checksums_missing",
             {{"sums.rc", "22"}},
             {},
             1,
             {kDownloading, "Failed to fetch lego checksums: exit status 22"},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums)}},
        Case{"checksum_line_missing",
             {{"sums.out", std::string(kAbcDigest) + "  " + kArchive + ".sig\n" + kAbcDigest +
                               "  x" + kArchive + "\n"}},
             {},
             1,
             {kDownloading, "No checksum for lego_v4.9.1_linux_amd64.tar.gz in " + kSums},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums)}},
        Case{"checksum_differs",
             {{"archive", "abd"}},
             {},
             1,
             {kDownloading,
              std::string("Checksum mismatch for lego_v4.9.1_linux_amd64.tar.gz: "
                          "expected ") +
                  kAbcDigest +
                  ", got a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9"},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums)}},
        Case{"download_leaves_no_file",
             {{"archive", ""}},
             {},
             1,
             {kDownloading,
              "Failed to verify lego: open lego_v4.9.1_linux_amd64.tar.gz: no such "
              "file or directory"},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums)}},
        Case{"extraction_fails_keeps_archive",
             {{"sudo.rc", "2"}},
             {},
             1,
             {kDownloading, kInstalling, "Failed to extract lego: exit status 2"},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums), sudo(kArchive)},
             kArchive,
             true},
        Case{"sudo_missing_keeps_archive",
             {},
             {"sudo"},
             1,
             {kDownloading, kInstalling,
              "Failed to extract lego: exec: \"sudo\": executable file not found in $PATH"},
             {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums)},
             kArchive,
             true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane
