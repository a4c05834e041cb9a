// Tests of the cert command's file handling: lexical paths and replacing files
// through a temporary file.
#include "tools/orvane-tool/cert_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using testutil::modeOf;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Names in `dir`, to see that no temporary file is left behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator yields entries in no defined order, so the names are sorted to let callers
  // compare them with a fixed list. Lists given to compare must be sorted as well.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for the life of the object.
class UmaskScope {
 public:
  // umask both installs the new mask and returns the previous one, which is all that is needed to
  // restore it. The mask belongs to the whole process, so keep the scope to the calls under test,
  // and let nested scopes end in reverse order.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(CertPathTest, JoinsAndCleansLexically) {
  struct Case {
    std::string a, b, c, joined;
  };
  const Case cases[] = {
      {"/opt/backup/certs", "alpha", "fullchain.pem", "/opt/backup/certs/alpha/fullchain.pem"},
      {"/opt/backup/certs", "", "fullchain.pem", "/opt/backup/certs/fullchain.pem"},
      {"/opt//backup/./certs/", "alpha", "privkey.pem", "/opt/backup/certs/alpha/privkey.pem"},
      {"backup/../certs", "alpha", "privkey.pem", "certs/alpha/privkey.pem"},
      {"../x", "..", "y", "../y"},
      {"/", "..", "y", "/y"},
      {"", "", "", ""},
  };
  // A ".." takes away the element before it: "../x", "..", "y" becomes "../x/../y" and then
  // "../y", since the leading ".." has nothing before it and stays. At the root there is nothing
  // to remove, so "/", "..", "y" gives "/y". Three empty elements give "", whereas cleanPath("")
  // below gives ".".
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.a, c.b, c.c), c.joined) << c.a << "|" << c.b;
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("a/.."), ".");
  EXPECT_EQ(domainFiles("/b", "").key, "/b/privkey.pem");
}

// storePair into the backup directory at `dir`.
bool storeIn(const std::string& dir, const std::string& domain, const std::string& cert,
             const std::string& key) {
  // Opened without create, so a missing or refused backup directory yields false just as a failed
  // storePair does. The Dir stays open until storePair has returned.
  auto d = Dir::open(dir);
  return d && storePair(*d, domain, cert, key);
}

// Stages and commits `data` for `name` in `dir`.
tembra::errors::Error replace(const std::string& dir, const std::string& name,
                              const std::string& data, FileKind kind) {
  // The error of whichever step fails first is passed on unchanged, so callers can compare its
  // exact text. An Error tests true when it holds a failure; ASSERT_FALSE(replace(...)) therefore
  // means that the file was replaced.
  auto d = Dir::open(dir);
  if (!d) return d.error();
  auto staged = StagedFile::stage(*d, name, data, kind);
  if (!staged) return staged.error();
  return staged->commit();
}

