// The fatal error as a caller meets it: through the public headers alone.
#include "tembra/errors/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/testutil/tempdir.h"

namespace tembra::errors {
namespace {

// The text of the FatalError that `f` raises; "<none>" when it raises none.
template <typename F>
std::string raised(F&& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<none>";
}

TEST(FatalErrorTest, RaisingRoutines) {
  EXPECT_EQ(raised([] { Panic("page 7: broken"); }), "page 7: broken");
  EXPECT_EQ(raised([] { Panicf("page {}: {}", 7, "broken"); }), "page 7: broken");
  EXPECT_EQ(raised([] { Assert(1 + 1 == 3, "sum {}", 2); }), "assertion failed: sum 2");
  EXPECT_EQ(raised([] { Assert(true, "never {}", 0); }), "<none>");
}

// Damage met by a write transaction reaches the caller as the public type,
// after Update has released the writer.
TEST(FatalErrorTest, DamageSurfacesAsThePublicType) {
  testutil::TempDir dir;
  const std::string path = dir.file("db");
  Options o;
  o.PageSize = 4096;
  {
    auto db = DB::Open(path, 0600, &o);
    ASSERT_TRUE(db) << db.error().Message();
  }
  // A new file's root leaf is page 3; make it name another page.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::uint64_t wrongId = 9;
  ASSERT_EQ(::pwrite(fd, &wrongId, sizeof wrongId, 3 * 4096), 8);
  ::close(fd);

  auto db = DB::Open(path, 0600, &o);
  ASSERT_TRUE(db) << db.error().Message();
  auto put = [&] {
    (void)(*db)->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      return b ? Error{} : b.error();
    });
  };
  EXPECT_EQ(raised(put), "assertion failed: Page expected to be: 3, but self identifies as 9");
  auto again = (*db)->Begin(true);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE((*again)->Rollback());
}

TEST(FatalErrorTest, QuoteEscapesAsMessagesShowIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {std::string("\x01\x7f\xff", 3), R"("\x01\x7f\xff")"},
      {"\xc2\x85 \xc3\xa9", R"("\u0085 é")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tembra::errors
