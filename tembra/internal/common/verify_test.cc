// Tests of the assertion routine, the verification switch and the "%v"
// renderings.
#include "tembra/internal/common/verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tembra::common {
namespace {

// Sets or clears TEMBRA_VERIFY for one scope, restoring it afterwards.
class ScopedVerifyEnv {
 public:
  // Checks how the verification switch follows the environment, and the exact text of fatal errors
  // and rendered values. The environment belongs to the whole process, so tests change it through
  // a scoped guard that saves the old value first and puts it back in its destructor, even when a
  // test is left early. Guards may nest if they end in reverse order, since each restores what it
  // found.
  explicit ScopedVerifyEnv(std::optional<std::string> value) {
    // The text is copied at once, because the pointer from getenv may go stale when the variable
    // is changed below.
    if (const char* old = ::getenv("TEMBRA_VERIFY")) saved_ = old;
    if (value) {
      ::setenv("TEMBRA_VERIFY", value->c_str(), 1);
    } else {
      ::unsetenv("TEMBRA_VERIFY");
    }
  }
  ~ScopedVerifyEnv() {
    if (saved_) {
      ::setenv("TEMBRA_VERIFY", saved_->c_str(), 1);
    } else {
      ::unsetenv("TEMBRA_VERIFY");
    }
  }

 private:
  // Empty when the variable was unset, which is kept apart from set to an empty text.
  std::optional<std::string> saved_;
};

TEST(VerifyTest, SwitchIsReadOnEveryCall) {
  struct Case {
    std::optional<std::string> env;
    bool assertOn, otherOn;
  };
  // Letter case is ignored but blanks are not trimmed, so "assert " enables nothing.
  const Case cases[] = {
      {std::nullopt, false, false}, {"", false, false},      {"assert", true, false},
      {"ASSERT", true, false},      {"Assert", true, false}, {"all", true, true},
      {"All", true, true},          {"ALL", true, true},     {"assert ", false, false},
      {" assert", false, false},    {"other", false, true},  {"none", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? "\"" + *c.env + "\"" : "unset");
    ScopedVerifyEnv env(c.env);
    EXPECT_EQ(IsVerificationEnabled("assert"), c.assertOn);
    // The kind is passed in upper case to show that it is lower-cased as well.
    EXPECT_EQ(IsVerificationEnabled("OTHER"), c.otherOn);
    bool ran = false;
    Verify([&] { ran = true; });
    EXPECT_EQ(ran, c.assertOn);
  }
  ScopedVerifyEnv env(std::string("AsSeRt"));
  EXPECT_EQ(getEnvVerify(), "assert");
}

TEST(AssertTest, MessagesAndPanic) {
  EXPECT_NO_THROW(Assert(true, "never {}", 1));
  try {
    // {:2x} pads the 3 with a blank and {:02x} pads the 4 with a zero.
    Assert(false, "page {} has {:x} and {:2x}|{:02x}", 7, 255, 3, 4);
    FAIL() << "no panic";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: page 7 has ff and  3|04");
  }
  try {
    // Unlike Assert, Panicf puts no prefix before the message.
    Panicf("leading element count {} overflows int", 5u);
    FAIL() << "no panic";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "leading element count 5 overflows int");
  }
}

TEST(VFormatTest, ListsAndMaps) {
  EXPECT_EQ(VList(std::vector<int>{}), "[]");
  EXPECT_EQ(VList(std::vector<std::uint64_t>{1, 2, 3}), "[1 2 3]");
  // Text is not quoted, so two elements can read like three.
  EXPECT_EQ(VList(std::vector<std::string>{"a", "b c"}), "[a b c]");
  EXPECT_EQ(VList(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(VList(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1 2] []]");
  EXPECT_EQ(VMap(std::map<int, int>{}), "map[]");
  EXPECT_EQ(VMap(std::map<std::uint64_t, bool>{{3, true}, {1, false}}), "map[1:false 3:true]");
  const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> pending{
      {20, {7}}, {3, {4, 5}}, {11, {}}};
  // Keys are ordered as numbers, 3 before 11, though the map itself has no order.
  EXPECT_EQ(VMap(pending), "map[3:[4 5] 11:[] 20:[7]]");
  EXPECT_EQ(VList(std::vector<std::map<int, int>>{{{2, 1}, {1, 2}}}), "[map[1:2 2:1]]");
}

}  // namespace
}  // namespace tembra::common