// Each case runs in a directory of its own. For a certificate only group and world write bits are
// dropped: 0666 becomes 0644. For a key, group read survives only if others cannot read: 0660
// becomes 0640, but 0604 and 0666 both become 0600.
TEST(CertFileTest, ModesOfReplacedFilesWhateverTheUmask) {
  struct Case {
    const char* name;
    // An int rather than a mode_t, so that -1 can stand beside real modes, with 0 and above
    // meaning that a file exists.
    int existing;  // mode of an existing file, or -1 for none
    FileKind kind;
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {
      {"new certificate, umask 022", -1, FileKind::kCertificate, 022, 0644},
      {"new certificate, umask 000", -1, FileKind::kCertificate, 000, 0644},
      {"new certificate, umask 077", -1, FileKind::kCertificate, 077, 0644},
      {"existing certificate keeps its mode", 0640, FileKind::kCertificate, 022, 0640},
      {"world-writable certificate is narrowed", 0666, FileKind::kCertificate, 000, 0644},
      {"new key, umask 000", -1, FileKind::kPrivateKey, 000, 0600},
      {"new key, umask 0277", -1, FileKind::kPrivateKey, 0277, 0600},
      {"world-readable key is narrowed", 0604, FileKind::kPrivateKey, 022, 0600},
      // The group a service reads its key through keeps reading it.
      {"key readable by its group stays so", 0640, FileKind::kPrivateKey, 077, 0640},
      {"key writable by its group keeps only the read", 0660, FileKind::kPrivateKey, 000, 0640},
      {"key open to all is narrowed to its owner", 0666, FileKind::kPrivateKey, 000, 0600},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "file.pem";
    // Written before the case's umask is set, so that the mask acts on the replacement alone.
    if (c.existing >= 0) writeFile(path, "old", static_cast<mode_t>(c.existing));
    {
      // The masks are chosen to bite: 0600 created under 0277 would come out as 0400, and 0644
      // under 077 as 0600. The wanted modes therefore hold only if the mode is set apart from the
      // creation. The scope ends before the checks, and also when the ASSERT below returns early.
      UmaskScope mask(c.umask);
      ASSERT_FALSE(replace(dir.path(), "file.pem", "new contents", c.kind)) << c.name;
    }
    EXPECT_EQ(readFile(path), "new contents") << c.name;
    EXPECT_EQ(modeOf(path), c.want) << c.name << std::oct << " got 0" << modeOf(path);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file.pem"}) << c.name;
  }
}

TEST(CertFileTest, DirectoriesAreMadeWithMode0755WhateverTheUmask) {
  TempDir dir;
  std::filesystem::create_directory(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0700);
  {
    // A zero mask removes nothing, so a directory requested with a mode wider than 0755 would show
    // up in the checks below.
    UmaskScope mask(0);
    // The walk passes through the existing "kept" and makes only "a" and "b". Its mode 0700
    // satisfies the trust rule, which forbids write permission to others but does not ask for
    // read.
    ASSERT_FALSE(makeDirs(dir / "kept/a/b"));
    auto root = Dir::open(dir.path());
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->sub("domain", true));
  }
  EXPECT_EQ(modeOf(dir / "kept"), 0700u);  // not made here: left as it was
  EXPECT_EQ(modeOf(dir / "kept/a"), 0755u);
  EXPECT_EQ(modeOf(dir / "kept/a/b"), 0755u);
  EXPECT_EQ(modeOf(dir / "domain"), 0755u);
}

TEST(CertFileTest, UncommittedOrFailedReplacementLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir / "fullchain.pem";
  writeFile(path, "old");
  auto d = Dir::open(dir.path());
  ASSERT_TRUE(d);
  {
    // Never committed: leaving this block destroys the StagedFile, which is what removes the
    // temporary file before the checks that follow.
    auto staged = StagedFile::stage(*d, "fullchain.pem", "new", FileKind::kCertificate);
    ASSERT_TRUE(staged);
    EXPECT_EQ(entries(dir.path()).size(), 2u);  // the temporary file beside it
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"fullchain.pem"});

  // A directory in the target's place is refused; the error names the file.
  std::filesystem::create_directory(dir / "privkey.pem");
  tembra::errors::Error err = replace(dir.path(), "privkey.pem", "key", FileKind::kPrivateKey);
  EXPECT_EQ(err.Message(), (dir / "privkey.pem") + ": is not a regular file");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));

  // A missing directory fails at once.
  err = replace(dir / "absent", "privkey.pem", "key", FileKind::kPrivateKey);
  // Here Dir::open fails before any staging, so the message names the directory and not
  // privkey.pem.
  EXPECT_EQ(err.Message(), "open " + (dir / "absent") + ": no such file or directory");
  EXPECT_TRUE(err.Is(ErrFileNotFound));
}

TEST(CertFileTest, PairIsReplacedOnlyWhenBothFilesCanBeWritten) {
  TempDir dir;
  const DomainFiles files = domainFiles(dir.path(), "alpha");
  std::filesystem::create_directory(files.dir);
  writeFile(files.cert, "old cert");
  // The key cannot be staged (a directory holds its name): the certificate stays.
  std::filesystem::create_directory(files.key);
  // storePair returns only a bool; the reason for a failure reaches stderr as a "[WARN] " line,
  // which has to be captured to be checked.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(storeIn(dir.path(), "alpha", "new cert", "new key"));
  const std::string log = testing::internal::GetCapturedStderr();
  // The new certificate could have been staged, but the key's failure keeps it from being
  // committed. Old contents here, and no temporary file in the listing below, show that the staged
  // half was discarded.
  EXPECT_EQ(readFile(files.cert), "old cert");
  EXPECT_NE(log.find("[WARN] alpha: " + files.key + ": is not a regular file"), std::string::npos)
      << log;
  EXPECT_EQ(entries(files.dir), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));

  // With the obstacle gone the same call succeeds, so the earlier failure left nothing behind that
  // blocks a later run.
  std::filesystem::remove(files.key);
  EXPECT_TRUE(storeIn(dir.path(), "alpha", "new cert", "new key"));
  EXPECT_EQ(readFile(files.cert), "new cert");
  EXPECT_EQ(readFile(files.key), "new key");
  // A new domain directory is made.
  EXPECT_TRUE(storeIn(dir.path(), "beta", "beta cert", "beta key"));
  EXPECT_EQ(readFile(domainFiles(dir.path(), "beta").key), "beta key");
}

