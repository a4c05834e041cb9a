// Black-box tests of install-lego against stand-in uname, curl, tar and sudo
// programs that record their argument vectors and answer as each case needs.
// PATH holds only the stand-ins' directory (with links to the real gzip,
// install, sync, mv and rm), so no network is ever reached; the stand-in tar runs
// the real one, and the stand-in sudo runs its command with /usr/local/bin
// moved into the fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tools/orvane-tool/install_lego.h"
#include "tools/orvane-tool/process.h"
#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

// One stand-in for uname, curl, tar and sudo; it tells them apart by its own
// name. Answers come from files in the fixture directory: KEY.hook is run
// first (in the stand-in's shell), KEY.out is printed, KEY.rc holds the exit
// status (0 when missing; KILL: killed by SIGKILL). The download's curl notes
// where its standard output goes (mode, owner and path of that directory),
// and it and tar note the user and groups they run as.
constexpr const char* kStandIn = R"SH(#!/bin/sh
cfg="${0%/*}/.."
me="${0##*/}"
{ printf '%s' "$me"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$cfg/calls"
answer() {
  [ -f "$cfg/$1.hook" ] && . "$cfg/$1.hook"
  [ -f "$cfg/$1.out" ] && /bin/cat "$cfg/$1.out"
  rc=0
  [ -f "$cfg/$1.rc" ] && read -r rc < "$cfg/$1.rc"
  [ "$rc" = KILL ] && kill -KILL $$
  exit "$rc"
}
case "$me" in
  uname) answer uname ;;
  curl)
    for url do :; done
    case "$url" in
      */releases/latest) answer api ;;
      *_checksums.txt) answer sums ;;
      *) to=$(/bin/readlink /proc/$$/fd/1)
         /bin/stat -c '%a %u %n' "${to%/*}" > "$cfg/download.dir"
         echo "$(/usr/bin/id -u) $(/usr/bin/id -G)" > "$cfg/download.ids"
         answer download ;;
    esac ;;
  tar)
    echo "$(/usr/bin/id -u) $(/usr/bin/id -G)" > "$cfg/tar.ids"
    [ -f "$cfg/tar.hook" ] && . "$cfg/tar.hook"
    exec /usr/bin/tar "$@" ;;
  sudo)
    [ -f "$cfg/sudo.rc" ] && answer sudo
    for a do
      shift
      case "$a" in /usr/local/bin/*) a="$cfg/target/${a#/usr/local/bin/}" ;; esac
      set -- "$@" "$a"
    done
    exec "$@" ;;
esac
exit 99
)SH";

// The single space after the colon matters, because extractLegoVersion looks for the exact marker
// with that space. The tag here must stay in step with kArchive, kSums and the success messages,
// which spell out v4.9.1 themselves.
constexpr const char* kApiBody = R"({"url": "x", "tag_name": "v4.9.1", "name": "v4.9.1"})";
// The archive name keeps the leading 'v' of the tag, while the checksums file in kSums drops it:
// lego_v4.9.1_linux_amd64.tar.gz against lego_4.9.1_checksums.txt.
constexpr const char* kArchive = "lego_v4.9.1_linux_amd64.tar.gz";
// SHA-256 of "abc": a digest that matches no archive of the tests.
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Stands for the digest of the case's archive in files and messages.
constexpr const char* kDigest = "@DIGEST@";
// Its text differs from the old binary's and from the one in evil.tar.gz, so comparing the
// installed file's content tells which of the three ended up in place.
constexpr const char* kBinary = "#!/bin/sh\necho lego from the release\n";
constexpr const char* kOldBinary = "#!/bin/sh\necho old lego\n";

std::string curl(const std::string& maxTime, const std::string& maxBytes, const std::string& url) {
  return "curl [-q] [--proto] [=https] [--proto-redir] [=https] [--connect-timeout] [30] "
         "[--max-time] [" +
         maxTime + "] [--max-filesize] [" + maxBytes + "] [-fsSL] [" + url + "]";
}
const std::string kUname = "uname [-m]";
const std::string kApi =
    curl("60", "1048576", "https://api.github.com/repos/go-acme/lego/releases/latest");
const std::string kDownloadBase = "https://github.com/go-acme/lego/releases/download/";
std::string download(const std::string& tag, const std::string& arch) {
  return curl("600", "268435456",
              kDownloadBase + tag + "/lego_" + tag + "_linux_" + arch + ".tar.gz");
}
std::string sums(const std::string& tag, const std::string& file) {
  return curl("60", "1048576", kDownloadBase + tag + "/" + file);
}
const std::string kTar = "tar [-xzOf] [-] [lego]";
const std::string kInstall =
    "sudo [install] [-m] [0755] [-o] [root] [-g] [root] [-T] [/dev/stdin] "
    "[/usr/local/bin/.lego.XXXXXX]";
const std::string kSync = "sudo [sync] [--] [/usr/local/bin/.lego.XXXXXX]";
const std::string kMove = "sudo [mv] [-f] [-T] [/usr/local/bin/.lego.XXXXXX] [/usr/local/bin/lego]";
const std::string kRemove = "sudo [rm] [-f] [--] [/usr/local/bin/.lego.XXXXXX]";
const std::string kSums = "lego_4.9.1_checksums.txt";

// The first `n` calls of a successful v4.9.1 run on amd64: 2 ends after the release query, 3 after
// the download, 4 after the checksums, 5 after tar, 8 after the rename. `n` must not exceed 8,
// since resize would then append empty strings that match no call.
std::vector<std::string> callsUpTo(size_t n) {
  std::vector<std::string> all{kUname, kApi,  download("v4.9.1", "amd64"), sums("v4.9.1", kSums),
                               kTar,   kInstall, kSync, kMove};
  all.resize(n);
  return all;
}

// What the release archive holds.
enum class Member {
  kCrafted,  // `lego` as a regular file, mode 04777, owner and group 1001
  // tar -O prints nothing for a symbolic link and still exits with 0, so the tool has to notice
  // the empty output itself.
  kLink,     // `lego` as a symbolic link to /etc/passwd
  // Here tar does report the failure, with exit status 2.
  kMissing,  // no `lego`, only `README.md`
};

enum class WorkEntry { kNone, kLink, kDirectory };

// What /usr/local/bin/lego is before the run.
enum class Target { kOldFile, kNone, kDirectory };

struct Case {
  std::string name;
  std::map<std::string, std::string> files = {};  // replaces or adds fixture files ("" removes)
  std::vector<std::string> missing = {};          // stand-ins left off PATH
  int exitCode = 0;
  // The signal that ends the tool, or 0: the test sends it to the tool once
  // a stand-in that hangs (kHang) has noted its process id.
  int signal = 0;
  std::vector<std::string> messages = {};  // console lines without time stamps
  std::vector<std::string> calls = {};     // recorded argument vectors, in order
  bool installed = false;             // the release's binary is /usr/local/bin/lego afterwards
  bool archiveLeft = false;  // a copy of the verified archive is in the working directory
  Member member = Member::kCrafted;
  // What the archive's name in the working directory is before the run: none,
  // a link to "victim", a directory.
  WorkEntry workEntry = WorkEntry::kNone;
  Target target = Target::kOldFile;
  std::string archiveName = kArchive;  // the archive name in the working directory
  std::vector<std::string> extraArgs = {};
  std::map<std::string, std::string> env = {};
};

// Test names show the case name, not a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string is found at every position and the loop would
// not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Builds a gzip-compressed tar archive at `path` with the real tar.
void makeArchive(const std::string& path, const std::string& work, Member member,
                 const std::string& binary) {
  // Each archive gets a source directory of its own, so that the release's and the swapped-in
  // archive's `lego` do not overwrite each other.
  fs::create_directories(work);
  std::string name = "lego";
  if (member == Member::kCrafted) writeFile(work + "/lego", binary, 0777);
  if (member == Member::kLink) fs::create_symlink("/etc/passwd", work + "/lego");
  if (member == Member::kMissing) {
    name = "README.md";
    writeFile(work + "/" + name, "no binary here\n");
  }
  // Owner, group and mode are written into the archive's header only, so this works without root.
  // The set-user-ID bit and the foreign owner let the later checks show that none of them reaches
  // the installed file.
  testutil::RunResult r = testutil::runProgramForTest(
      {"/usr/bin/tar", "-C", work, "--owner=1001", "--group=1001", "--mode=04777", "-czf", path,
       name});
  // A failed assertion leaves only this function, which must return void for it; the calling test
  // runs on but is already marked as failed.
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Falls back to a path under /usr/bin even when nothing is there. The link made from it then
// dangles, and the failure shows up at the step that runs the program.
std::string realProgram(const std::string& name) {
  for (std::string dir : {"/usr/bin/", "/bin/"}) {
    if (fileExists(dir + name)) return dir + name;
  }
  return "/usr/bin/" + name;
}

class InstallLego : public ::testing::TestWithParam<Case> {};

TEST_P(InstallLego, Runs) {
  const Case& c = GetParam();
  bool needsRoot = std::find(c.calls.begin(), c.calls.end(), kInstall) != c.calls.end();
  if (needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "installing a root-owned binary needs the tests to run as root";
  }
  testutil::TempDir root;
  for (std::string dir : {"bin", "work", "tmp", "target"}) fs::create_directory(root / dir);
  // As root the transfers and the unpacking run as "nobody": the stand-ins
  // must be reachable and their notes writable for that user too.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  for (std::string note : {"calls", "download.dir", "download.ids", "tar.ids", "hung.pid"}) {
    writeFile(root / note, "", 0666);
    ASSERT_EQ(::chmod((root / note).c_str(), 0666), 0);
  }
  makeArchive(root / "release.tar.gz", root / "src", c.member, kBinary);
  makeArchive(root / "evil.tar.gz", root / "evil", Member::kCrafted, "#!/bin/sh\necho evil\n");
  const std::string archive = readFile(root / "release.tar.gz");
  auto digest = sha256File(root / "release.tar.gz");
  ASSERT_TRUE(digest.has_value());

  std::map<std::string, std::string> files = {
      {"uname.out", "x86_64\n"},
      {"api.out", kApiBody},
      {"download.out", archive},
      {"sums.out", std::string("0000000000000000000000000000000000000000000000000000000000000000"
                               "  lego_v4.9.1_linux_arm64.tar.gz\n") +
                       kDigest + "  " + kArchive + "\n"}};
  for (const auto& [name, content] : c.files) files[name] = content;
  for (const auto& [name, content] : files) {
    if (!content.empty() || name == "api.out" || name == "sums.out") {
      writeFile(root / name, replaceAll(content, kDigest, *digest));
    }
  }
  for (std::string program : {"uname", "curl", "sudo", "tar"}) {
    if (std::find(c.missing.begin(), c.missing.end(), program) == c.missing.end()) {
      writeFile(root / ("bin/" + program), kStandIn, 0755);
    }
  }
  for (std::string program : {"gzip", "install", "sync", "mv", "rm"}) {
    fs::create_symlink(realProgram(program), root / ("bin/" + program));
  }
  writeFile(root / "victim", "victim");
  const std::string workArchive = root / ("work/" + c.archiveName);
  if (c.workEntry == WorkEntry::kLink) fs::create_symlink("../victim", workArchive);
  if (c.workEntry == WorkEntry::kDirectory) fs::create_directory(workArchive);
  const std::string target = root / "target/lego";
  if (c.target == Target::kOldFile) {
    writeFile(target, kOldBinary, 0755);
    fs::create_hard_link(target, root / "old-lego");  // the old file as a running client sees it
  }
  if (c.target == Target::kDirectory) fs::create_directory(target);

  std::vector<std::string> args{"install-lego"};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  std::map<std::string, std::string> env = {{"PATH", root / "bin"}, {"TMPDIR", root / "tmp"}};
  for (const auto& [name, value] : c.env) env[name] = value;
  // The stand-ins may run as "nobody", which cannot signal the tool: the
  // test does, as the operator would (bounded: at most 20 s).
  std::atomic<bool> ended = false;
  std::thread signaller;
  if (c.signal != 0) {
    signaller = std::thread([&] {
      for (int i = 0; i < 400 && !ended; ++i) {
        const std::string pid = readFile(root / "hung.pid");
        const std::string stat = pid.empty() ? "" : readFile("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
        const size_t paren = stat.rfind(") ");
        if (paren != std::string::npos) {
          std::istringstream fields(stat.substr(paren + 2));
          std::string state;
          pid_t parent = 0;
          fields >> state >> parent;
          if (parent > 1) {
            ::kill(parent, c.signal);
            return;
          }
        }
        ::usleep(50 * 1000);
      }
    });
  }
  testutil::RunResult r = testutil::runTool(args, {.env = env, .cwd = root / "work"});
  ended = true;
  if (signaller.joinable()) signaller.join();

  EXPECT_EQ(r.exitCode, c.signal != 0 ? -1 : c.exitCode) << r.err;
  EXPECT_EQ(r.signal, c.signal) << r.err;
  std::vector<std::string> messages;
  for (const std::string& m : c.messages) messages.push_back(replaceAll(m, kDigest, *digest));
  EXPECT_EQ(testutil::logMessages(r.err), messages);
  EXPECT_EQ(r.out, "");

  // The temporary name in /usr/local/bin is random, and one name throughout.
  static const std::regex tempName(R"(\.lego\.[A-Za-z0-9]{6}\])");
  std::vector<std::string> calls;
  std::set<std::string> tempNames;
  for (const std::string& call : testutil::logMessages(readFile(root / "calls"))) {
    for (std::sregex_iterator it(call.begin(), call.end(), tempName), end; it != end; ++it) {
      tempNames.insert(it->str());
    }
    calls.push_back(std::regex_replace(call, tempName, ".lego.XXXXXX]"));
  }
  EXPECT_EQ(calls, c.calls);
  EXPECT_LE(tempNames.size(), 1u);

  // The download went into a private directory of the tool's user under
  // TMPDIR, which is gone afterwards whatever the outcome.
  // As root, the transfers and the unpacking run as the unprivileged user
  // without supplementary groups, in that directory, which is theirs.
  const std::string runner = ::geteuid() == 0 ? "65534" : std::to_string(::geteuid());
  if (std::string where = readFile(root / "download.dir"); !where.empty()) {
    EXPECT_EQ(where.substr(0, where.find(' ', 4)), "700 " + runner);
    std::string base = c.env.contains("TMPDIR") ? "/tmp" : root / "tmp";
    EXPECT_NE(where.find(" " + base + "/orvane-install-"), std::string::npos) << where;
  }
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
  for (std::string ids : {"download.ids", "tar.ids"}) {
    if (std::string got = readFile(root / ids); !got.empty() && ::geteuid() == 0) {
      EXPECT_EQ(got, "65534 65534\n") << ids;
    }
  }

  // A program the tool ended is gone.
  if (std::string pid = readFile(root / "hung.pid"); !pid.empty()) {
    EXPECT_TRUE(::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) << "process " << pid;
  }

  EXPECT_EQ(readFile(root / "victim"), "victim");
  struct stat st {};
  if (c.archiveLeft) {
    ASSERT_EQ(::lstat(workArchive.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readFile(workArchive), archive);
  } else {
    EXPECT_NE(readFile(workArchive), archive) << "a copy was left";
  }
  if (c.workEntry != WorkEntry::kNone && !c.archiveLeft) {
    ASSERT_EQ(::lstat(workArchive.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.workEntry == WorkEntry::kLink);
  }
  std::vector<std::string> workLeft;
  for (const auto& e : fs::directory_iterator(root / "work")) {
    workLeft.push_back(e.path().filename());
  }
  EXPECT_LE(workLeft.size(), 1u) << "temporary files left in the working directory";

  // /usr/local/bin holds only `lego`: the release's binary, 0755 and owned by
  // root whatever the archive says, in a new file; or what it held before.
  std::vector<std::string> targetLeft;
  for (const auto& e : fs::directory_iterator(root / "target")) {
    targetLeft.push_back(e.path().filename());
  }
  EXPECT_EQ(targetLeft, (c.target == Target::kNone && !c.installed ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{"lego"}));
  if (c.installed) {
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(readFile(target), kBinary);
  } else if (c.target == Target::kOldFile) {
    EXPECT_EQ(readFile(target), kOldBinary);
  }
  if (c.target == Target::kOldFile) {
    EXPECT_EQ(readFile(root / "old-lego"), kOldBinary);
  }
}

const std::string kDownloading = "Downloading lego v4.9.1 for amd64...";
const std::string kInstalling = "Installing to /usr/local/bin/...";
const std::string kOK = "[OK] lego v4.9.1 installed at /usr/local/bin/lego";
const std::string kNotParsed = "Could not parse latest lego version";
// What the tool must report as the actual digest when the download delivers no bytes.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Run by the stand-in before it hangs: notes its pid for the check that it is gone.
const std::string kHang = "echo $$ > \"$cfg/hung.pid\"; exec /bin/sleep 30\n";

// A run that installs the release's binary: every step, the three lines of success.
Case installs(Case c) {
  // Overwrites these three fields and leaves the rest of the case alone. It fits only runs that
  // end up with tag v4.9.1 on amd64; a case with another tag or architecture has to spell out its
  // own expectations.
  c.messages = {kDownloading, kInstalling, kOK};
  c.calls = callsUpTo(8);
  c.installed = true;
  return c;
}

// A run whose `sudo install` fails: the temporary file is removed, nothing installed.
Case installFails(Case c) {
  c.files = {{"sudo.rc", "1"}};
  c.exitCode = 1;
  c.messages = {kDownloading, kInstalling, "Failed to extract lego: sudo install: exit status 1"};
  c.calls = {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums), kTar, kInstall,
             kRemove};
  return c;
}

// A release query answered without a usable tag: the run stops after it.
Case tagNotParsed(std::string name, std::string answer) {
  // A missing marker and a tag refused as part of a path lead to the same message, so nothing is
  // requested with such a tag.
  return Case{.name = std::move(name),
              .files = {{"api.out", std::move(answer)}},
              .exitCode = 1,
              .messages = {kNotParsed},
              .calls = callsUpTo(2)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallLego,
    ::testing::Values(
        installs({.name = "installs_root_owned_0755_over_the_old_file"}),
        installs({.name = "installs_where_there_was_none",
                  .target = Target::kNone}),
        installs({.name = "tmpdir_naming_no_directory_means_tmp",
                  .env = {{"TMPDIR", "/nonexistent/orvane-test"}}}),
        installs({.name = "extra_arguments_are_ignored",
                  .extraArgs = {"--nope", "word", "-h"}}),
        installs({.name = "archive_swapped_in_the_working_directory_before_unpacking",
                  .files = {{"tar.hook", std::string("/bin/rm -f ") + kArchive + "; /bin/cp " +
                                             "\"$cfg/evil.tar.gz\" " + kArchive + "\n"}}}),
        installs({.name = "link_at_the_archive_name_is_not_followed",
                  .workEntry = WorkEntry::kLink}),
        installFails({.name = "failed_install_replaces_the_link_with_a_copy",
                      .archiveLeft = true,
                      .workEntry = WorkEntry::kLink}),
        installFails({.name = "failed_install_leaves_no_copy_where_a_directory_is",
                      .workEntry = WorkEntry::kDirectory}),
        Case{.name = "aarch64_is_arm64_and_checksum_line_forms",
             .files = {{"uname.out", "  aarch64 \n"},
                       {"api.out", R"({"tag_name": "1.0+b_2-rc.1"})"},
                       {"sums.out", std::string(kDigest) + " *lego_1.0+b_2-rc.1_linux_arm64.tar.gz\n"}},
             .messages = {"Downloading lego 1.0+b_2-rc.1 for arm64...", kInstalling,
                          "[OK] lego 1.0+b_2-rc.1 installed at /usr/local/bin/lego"},
             .calls = {kUname, kApi, download("1.0+b_2-rc.1", "arm64"),
                       sums("1.0+b_2-rc.1", "lego_1.0+b_2-rc.1_checksums.txt"), kTar, kInstall,
                       kSync, kMove},
             .installed = true,
             .archiveName = "lego_1.0+b_2-rc.1_linux_arm64.tar.gz"},
        installs({.name = "upper_case_digest",
                  .files = {{"sums.out", "@DIGEST@  " + std::string(kArchive) + "\n"},
                            {"sums.hook",
                             "read -r d n < \"$cfg/sums.out\"\n"
                             "printf '%s  %s\\n' \"$(echo \"$d\" | /usr/bin/tr a-f A-F)\" \"$n\"; exit 0\n"}}}),
        Case{.name = "other_architecture_passes_through",
             .files = {{"uname.out", "armv7l\n"}, {"download.rc", "22"}},
             .exitCode = 1,
             .messages = {"Downloading lego v4.9.1 for armv7l...",
                          "Failed to download lego: exit status 22"},
             .calls = {kUname, kApi, download("v4.9.1", "armv7l")},
             .archiveName = "lego_v4.9.1_linux_armv7l.tar.gz"},
        Case{.name = "uname_fails",
             .files = {{"uname.rc", "3"}},
             .exitCode = 1,
             .messages = {"Failed to detect architecture: exit status 3"},
             .calls = {kUname}},
        Case{.name = "uname_missing",
             .missing = {"uname"},
             .exitCode = 1,
             .messages = {"Failed to detect architecture: exec: \"uname\": executable file not "
                          "found in $PATH"},
             .calls = {}},
        Case{.name = "uname_prints_a_path",
             .files = {{"uname.out", "../x86_64\n"}},
             .exitCode = 1,
             .messages = {"Failed to detect architecture: unusable machine name \"../amd64\""},
             .calls = {kUname}},
        Case{.name = "release_query_fails",
             .files = {{"api.rc", "22"}},
             .exitCode = 1,
             .messages = {"Failed to fetch latest lego version: exit status 22"},
             .calls = callsUpTo(2)},
        // What is read from a program is bounded.
        Case{.name = "release_answer_over_its_bound",
             .files = {{"api.out", std::string(kApiBody) + std::string(2 << 20, ' ')}},
             .exitCode = 1,
             .messages = {"Failed to fetch latest lego version: output larger than 1048576 bytes"},
             .calls = callsUpTo(2)},
        Case{.name = "curl_missing",
             .missing = {"curl"},
             .exitCode = 1,
             .messages = {"Failed to fetch latest lego version: exec: \"curl\": executable file "
                          "not found in $PATH"},
             .calls = {kUname}},
        tagNotParsed("no_marker", R"({"name": "v4.9.1"})"),
        tagNotParsed("no_space_after_colon", R"({"tag_name":"v4.9.1"})"),
        tagNotParsed("no_closing_quote", R"({"tag_name": "v4.9.1)"),
        tagNotParsed("empty_tag", R"({"tag_name": ""})"),
        tagNotParsed("tag_with_slash_dots", R"({"tag_name": "../../etc/x"})"),
        tagNotParsed("tag_dot_dot", R"({"tag_name": ".."})"),
        tagNotParsed("tag_with_blank", R"({"tag_name": "v4 9"})"),
        tagNotParsed("tag_with_escape", R"({"tag_name": "v4\"x"})"),
        installs({.name = "first_marker_wins",
                  .files = {{"api.out", R"({"tag_name": "v4.9.1", "x": {"tag_name": "v9"}})"}}}),
        Case{.name = "download_killed",
             .files = {{"download.rc", "KILL"}},
             .exitCode = 1,
             .messages = {kDownloading, "Failed to download lego: signal: killed"},
             .calls = callsUpTo(3)},
        Case{.name = "download_hangs_past_its_bound",
             .files = {{"download.hook", kHang}},
             .exitCode = 1,
             .messages = {kDownloading, "Failed to download lego: timed out after 1.5s"},
             .calls = callsUpTo(3),
             .env = {{kTestTimeoutVariable, "1500"}}},
        Case{.name = "sigterm_to_the_tool_ends_the_download_and_the_tool",
             .files = {{"download.hook", kHang}},
             .signal = SIGTERM,
             .messages = {kDownloading},
             .calls = callsUpTo(3)},
        Case{.name = "sigint_to_the_tool_ends_the_unpacking_and_the_tool",
             .files = {{"tar.hook", kHang}},
             .signal = SIGINT,
             .messages = {kDownloading, kInstalling},
             .calls = callsUpTo(5)},
        Case{.name = "checksums_missing",
             .files = {{"sums.rc", "22"}},
             .exitCode = 1,
             .messages = {kDownloading, "Failed to fetch lego checksums: exit status 22"},
             .calls = callsUpTo(4)},
        Case{.name = "checksum_line_missing",
             .files = {{"sums.out", std::string(kDigest) + "  " + kArchive + ".sig\n" + kDigest +
                                        "  x" + kArchive + "\n"}},
             .exitCode = 1,
             .messages = {kDownloading, "No checksum for " + std::string(kArchive) + " in " + kSums},
             .calls = callsUpTo(4)},
        Case{.name = "checksum_differs",
             .files = {{"sums.out", std::string(kAbcDigest) + "  " + kArchive + "\n"}},
             .exitCode = 1,
             .messages = {kDownloading, "Checksum mismatch for " + std::string(kArchive) +
                                            ": expected " + kAbcDigest + ", got " + kDigest},
             .calls = callsUpTo(4)},
        Case{.name = "download_writes_nothing",
             .files = {{"download.out", ""}},
             .exitCode = 1,
             .messages = {kDownloading, "Checksum mismatch for " + std::string(kArchive) +
                                            ": expected " + kDigest + ", got " + kEmptyDigest},
             .calls = callsUpTo(4)},
        Case{.name = "member_missing_keeps_archive",
             .exitCode = 1,
             .messages = {kDownloading, kInstalling, "Failed to extract lego: tar: exit status 2"},
             .calls = callsUpTo(5),
             .archiveLeft = true,
             .member = Member::kMissing},
        Case{.name = "member_is_a_link",
             .exitCode = 1,
             .messages = {kDownloading, kInstalling,
                          "Failed to extract lego: the member lego is empty or not a regular file"},
             .calls = callsUpTo(5),
             .archiveLeft = true,
             .member = Member::kLink},
        Case{.name = "rename_fails_removes_the_temporary_file",
             .exitCode = 1,
             .messages = {kDownloading, kInstalling, "Failed to extract lego: sudo mv: exit status 1"},
             .calls = {kUname, kApi, download("v4.9.1", "amd64"), sums("v4.9.1", kSums), kTar,
                       kInstall, kSync, kMove, kRemove},
             .archiveLeft = true,
             .target = Target::kDirectory},
        Case{.name = "sudo_missing_keeps_archive",
             .missing = {"sudo"},
             .exitCode = 1,
             .messages = {kDownloading, kInstalling,
                          "Failed to extract lego: sudo install: exec: \"sudo\": executable file "
                          "not found in $PATH"},
             .calls = callsUpTo(5),
             .archiveLeft = true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane
