// Tests of the cert command's file handling: lexical paths and replacing files
// through a temporary file.
#include "tools/orvane-tool/cert_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tools/orvane-tool/testutil.h"

namespace orvane {
namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Names in `dir`, to see that no temporary file is left behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for the life of the object.
class UmaskScope {
 public:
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
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.a, c.b, c.c), c.joined) << c.a << "|" << c.b;
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("a/.."), ".");
  EXPECT_EQ(domainFiles("/b", "").key, "/b/privkey.pem");
}

TEST(CertFileTest, ModesOfReplacedFiles) {
  struct Case {
    const char* name;
    int existing;  // mode of an existing file, or -1 for none
    mode_t mode;
    FileMode how;
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {
      {"new certificate, umask 022", -1, 0644, FileMode::kKeepOrCreate, 022, 0644},
      {"new self-signed certificate, umask 027", -1, 0666, FileMode::kKeepOrCreate, 027, 0640},
      {"existing certificate keeps its mode", 0640, 0644, FileMode::kKeepOrCreate, 022, 0640},
      {"new key", -1, 0600, FileMode::kExact, 022, 0600},
      {"new key, umask 0277 ignored", -1, 0600, FileMode::kExact, 0277, 0600},
      {"world-readable key is narrowed", 0644, 0600, FileMode::kExact, 022, 0600},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "file.pem";
    if (c.existing >= 0) writeFile(path, "old", static_cast<mode_t>(c.existing));
    {
      UmaskScope mask(c.umask);
      ASSERT_FALSE(replaceFile(path, "new contents", c.mode, c.how)) << c.name;
    }
    EXPECT_EQ(readFile(path), "new contents") << c.name;
    EXPECT_EQ(modeOf(path), c.want) << c.name << std::oct << " got 0" << modeOf(path);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file.pem"}) << c.name;
  }
}

TEST(CertFileTest, UncommittedOrFailedReplacementLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir / "fullchain.pem";
  writeFile(path, "old");
  {
    auto staged = StagedFile::stage(path, "new", 0644, FileMode::kKeepOrCreate);
    ASSERT_TRUE(staged);
    EXPECT_EQ(entries(dir.path()).size(), 2u);  // the temporary file beside it
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"fullchain.pem"});

  // The rename over a directory fails: the error names the file, nothing is left.
  const std::string blocked = dir / "privkey.pem";
  std::filesystem::create_directory(blocked);
  tembra::errors::Error err = replaceFile(blocked, "key", 0600, FileMode::kExact);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(blocked), std::string::npos) << err.Message();
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));

  // A missing directory fails at once.
  err = replaceFile(dir / "absent/privkey.pem", "key", 0600, FileMode::kExact);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + (dir / "absent/privkey.pem") + ": no such file or directory");
}

TEST(CertFileTest, PairIsReplacedOnlyWhenBothFilesCanBeWritten) {
  TempDir dir;
  const DomainFiles files = domainFiles(dir.path(), "alpha");
  std::filesystem::create_directory(files.dir);
  writeFile(files.cert, "old cert");
  // The key cannot be staged (its directory is missing): the certificate stays.
  DomainFiles broken = files;
  broken.key = dir / "missing/privkey.pem";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(commitPair("alpha",
                          StagedFile::stage(broken.cert, "new cert", 0644, FileMode::kKeepOrCreate),
                          StagedFile::stage(broken.key, "new key", 0600, FileMode::kExact)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(files.cert), "old cert");
  EXPECT_NE(log.find("[WARN] alpha: open " + broken.key + ": no such file or directory"),
            std::string::npos)
      << log;
  EXPECT_EQ(entries(files.dir), std::vector<std::string>{"fullchain.pem"});

  EXPECT_TRUE(commitPair("alpha",
                         StagedFile::stage(files.cert, "new cert", 0644, FileMode::kKeepOrCreate),
                         StagedFile::stage(files.key, "new key", 0600, FileMode::kExact)));
  EXPECT_EQ(readFile(files.cert), "new cert");
  EXPECT_EQ(readFile(files.key), "new key");
}

TEST(CertFileTest, LinkIsFollowedAndOwnerKept) {
  TempDir dir;
  const std::string real = dir / "real.pem";
  const std::string link = dir / "link.pem";
  writeFile(real, "old", 0640);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 4321, 4321), 0);
  }

  ASSERT_FALSE(replaceFile(link, "new", 0644, FileMode::kKeepOrCreate));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(real), "new");
  EXPECT_EQ(modeOf(real), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

TEST(CertFileTest, CopyReportsTheReadError) {
  TempDir dir;
  auto staged = copyFile(dir / "absent.crt", dir / "fullchain.pem", 0644, FileMode::kKeepOrCreate);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().Message(),
            "open " + (dir / "absent.crt") + ": no such file or directory");
  EXPECT_TRUE(entries(dir.path()).empty());
}

}  // namespace
}  // namespace orvane