// A link, FIFO or directory where a file should be: nothing is read from it
// or written through it, and its target stays as it was.
TEST(CertFileTest, LinksAndSpecialFilesAreNeitherReadNorWritten) {
  struct Case {
    const char* name;
    // Puts the case's object at `path`. An ASSERT inside one of these lambdas returns from the
    // lambda only, so a failed setup is reported but the test body carries on.
    std::function<void(const std::string& path, const std::string& outside)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"link to a file elsewhere",
       [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
       },
       "is a symbolic link"},
      {"dangling link",
       [](const std::string& path, const std::string& outside) {
         // The link points to a name that does not exist. Creating a file through it would bring
         // outside + ".new" into being, which is checked for after the replacement.
         ASSERT_EQ(::symlink((outside + ".new").c_str(), path.c_str()), 0);
       },
       "is a symbolic link"},
      {"FIFO",
       [](const std::string& path, const std::string&) {
         // Nobody holds the other end of this FIFO, so a plain blocking open would hang the test
         // instead of failing it.
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    // Both kinds are tried because they treat an existing file's mode and owner differently, while
    // the refusal must be the same for each.
    for (FileKind kind : {FileKind::kCertificate, FileKind::kPrivateKey}) {
      TempDir dir;
      std::filesystem::create_directory(dir / "domain");
      const std::string outside = dir / "shadow";
      writeFile(outside, "secret\n", 0640);
      const std::string path = dir / "domain/privkey.pem";
      c.make(path, outside);
      auto d = Dir::open(dir / "domain");
      ASSERT_TRUE(d);

      auto read = readRegularFile(*d, "privkey.pem");
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().Message(), path + ": " + c.reason) << c.name;

      tembra::errors::Error err = replace(dir / "domain", "privkey.pem", "key", kind);
      // Staging refuses with the same text as reading, so one `reason` serves both checks.
      EXPECT_EQ(err.Message(), path + ": " + c.reason) << c.name;
      EXPECT_EQ(readFile(outside), "secret\n") << c.name;
      EXPECT_EQ(modeOf(outside), 0640u) << c.name;
      EXPECT_FALSE(testutil::fileExists(outside + ".new")) << c.name;
      EXPECT_EQ(entries(dir / "domain"), std::vector<std::string>{"privkey.pem"}) << c.name;
    }
  }

  // A linked domain directory is refused as well, whether it is to be made or only read.
  TempDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "alpha").c_str()), 0);
  auto root = Dir::open(dir.path());
  ASSERT_TRUE(root);
  // The link counts as an existing entry, so asking for creation neither replaces it nor follows
  // it to "elsewhere".
  for (bool create : {false, true}) {
    auto sub = root->sub("alpha", create);
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().Message(), (dir / "alpha") + ": is a symbolic link");
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(storeIn(dir.path(), "alpha", "cert", "key"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[WARN] alpha: " + (dir / "alpha") +
                                                        ": is a symbolic link"),
            std::string::npos);
  EXPECT_TRUE(entries(dir / "elsewhere").empty());
}

