// Tests of the flag set: syntax, stopping rules, errors, help and the listing.
#include "tools/orvane-tool/flags.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Checks parsing, the usage listing and quoting. A table row pairs an argument list with the
// outcome it must give; one parameterized body defines the same two flags afresh, parses the row's
// list and compares. The remaining tests cover the listing text, a defined flag that takes over
// the help name, and the escapes of quote().
struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  FlagSet::Result result;
  std::string db;       // value of -db after parsing (default "none")
  std::string set;      // value of -set after parsing (default empty)
  std::string message;  // problem line for kError
  std::vector<std::string> rest;
};

// Test names show the case name, not a dump of its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class FlagSetParse : public ::testing::TestWithParam<ParseCase> {};

// The result and message are compared for every row, so a success or help row must leave the
// message empty. Values and leftovers are compared only on success: "help_after_flag" lists an
// empty db although parsing has already stored "p" in it.
TEST_P(FlagSetParse, Parses) {
  const ParseCase& c = GetParam();
  FlagSet flags("db");
  std::string* db = flags.String("db", "none", "Path");
  std::string* set = flags.String("set", "", "what");
  std::string message;
  EXPECT_EQ(flags.TryParse(c.args, &message), c.result);
  EXPECT_EQ(message, c.message);
  if (c.result == FlagSet::Result::kOk) {
    EXPECT_EQ(*db, c.db);
    EXPECT_EQ(*set, c.set);
    EXPECT_EQ(flags.Args(), c.rest);
  }
}

using R = FlagSet::Result;
// A row that expects success must spell out "none" for an untouched -db, the default given in the
// test body. The generator at the end uses the row name as the test name's suffix, so row names
// must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSetParse,
    ::testing::Values(
        ParseCase{"empty", {}, R::kOk, "none", "", "", {}},
        ParseCase{"two_dashes_next_arg", {"--db", "p", "--set", "s"}, R::kOk, "p", "s", "", {}},
        ParseCase{"two_dashes_equals", {"--db=p", "--set=s"}, R::kOk, "p", "s", "", {}},
        ParseCase{"one_dash_next_arg", {"-db", "p", "-set", "s"}, R::kOk, "p", "s", "", {}},
        ParseCase{"one_dash_equals", {"-db=p", "-set=a=b:c"}, R::kOk, "p", "a=b:c", "", {}},
        ParseCase{"equals_empty_value", {"-db="}, R::kOk, "", "", "", {}},
        ParseCase{"value_looks_like_flag", {"-db", "-set"}, R::kOk, "-set", "", "", {}},
        ParseCase{"last_value_wins", {"-db", "a", "--db=b"}, R::kOk, "b", "", "", {}},
        ParseCase{"stops_at_non_flag",
                  {"word", "--db", "p"},
                  R::kOk,
                  "none",
                  "",
                  "",
                  {"word", "--db", "p"}},
        ParseCase{"lone_dash_is_non_flag",
                  {"-", "--db", "p"},
                  R::kOk,
                  "none",
                  "",
                  "",
                  {"-", "--db", "p"}},
        ParseCase{
            "empty_arg_is_non_flag", {"", "--db", "p"}, R::kOk, "none", "", "", {"", "--db", "p"}},
        ParseCase{"double_dash_ends",
                  {"--db", "p", "--", "--set", "s"},
                  R::kOk,
                  "p",
                  "",
                  "",
                  {"--set", "s"}},
        ParseCase{
            "undefined", {"--nope"}, R::kError, "", "", "flag provided but not defined: -nope", {}},
        ParseCase{"undefined_with_value",
                  {"-nope=1"},
                  R::kError,
                  "",
                  "",
                  "flag provided but not defined: -nope",
                  {}},
        ParseCase{"needs_argument",
                  {"--set", "s", "--db"},
                  R::kError,
                  "",
                  "",
                  "flag needs an argument: -db",
                  {}},
        ParseCase{"three_dashes", {"---db"}, R::kError, "", "", "bad flag syntax: ---db", {}},
        ParseCase{"equals_first", {"-=x"}, R::kError, "", "", "bad flag syntax: -=x", {}},
        ParseCase{"dashes_equals_first", {"--=x"}, R::kError, "", "", "bad flag syntax: --=x", {}},
        ParseCase{"help_h", {"-h"}, R::kHelp, "", "", "", {}},
        ParseCase{"help_long", {"--help"}, R::kHelp, "", "", "", {}},
        ParseCase{"help_after_flag", {"--db", "p", "-help"}, R::kHelp, "", "", "", {}},
        ParseCase{"help_dd_h", {"--h"}, R::kHelp, "", "", "", {}}),
    [](const auto& info) { return info.param.name; });

TEST(FlagSetUsage, ListsFlagsInNameOrderWithQuotedDefaults) {
  FlagSet flags("cert");
  // Defined ahead of domains, yet expected after it: the listing follows the map's name order, not
  // the order of definition.
  flags.String("lego-dir", "/opt/backup/lego", "Lego working directory");
  flags.String("domains", "", "Comma-separated domains");
  // This default holds a quote, a backslash and a newline; the listing must show them escaped, so
  // the entry's text stays on one line.
  flags.String("odd", "a\"b\\c\n", "Odd default");
  EXPECT_EQ(flags.Usage(),
            "Usage of cert:\n"
            "  -domains string\n"
            "    \tComma-separated domains\n"
            "  -lego-dir string\n"
            "    \tLego working directory (default \"/opt/backup/lego\")\n"
            "  -odd string\n"
            "    \tOdd default (default \"a\\\"b\\\\c\\n\")\n");
}

TEST(FlagSetUsage, HelpIsAFlagWhenDefined) {
  FlagSet flags("x");
  std::string* help = flags.String("help", "", "help text");
  // Without the definition above, the lookup would miss and the result would be kHelp; here "me"
  // becomes the flag's value.
  EXPECT_EQ(flags.TryParse({"--help", "me"}), FlagSet::Result::kOk);
  EXPECT_EQ(*help, "me");
}

TEST(Quote, EscapesControlAndInvalidBytes) {
  struct Case {
    std::string in, out;
  };
  // The explicit length 4 keeps the zero byte, which would otherwise end the string after "nul".
  // The bytes c3 a9 form a complete UTF-8 character and pass through, while the lone c3 after
  // "bad" lacks its second byte and is escaped.
  for (const Case& c : std::vector<Case>{{"", "\"\""},
                                         {"plain text", "\"plain text\""},
                                         {"tab\there", "\"tab\\there\""},
                                         {std::string("nul\0", 4), "\"nul\\x00\""},
                                         {"\x7f", "\"\\x7f\""},
                                         {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
                                         {"bad\xc3", "\"bad\\xc3\""}}) {
    EXPECT_EQ(quote(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace orvane
