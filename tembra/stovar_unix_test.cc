// Tests of the system's files: the vectored positioned write.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <string_view>
#include <vector>

#include "tembra/stovar_unix.h"
#include "tembra/testutil/tempdir.h"

namespace tembra {
namespace {

// Parts of several sizes written at an offset read back as their concatenation,
// also with more parts than one system call takes, and with empty parts.
TEST(OsFileWriteVAt, PartsReadBackAsTheirConcatenation) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"no parts", {}, 0},
      {"one part", {4096}, 8192},
      {"empty parts between", {0, 100, 0, 3, 0}, 10},
      {"more parts than IOV_MAX", std::vector<std::size_t>(1500, 7), 4096},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = OpenOsFile(dir.file(c.name), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    std::vector<std::string> bytes;
    std::vector<std::string_view> parts;
    std::string want(static_cast<std::size_t>(c.offset), '\0');
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      bytes.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
      want += bytes.back();
    }
    for (const std::string& b : bytes) parts.emplace_back(b);
    auto n = (*f)->WriteVAt(parts, c.offset);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, want.size() - static_cast<std::size_t>(c.offset));
    std::string got(want.size() + 1, 'x');
    auto r = (*f)->ReadAt(got.data(), got.size(), 0);
    ASSERT_TRUE(r);
    got.resize(*r);
    if (c.sizes.empty()) want.clear();  // nothing written: the file stays empty
    EXPECT_EQ(got, want);
  }
}

TEST(OsFileWriteVAt, ErrorsAreThoseOfTheSystemCall) {
  testutil::TempDir dir;
  auto f = OpenOsFile(dir.file("ro"), O_RDONLY | O_CREAT, 0600);
  ASSERT_TRUE(f);
  const std::string_view parts[] = {"ab", "cd"};
  auto n = (*f)->WriteVAt(parts, 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), ErrnoError(EBADF));
}

}  // namespace
}  // namespace tembra
