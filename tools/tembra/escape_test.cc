// Tests of the one escaping of names, keys and values.
#include "tools/tembra/escape.h"

#include <gtest/gtest.h>

namespace tembra::cli {
namespace {

// Checks the escaping in both directions: fixed pairs and all 256 byte values must survive the
// round trip, malformed text must be refused, and paths must join with blanks.
TEST(EscapeTest, EveryByteRoundTripsAndOnlyPrintableAsciiStandsForItself) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain key", "plain key"},
      {"a\\b", "a\\\\b"},
      {std::string("\0\x01\n\t\x7f", 5), "\\x00\\x01\\x0a\\x09\\x7f"},
      {"\x80\xff\xc3\xa9", "\\x80\\xff\\xc3\\xa9"},
      {" ~", " ~"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escape(c.bytes), c.text);
    auto back = Unescape(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
  std::string all;
  // Building the string from every byte value also covers the limits 0x20 and 0x7e and the
  // backslash between them.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string text = Escape(all);
  for (char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << static_cast<int>(c);
  EXPECT_EQ(Unescape(text).value_or(""), all);
  // Escape writes lower-case digits, so the round trips above never reach the upper-case branch.
  EXPECT_EQ(Unescape("\\xC3\\xA9").value_or(""), "\xc3\xa9");
}

TEST(EscapeTest, MalformedTextIsRefused) {
  // The cases are a lone backslash, an unknown escape, too few digits, a bad digit, and two raw
  // bytes that should have been escaped.
  for (std::string_view bad : {"\\", "a\\n", "\\x", "\\x4", "\\xg0", "tab\there", "\x80"}) {
    EXPECT_FALSE(Unescape(bad)) << Escape(bad);
  }
}

TEST(EscapeTest, PathsAreEscapedNamesSeparatedByBlanks) {
  EXPECT_EQ(EscapePath({"a b", "c\n"}), "a b c\\x0a");
  EXPECT_EQ(EscapePath({}), "");
}

}  // namespace
}  // namespace tembra::cli