TEST(CertFileTest, CertificateKeepsItsOwnerButAKeyOrAHardLinkDoesNot) {
  // Giving a file to another user takes privilege. The ids used below are plain numbers, and no
  // account with them has to exist. Running as root also makes 0 the process's own user, which the
  // later checks for uid 0 rely on.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner";
  TempDir dir;
  for (const char* name : {"fullchain.pem", "privkey.pem"}) {
    writeFile(dir / name, "old", 0640);
    ASSERT_EQ(::chown((dir / name).c_str(), 4321, 4321), 0);
  }
  ASSERT_FALSE(replace(dir.path(), "fullchain.pem", "cert", FileKind::kCertificate));
  ASSERT_FALSE(replace(dir.path(), "privkey.pem", "key", FileKind::kPrivateKey));
  struct stat st;
  ASSERT_EQ(::stat((dir / "fullchain.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  // The private key is never handed to the owner of the file it replaces.
  ASSERT_EQ(::stat((dir / "privkey.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // 07777 keeps the setuid, setgid and sticky bits in the comparison along with the permissions.
  // The old key was 0640 but belonged to uid 4321, so even its group's read permission is dropped.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A key of the process's own user keeps the group that reads it.
  writeFile(dir / "own.pem", "old", 0640);
  ASSERT_EQ(::chown((dir / "own.pem").c_str(), 0, 4321), 0);
  ASSERT_FALSE(replace(dir.path(), "own.pem", "key", FileKind::kPrivateKey));
  ASSERT_EQ(::stat((dir / "own.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A hard link to such a file (a group's secret elsewhere) passes nothing
  // on, for a key or a certificate, and the linked file keeps its contents.
  for (FileKind kind : {FileKind::kPrivateKey, FileKind::kCertificate}) {
    writeFile(dir / "shadow", "secret", 0640);
    ASSERT_EQ(::chown((dir / "shadow").c_str(), 0, 4321), 0);
    // Does nothing on the first pass, where the name does not exist yet. On the second it clears
    // the file that the first replacement put there, since link fails when its target name is
    // taken.
    std::filesystem::remove(dir / "linked.pem");
    // Both names now share one file with a link count of 2, which is what stops its group and mode
    // from being carried over.
    ASSERT_EQ(::link((dir / "shadow").c_str(), (dir / "linked.pem").c_str()), 0);
    ASSERT_FALSE(replace(dir.path(), "linked.pem", "new", kind));
    ASSERT_EQ(::stat((dir / "linked.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 0u);
    // These are the modes of a new file of each kind, as if nothing had been there; the 0640 of
    // the linked file has no effect.
    EXPECT_EQ(st.st_mode & 07777, kind == FileKind::kPrivateKey ? 0600u : 0644u);
    // The rename gives the name linked.pem to a new file. The old one is not written to and lives
    // on under its other name.
    EXPECT_EQ(readFile(dir / "shadow"), "secret");
  }
}

TEST(CertFileTest, ReadsAreBoundedInSize) {
  TempDir dir;
  // One byte over the limit is refused, and exactly the limit, 1 << 20 = 1048576 bytes, is still
  // read whole.
  writeFile(dir / "big.crt", std::string(kMaxPemFileSize + 1, 'x'));
  writeFile(dir / "limit.crt", std::string(kMaxPemFileSize, 'x'));
  auto d = Dir::open(dir.path());
  ASSERT_TRUE(d);
  auto big = readRegularFile(*d, "big.crt");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), (dir / "big.crt") + ": is larger than 1048576 bytes");
  auto limit = readRegularFile(*d, "limit.crt");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->data.size(), kMaxPemFileSize);

  auto absent = readRegularFile(*d, "absent.crt");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "open " + (dir / "absent.crt") + ": no such file or directory");
  EXPECT_TRUE(absent.error().Is(ErrFileNotFound));
}

TEST(CertFileTest, StrayTemporaryFilesOfEndedRunsAreRemoved) {
  // A process id that is free: a child that has ended and been reaped.
  const pid_t ended = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing buffered output copied
  // from the parent, so the test framework does not act twice.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Until it is reaped, an ended child still occupies its process id and could pass for a running
  // process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  TempDir dir;
  const std::vector<std::string> kept = {
      "fullchain.pem", "privkey.pem",
      fmt::format(".fullchain.pem.tmp.{}.0", ::getpid()),  // a run still going
      fmt::format(".other.tmp.{}.0", ended),               // not one of ours
  };
  for (const std::string& name : kept) writeFile(dir / name, "x");
  // These must go: two names carry the ended child's id, with different final numbers, and the
  // third holds no process id at all.
  for (const std::string& name : {fmt::format(".fullchain.pem.tmp.{}.0", ended),
                                  fmt::format(".privkey.pem.tmp.{}.3", ended),
                                  std::string(".privkey.pem.tmp.garbage")}) {
    writeFile(dir / name, "x");
  }
  auto d = Dir::open(dir.path());
  ASSERT_TRUE(d);
  removeStrayTempFiles(*d);
  std::vector<std::string> want = kept;
  // entries() returns sorted names, and "." sorts before letters, so the two dot files move ahead
  // of fullchain.pem.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir.path()), want);
}

}  // namespace
}  // namespace orvane
