// Black-box tests of the built tembra program on files made by the library:
// every subcommand on several shapes of file, the dump round trip on a random
// file, usage errors, absent names, a damaged file and a busy one.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/page.h"
#include "tembra/testutil/damage.h"
#include "tembra/testutil/tempdir.h"
#include "tembra/tx.h"
#include "tools/tembra/escape.h"
#include "tools/tembra/help.h"
#include "tools/testutil/run_program.h"

namespace tembra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using orvane::testutil::readFile;
using orvane::testutil::RunOptions;
using orvane::testutil::RunResult;
using orvane::testutil::writeFile;

// Runs the built program with `args`; the child is killed after the timeout.
RunResult tembra(const std::vector<std::string>& args, const RunOptions& o = {}) {
  // The program's path comes from the TEMBRA_CLI_PATH macro and goes first, so callers pass just
  // the subcommand and what follows it.
  std::vector<std::string> argv{TEMBRA_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return orvane::testutil::runProgramForTest(argv, o);
}

// Whether anything, a dangling symbolic link too, is at `path`.
bool exists(const std::string& path) {
  struct stat st {};
  // stat would follow a link and fail on a dangling one, so a link standing at the path would
  // count as nothing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Random byte strings from a generator seeded afresh for each test; the seed
// stands in the trace of every failure while the object lives, so that a
// failing run can be replayed.
struct RandomBytes {
  // Declared before the trace and the generator because members are initialized in the order of
  // their declaration, and both of them read the seed.
  const unsigned seed = std::random_device{}();
  ::testing::ScopedTrace trace{__FILE__, __LINE__, fmt::format("seed {}", seed)};
  std::mt19937 rng{seed};

  // From `lo` to `hi` bytes long, each byte of any value.
  std::string operator()(std::size_t lo, std::size_t hi) {
    // Both bounds can be drawn and `lo` must not exceed `hi`. A call with (0, 40) may give the
    // empty string, which suits a value; keys and bucket names are drawn from 1 upwards, since the
    // program refuses empty ones.
    std::string s(std::uniform_int_distribution<std::size_t>(lo, hi)(rng), '\0');
    for (char& ch : s) ch = static_cast<char>(rng() % 256);
    return s;
  }
};

// A bucket's content as the library sees it: sequence, pairs and nested
// buckets, for comparing files by content.
struct Content {
  std::uint64_t sequence = 0;
  // std::map orders std::string keys as unsigned bytes, so \xff sorts after the letters. The
  // helpers below rely on this to list names in the order the program prints them.
  std::map<std::string, std::string> pairs;
  std::map<std::string, Content> buckets;
  // Compares the sequence, the pairs and then the nested maps down to the last level, so one
  // EXPECT_EQ covers a whole tree of buckets.
  friend bool operator==(const Content&, const Content&) = default;
};

// Walks the bucket with a cursor until it yields nothing and calls itself for each element marked
// as a bucket. Keys and values are copied into strings, so the result can be used after the
// transaction has ended.
Content contentOf(Bucket& b) {
  Content c;
  c.sequence = b.Sequence();
  tembra::Cursor cur = b.Cursor();
  for (auto e = cur.First(); e; e = cur.Next()) {
    if (e->IsBucket) {
      c.buckets[std::string(e->Key)] = contentOf(*b.GetBucket(e->Key));
    } else {
      c.pairs[std::string(e->Key)] = std::string(e->Value);
    }
  }
  return c;
}

// Reads the file through the library and not through the program, so that what the program wrote
// is judged by something other than its own output. Opening read-only keeps the file under test
// unchanged.
Content contentOf(const std::string& path) {
  Options o = DefaultOptions;
  o.ReadOnly = true;
  auto db = DB::Open(path, 0600, &o);
  // An ASSERT cannot stand in a function that returns a value. The failure is recorded here, and
  // the empty Content returned below lets the caller go on to its comparison.
  EXPECT_TRUE(db) << path << ": " << db.error().Message();
  Content c;
  if (!db) return c;
  EXPECT_TRUE((*db)->View([&](Tx& tx) -> errors::Error {
                  c = contentOf(*tx.Root());
                  return {};
                }).ok());
  return c;
}

// Writes `c` into the bucket `b` (sequence, pairs, nested buckets).
errors::Error fill(Bucket& b, const Content& c) {
  // A sequence of 0 needs no write: a bucket whose sequence was not set reads back as 0 in
  // contentOf.
  if (c.sequence != 0) {
    if (auto err = b.SetSequence(c.sequence)) return err;
  }
  for (const auto& [k, v] : c.pairs) {
    if (auto err = b.Put(k, v)) return err;
  }
  // Pairs and nested buckets share one key space, so a name may stand in just one of the two maps;
  // a bucket named like an existing pair is refused.
  for (const auto& [name, child] : c.buckets) {
    auto nb = b.CreateBucketIfNotExists(name);
    if (!nb) return nb.error();
    // The first error at any depth is handed up through each level to the transaction's function,
    // so makeFile sees a failed Update.
    if (auto err = fill(**nb, child)) return err;
  }
  return {};
}

// Makes the database `path` with content `c`; `o` changes the options.
void makeFile(const std::string& path, const Content& c,
              const std::function<void(Options&)>& o = {}) {
  Options opts = DefaultOptions;
  // Fixed so that the tests do not depend on the system's page size: the info cases expect 4096,
  // and the large shape sizes its value in pages of that size. `o` runs afterwards and may still
  // override it.
  opts.PageSize = 4096;
  if (o) o(opts);
  auto db = DB::Open(path, 0600, &opts);
  // A failed ASSERT leaves this helper but not the test that called it; the test is marked as
  // failed and runs on.
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Update([&](Tx& tx) { return fill(*tx.Root(), c); }).ok());
  // The file has to be closed before a child process edits it, since an open writer makes the
  // editing subcommands report it as busy.
  ASSERT_TRUE((*db)->Close().ok());
}

// The shapes of file the table runs every subcommand on. Each has a bucket
// "b" with a key "k".
struct Shape {
  // Serves as the failure trace and also as the stem of the file's name, blanks and commas
  // included, so it must be different for each shape and hold no slash.
  const char* name;
  Content content;
  // Also read as a flag: the info cases expect "free list stored: no" for each shape that sets it.
  // A shape that sets options for another purpose would fail there.
  std::function<void(Options&)> options;
  // Done after the content is written (deletes that leave free pages).
  std::function<void(const std::string&)> after;
};

// Builds the shapes anew for each call. The table test further relies on bucket "b" having at
// least two keys, because its filtered dump starts at the second one.
std::vector<Shape> shapes() {
  std::vector<Shape> s;
  {
    Shape flat{"flat", {}, {}, {}};
    flat.content.buckets["b"].pairs = {{"k", "v"}, {"empty", ""}, {"a key", "a value"}};
    s.push_back(flat);
  }
  {
    Shape binary{"binary", {}, {}, {}};
    Content& b = binary.content.buckets["b"];
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    // The four bytes are 00, ff, 0a and 5c; without the 4 the value would be empty.
    b.pairs = {{"k", std::string("\0\xff\n\\", 4)},
               {std::string("\x00\x01", 2), "x"},
               {"back\\slash", "\r\n"}};
    binary.content.buckets[std::string("\xc3\xa9\n", 3)].pairs["\t"] = "tab";
    s.push_back(binary);
  }
  {
    Shape nested{"nested with sequences", {}, {}, {}};
    Content& b = nested.content.buckets["b"];
    b.sequence = 7;
    b.pairs["k"] = "top";
    Content& inner = b.buckets["inner"];
    // This is 9223372036854775808, one more than a signed 64-bit number can hold, so a sequence
    // that passes through a signed type on its way would show as a mismatch.
    inner.sequence = 1ull << 63;
    inner.buckets["deepest"].pairs["z"] = "";
    inner.buckets["empty"] = {};
    // Values grow from 0 to 299 bytes, 44850 bytes together, which is more than ten pages of 4096.
    // The zero-padded numbers make key order the same as numeric order.
    for (int i = 0; i < 300; ++i) {
      inner.pairs[fmt::format("key{:04}", i)] = std::string(static_cast<std::size_t>(i), 'v');
    }
    s.push_back(nested);
  }
  {
    Shape large{"large values, no stored free list", {}, {}, {}};
    Content& b = large.content.buckets["b"];
    // 12305 bytes, so this one value needs more than three whole pages.
    b.pairs["k"] = std::string(3 * 4096 + 17, 'L');
    // 200 values of 500 bytes, 100000 in all, give the deletes below many pages to empty.
    for (int i = 0; i < 200; ++i) b.pairs[fmt::format("{:03}", i)] = std::string(500, 'x');
    large.options = [](Options& o) { o.NoFreelistSync = true; };
    large.after = [](const std::string& path) {
      Options o = DefaultOptions;
      // Set for this open too, since it starts from the defaults again. Otherwise the commit of
      // the deletes could store the free list that this shape is meant to lack.
      o.NoFreelistSync = true;
      auto db = DB::Open(path, 0600, &o);
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->Update([](Tx& tx) -> errors::Error {
                      // Removes 000 to 149 and leaves 150 to 199, so that with "k" the bucket ends
                      // up with 51 pairs, fewer than `content` says.
                      for (int i = 0; i < 150; ++i) {
                        if (auto err = tx.Bucket("b")->Delete(fmt::format("{:03}", i))) return err;
                      }
                      return {};
                    }).ok());
      ASSERT_TRUE((*db)->Close().ok());
    };
    s.push_back(large);
  }
  return s;
}

// `names`, escaped, one per line.
std::string escapedLines(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += Escape(n) + "\n";
  return out;
}

// Works for both maps of a Content, and the order of the result is the map's own key order.
template <typename M>
std::vector<std::string> keysOf(const M& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// The keys of a bucket of content `c` (pairs and nested buckets) in key order.
std::vector<std::string> allKeys(const Content& c) {
  std::map<std::string, int> all;
  // Looking a key up with [] inserts it, which is all that is wanted here: the map merges the two
  // lists into one order. In the nested shape the pair "k" and the bucket "inner" come out as
  // "inner", "k".
  for (const auto& k : keysOf(c.pairs)) all[k];
  for (const auto& k : keysOf(c.buckets)) all[k];
  return keysOf(all);
}

// What "keys" prints for a bucket of content `c`: the keys of its pairs and
// nested buckets in key order, as escapedLines.
std::string keyLines(const Content& c) { return escapedLines(allKeys(c)); }

// The bytes of the escaped form `text`.
std::string unescaped(const std::string& text) {
  auto bytes = Unescape(text);
  EXPECT_TRUE(bytes) << text;
  // After a bad escape the failure is already recorded, and the empty string keeps the test from
  // reading a result that is not there.
  return bytes.value_or("");
}

// The JSON document `text`, its objects' fields in their order; a parse
// error fails the test.
nlohmann::ordered_json parsed(const std::string& text) {
  try {
    // The ordered form is needed by the stats case, which compares the fields one after another
    // with the lines of the text output.
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << text;
    return {};
  }
}

// The unescaped strings of the JSON array `doc`.
std::vector<std::string> unescapedStrings(const nlohmann::ordered_json& doc) {
  std::vector<std::string> out;
  EXPECT_TRUE(doc.is_array()) << doc;
  // Stops at a document of another form, such as the null that parsed returns after an error, with
  // one recorded failure instead of a follow-up for each element.
  if (!doc.is_array()) return out;
  for (const auto& s : doc) out.push_back(unescaped(s.get<std::string>()));
  return out;
}

// Returns the first line that begins with `start`, without its newline, or the empty string when
// there is none. A last line without a newline is found too.
std::string lineWith(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(start)) return line;
  }
  return "";
}

// googletest makes a new fixture object for each test, so each has a directory of its own and
// names such as "f.db" can be used again without clashing.
class TembraCliTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir.file(name); }
  testutil::TempDir dir;
};

// For each shape, makes the file, reads its content through the library as the expected value, and
// holds the program's output against it: first the reading subcommands with copy and compact, then
// the round trip through dump and load, then a filtered dump, and last a chain of edits on a copy.
TEST_F(TembraCliTest, EverySubcommandOnEveryShapeOfFile) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string db = file(std::string(shape.name) + ".db");
    makeFile(db, shape.content, shape.options);
    if (shape.after) shape.after(db);
    // Read back from the file and not taken from the shape, because `after` may have deleted
    // pairs. The cases below hold references into this object, so it must outlive them.
    const Content content = contentOf(db);
    const Content& b = content.buckets.at("b");

    struct Case {
      std::vector<std::string> args;
      std::function<void(const RunResult&)> expect;
    };
    // The checks capture the file's name and the expected content by reference, so they are valid
    // within this pass of the loop and are run before it ends.
    std::vector<Case> cases = {
        {{"info", db},
         [&](const RunResult& r) {
           EXPECT_THAT(r.out, StartsWith("page size: 4096\ntransaction id: "));
           EXPECT_THAT(r.out, HasSubstr(fmt::format("file size: {} bytes\n", readFile(db).size())));
           EXPECT_THAT(r.out, HasSubstr(shape.options ? "free list stored: no\n"
                                                      : "free list stored: yes\n"));
           EXPECT_NE(lineWith(r.out, "free pages: "), "free pages: 0") << r.out;
         }},
        {{"stats", db, "b"},
         [&](const RunResult& r) {
           EXPECT_THAT(r.out, HasSubstr(fmt::format("\nkeys: {}\n", [&] {
                         // A std::function because the lambda has to call itself by name. The
                         // bucket asked about is not counted, but each nested one counts as a key
                         // of its parent. In the nested shape "b" gives 1 + 1, "inner" 300 + 2,
                         // "deepest" 1 and "empty" 0, so 305 keys are expected.
                         std::function<std::size_t(const Content&)> n = [&](const Content& c) {
                           std::size_t k = c.pairs.size() + c.buckets.size();
                           for (const auto& [name, child] : c.buckets) k += n(child);
                           return k;
                         };
                         return n(b);
                       }())));
         }},
        {{"stats", db}, [](const RunResult& r) { EXPECT_THAT(r.out, HasSubstr("\nbuckets: ")); }},
        {{"buckets", db},
         [&](const RunResult& r) { EXPECT_EQ(r.out, escapedLines(keysOf(content.buckets))); }},
        {{"buckets", db, "b"},
         [&](const RunResult& r) { EXPECT_EQ(r.out, escapedLines(keysOf(b.buckets))); }},
        {{"keys", db, "b"},
         [&](const RunResult& r) { EXPECT_EQ(r.out, keyLines(b)); }},
        {{"get", db, "b", "k"}, [&](const RunResult& r) { EXPECT_EQ(r.out, b.pairs.at("k")); }},
        {{"get", "--hex", db, "b", "k"},
         [&](const RunResult& r) {
           std::string hex;
           // The unsigned type keeps bytes from 80 upwards positive, so they format as two digits.
           // The binary shape's value gives 00ff0a5c.
           for (unsigned char c : b.pairs.at("k")) hex += fmt::format("{:02x}", c);
           EXPECT_EQ(r.out, hex + "\n");
         }},
        {{"check", db}, [](const RunResult& r) { EXPECT_EQ(r.out, "no problems found\n"); }},
        {{"info", "--json", db},
         [&](const RunResult& r) {
           auto j = parsed(r.out);
           EXPECT_EQ(j["page_size"], 4096);
           EXPECT_EQ(j["file_size"], readFile(db).size());
           EXPECT_EQ(j["free_list_stored"], !shape.options);
           EXPECT_GT(j["free_pages"].get<std::int64_t>(), 0);
           // Runs the text form on the same, unchanged file, so the two forms are held to the same
           // numbers without the test having to know them.
           const std::string text = tembra({"info", db}).out;
           EXPECT_EQ(lineWith(text, "transaction id: "),
                     fmt::format("transaction id: {}", j["transaction_id"].get<std::int64_t>()));
           EXPECT_EQ(lineWith(text, "high-water mark: "),
                     fmt::format("high-water mark: {} pages",
                                 j["high_water_mark"].get<std::int64_t>()));
         }},
        {{"stats", "--json", db, "b"},
         [&](const RunResult& r) {
           // Each field is the text form's line of the same name, in its place.
           std::string lines;
           const auto j = parsed(r.out);
           // Rebuilds the text form out of the JSON: underscores in a name become blanks, and the
           // number is printed as it stands. Comparing the whole text also catches a field that is
           // missing, added or out of its place in one of the forms.
           for (const auto& [name, value] : j.items()) {
             std::string words = name;
             std::replace(words.begin(), words.end(), '_', ' ');
             lines += fmt::format("{}: {}\n", words, value.dump());
           }
           EXPECT_EQ(lines, tembra({"stats", db, "b"}).out);
         }},
        {{"buckets", "--json", db},
         [&](const RunResult& r) {
           EXPECT_EQ(unescapedStrings(parsed(r.out)), keysOf(content.buckets));
         }},
        {{"keys", "--json", db, "b"},
         [&](const RunResult& r) { EXPECT_EQ(unescapedStrings(parsed(r.out)), allKeys(b)); }},
        {{"keys", "--json", "--values", db, "b"},
         [&](const RunResult& r) {
           auto j = parsed(r.out);
           std::vector<std::string> keys;
           for (const auto& e : j) {
             const std::string key = unescaped(e["key"].get<std::string>());
             keys.push_back(key);
             // A nested bucket is marked by a "bucket" field and has no value to compare; each
             // other element must carry the pair's value.
             if (e.contains("bucket")) {
               EXPECT_TRUE(b.buckets.contains(key)) << e;
             } else {
               EXPECT_EQ(unescaped(e["value"].get<std::string>()), b.pairs.at(key)) << e;
             }
           }
           EXPECT_EQ(keys, allKeys(b));
         }},
        {{"keys", "--values", db, "b"},
         [&](const RunResult& r) {
           std::string want;
           for (const std::string& k : allKeys(b)) {
             want += Escape(k);
             // The tab is written for a pair even when its value is empty, which tells it from a
             // nested bucket, whose line is the key alone. The flat shape's "empty" gives the key,
             // a tab and the end of the line.
             if (b.pairs.contains(k)) want += "\t" + Escape(b.pairs.at(k));
             want += "\n";
           }
           EXPECT_EQ(r.out, want);
         }},
        {{"keys", "--limit", "1", db, "b"},
         [&](const RunResult& r) { EXPECT_EQ(r.out, escapedLines({allKeys(b).front()})); }},
        {{"check", "--json", db},
         [](const RunResult& r) {
           EXPECT_EQ(parsed(r.out), parsed(R"({"findings": [], "problems": 0})"));
         }},
        {{"sequence", db, "b"},
         [&](const RunResult& r) { EXPECT_EQ(r.out, fmt::format("{}\n", b.sequence)); }},
        {{"copy", db, file("copy.db")},
         [&](const RunResult& r) {
           EXPECT_EQ(r.out, "");
           EXPECT_EQ(contentOf(file("copy.db")), content);
         }},
        {{"compact", db, file("compact.db")},
         [&](const RunResult& r) {
           EXPECT_EQ(r.out, fmt::format("{}: {} bytes\n{}: {} bytes\n", db, readFile(db).size(),
                                        file("compact.db"), readFile(file("compact.db")).size()));
           EXPECT_EQ(contentOf(file("compact.db")), content);
           // Equal sizes pass, since a file whose pages are already well filled may have nothing
           // to give back.
           EXPECT_LE(readFile(file("compact.db")).size(), readFile(db).size());
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0]);
      RunResult r = tembra(c.args);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");  // nothing but errors on a standard error that is no terminal
      c.expect(r);
    }
    // Named buckets and keys use the one escaping on the command line too.
    for (const auto& [name, child] : content.buckets) {
      // Names stand here without a "--" before them, so no shape may have a top-level bucket whose
      // name starts with "-".
      RunResult r = tembra({"keys", db, Escape(name)});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, keyLines(child));
    }

    // dump | load | dump: the same text, and the same content.
    RunResult dumped = tembra({"dump", db});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
    writeFile(file("dump.txt"), dumped.out);
    // No input file is named, so load reads the dump from standard input.
    RunResult loaded = tembra({"load", file("loaded.db")}, {.stdinPath = file("dump.txt")});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    EXPECT_EQ(loaded.out + loaded.err, "");
    EXPECT_EQ(contentOf(file("loaded.db")), content);
    // The loaded file may lay out its pages differently, but the text depends on the content
    // alone, so the two dumps must agree byte for byte.
    EXPECT_EQ(tembra({"dump", file("loaded.db")}).out, dumped.out);

    // A filtered dump loads back as the elements it selects, without the
    // bucket's sequence; a selected nested bucket comes whole.
    const std::vector<std::string> keysB = allKeys(b);
    RunResult part = tembra({"dump", "--from", Escape(keysB[1]), "--limit", "2", db, "b"});
    ASSERT_EQ(part.exitCode, 0) << part.err;
    writeFile(file("part.txt"), part.out);
    RunResult partLoaded = tembra({"load", file("part.db"), file("part.txt")});
    ASSERT_EQ(partLoaded.exitCode, 0) << partLoaded.err;
    Content wantPart;
    Content& partB = wantPart.buckets["b"];
    ASSERT_GE(keysB.size(), 2u);
    // Starting at the second key with a limit of 2 selects positions 1 and 2. The flat shape has
    // "a key", "empty" and "k", so "empty" and "k" are expected; the nested shape has just two
    // keys, and there the bound leaves "k" alone.
    for (std::size_t i = 1; i < std::min<std::size_t>(3, keysB.size()); ++i) {
      const std::string& k = keysB[i];
      if (b.pairs.contains(k)) partB.pairs[k] = b.pairs.at(k);
      if (b.buckets.contains(k)) partB.buckets[k] = b.buckets.at(k);
    }
    EXPECT_EQ(contentOf(file("part.db")), wantPart);

    // Edits of a copy: each makes its change and no other.
    const std::string e = file("edit.db");
    writeFile(e, readFile(db), 0600);
    Content want = content;
    // A reference into `want`, which stays valid while other buckets are added. The last edit
    // erases "b", so no edit that uses wantB may follow it.
    Content& wantB = want.buckets["b"];
    // The lengths, 9 and 5, keep the zero bytes inside. The tab, the backslash, the newline and
    // the byte ff make both strings depend on the escaping of the command line.
    const std::string key("\x00new\tkey\\", 9), value("\xff\x00 v\n", 5);
    // The edits build on one another, so their order matters: the delete needs the key put before
    // it, and "--next" must come before "--set", because the largest sequence has no next one. The
    // expected output of "--next" is worked out from the unedited bucket; in the nested shape it
    // is 8.
    struct Edit {
      std::vector<std::string> args;
      std::string out;
      std::function<void()> change;
    } edits[] = {
        {{"put", e, "b", Escape(key), Escape(value)}, "", [&] { wantB.pairs[key] = value; }},
        {{"put", e, "b", "k", ""}, "", [&] { wantB.pairs["k"] = ""; }},
        {{"delete", e, "b", Escape(key)}, "", [&] { wantB.pairs.erase(key); }},
        {{"sequence", e, "b", "--next"}, fmt::format("{}\n", b.sequence + 1),
         [&] { ++wantB.sequence; }},
        {{"sequence", e, "b", "--set", "18446744073709551615"}, "",
         [&] { wantB.sequence = UINT64_MAX; }},
        {{"put", "--create", e, "b", "new", "deeper", "k", "v"}, "",
         [&] { wantB.buckets["new"].buckets["deeper"].pairs["k"] = "v"; }},
        {{"delete", "--bucket", e, "b"}, "", [&] { want.buckets.erase("b"); }},
    };
    for (const Edit& edit : edits) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(edit.args, " ")));
      RunResult r = tembra(edit.args);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, edit.out);
      EXPECT_EQ(r.err, "");
      edit.change();
      // The whole content is compared after each edit, so a change anywhere else in the file shows
      // at the edit that caused it.
      EXPECT_EQ(contentOf(e), want);
    }
    EXPECT_EQ(tembra({"check", e}).out, "no problems found\n");

    // The next shape uses the same names. copy and compact would refuse a file that is already
    // there, and load would merge its dump into what the last shape left.
    for (const char* name :
         {"copy.db", "compact.db", "loaded.db", "dump.txt", "part.txt", "part.db", "edit.db"}) {
      ::unlink(file(name).c_str());
    }
  }
}

TEST_F(TembraCliTest, DumpTextIsTheDocumentedFormat) {
  Content c;
  c.pairs["top"] = "level";  // a pair of the root bucket itself
  c.buckets["a b"].sequence = 3;
  // The length of 1 makes a key that is a single zero byte. It sorts before "k", which is why it
  // comes first in the expected text.
  c.buckets["a b"].pairs = {{"k", ""}, {std::string("\x00", 1), "\\\n"}};
  c.buckets["a b"].buckets["n"].pairs["x"] = "y";
  makeFile(file("f.db"), c);
  // Elements stand in key order at each level, pairs and buckets mixed, so "a b" comes before
  // "top". A backslash is doubled and a newline becomes \x0a, an empty value leaves the bare word,
  // and a sequence of 0 is still written. The root has no bucket or sequence line; the last "end"
  // is its own.
  const std::string whole =
      "tembra dump 1\n"
      "bucket a b\n"
      "sequence 3\n"
      "key \\x00\n"
      "value \\\\\\x0a\n"
      "key k\n"
      "value\n"
      "bucket n\n"
      "sequence 0\n"
      "key x\n"
      "value y\n"
      "end\n"
      "end\n"
      "key top\n"
      "value level\n"
      "end\n";
  RunResult r = tembra({"dump", file("f.db")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, whole);

  // A dump of one bucket names the buckets that lead to it, without their
  // sequences, and loads back at its own path.
  r = tembra({"dump", file("f.db"), "a b", "n"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Just the bucket asked for has a sequence line. The three "end" lines close "n", "a b" and the
  // root.
  EXPECT_EQ(r.out, "tembra dump 1\nbucket a b\nbucket n\nsequence 0\nkey x\nvalue y\nend\nend\nend\n");
}

// The dump names "a" without a sequence and "n" with one. So "a" has to keep its 9 while "n" gets
// 4, "x" is replaced and "y" added, and whatever the dump does not mention, "stays" and "other"
// among it, must be left alone.
TEST_F(TembraCliTest, LoadIntoAnExistingFileMergesAndReplacesPairs) {
  Content existing;
  existing.buckets["a"].sequence = 9;
  existing.buckets["a"].pairs = {{"keep", "1"}, {"k", "old"}};
  existing.buckets["a"].buckets["n"].pairs = {{"x", "old"}, {"stays", "s"}};
  existing.buckets["other"].pairs["o"] = "o";
  makeFile(file("f.db"), existing);
  writeFile(file("part.txt"),
            "tembra dump 1\nbucket a\nbucket n\nsequence 4\nkey x\nvalue new\nkey y\nvalue\n"
            "end\nend\nend\n");
  RunResult r = tembra({"load", file("f.db"), file("part.txt")});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // Starts from the old content, so that anything load drops by mistake shows as a difference.
  Content want = existing;
  want.buckets["a"].buckets["n"].sequence = 4;
  want.buckets["a"].buckets["n"].pairs["x"] = "new";
  want.buckets["a"].buckets["n"].pairs["y"] = "";
  EXPECT_EQ(contentOf(file("f.db")), want);
}

TEST_F(TembraCliTest, RandomFileRoundTripsExactlyWithSmallTransactions) {
  RandomBytes bytes;
  std::mt19937& rng = bytes.rng;
  std::function<void(Content&, int)> grow = [&](Content& c, int depth) {
    if (rng() % 2) c.sequence = rng();
    int pairs = static_cast<int>(rng() % 60);
    for (int i = 0; i < pairs; ++i) {
      // About one value in five is empty. Of the rest, one in eight may reach 6000 bytes, which is
      // more than a page, and the others stay within 40. A key drawn twice just replaces its
      // earlier value.
      c.pairs[bytes(1, 12)] = rng() % 5 == 0 ? std::string() : bytes(0, rng() % 8 ? 40 : 6000);
    }
    // The calls below start at depth 1, so buckets go three levels deep at most. Each draws 0 to 3
    // children, 1.5 on average, and without this bound the tree would tend to grow with each
    // level.
    if (depth < 3) {
      int children = static_cast<int>(rng() % 4);
      for (int i = 0; i < children; ++i) {
        std::string name = bytes(1, 8);
        // The pairs of this round are drawn first, so a bucket name that one of them has taken is
        // left out; the database could not hold both.
        if (!c.pairs.contains(name)) grow(c.buckets[name], depth + 1);
      }
    }
  };
  Content c;
  for (int i = 0; i < 5; ++i) grow(c.buckets[bytes(1, 8)], 1);
  makeFile(file("r.db"), c);

  RunResult dumped = tembra({"dump", file("r.db")});
  ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
  writeFile(file("r.txt"), dumped.out);
  // Transactions of at most 1000 bytes: the bucket path is found again after
  // every intermediate commit.
  RunResult loaded = tembra({"load", "--tx-max-size", "1000", file("l.db"), "-"},
                      {.stdinPath = file("r.txt")});
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  EXPECT_EQ(contentOf(file("l.db")), c);
  EXPECT_EQ(tembra({"dump", file("l.db")}).out, dumped.out);

  RunResult compacted = tembra({"compact", "--tx-max-size", "1000", file("r.db"), file("c.db")});
  ASSERT_EQ(compacted.exitCode, 0) << compacted.err;
  EXPECT_EQ(contentOf(file("c.db")), c);
  // With "-" the database itself goes to standard output, so any stray byte printed there would
  // spoil the file that is opened next.
  RunResult toStdout = tembra({"copy", file("r.db"), "-"});
  ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
  writeFile(file("s.db"), toStdout.out);
  EXPECT_EQ(contentOf(file("s.db")), c);
}

// Writes 30 values through the program, each under a random two-level path, and reads each back at
// once; the comparison at the end shows that later puts did not disturb earlier ones.
TEST_F(TembraCliTest, PutThenGetRoundTripsBinaryKeysAndValues) {
  RandomBytes bytes;
  std::mt19937& rng = bytes.rng;
  std::string every;
  // One string with each byte value once. It serves as bucket name in round 0, as key in round 1
  // and as value in round 2.
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  const std::string f = file("f.db");
  Content want;
  // The value on the command line, from a file and from standard input.
  enum class From { kArgument, kFile, kStdin };
  for (int i = 0; i < 30; ++i) {
    const std::string bucket = i == 0 ? every : bytes(1, 10);
    const std::string inner = bytes(1, 10), key = i == 1 ? every : bytes(1, 20);
    // A quarter of the values may reach 5000 bytes, more than a page; the others stay within 50.
    const std::string value = i == 2 ? every : bytes(0, rng() % 4 ? 50 : 5000);
    // Takes turns, so each way gets ten of the 30 rounds. Round 2 uses standard input, which
    // therefore carries the value with all 256 bytes unescaped.
    const auto from = static_cast<From>(i % 3);
    std::vector<std::string> args{"put", "--create"};
    RunOptions o;
    if (from != From::kArgument) {
      writeFile(file("value"), value);
      args.insert(args.end(), {"--value-file", from == From::kFile ? file("value") : "-"});
      if (from == From::kStdin) o.stdinPath = file("value");
    }
    // Names, keys and values that start with "-" follow "--".
    args.insert(args.end(), {"--", f, Escape(bucket), Escape(inner), Escape(key)});
    if (from == From::kArgument) args.push_back(Escape(value));
    RunResult put = tembra(args, o);
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_EQ(put.out + put.err, "");
    want.buckets[bucket].buckets[inner].pairs[key] = value;

    RunResult get = tembra({"get", "--", f, Escape(bucket), Escape(inner), Escape(key)});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, value);
  }
  EXPECT_EQ(contentOf(f), want);
}

// Goes through the missing parts one by one: no file, a file without the inner buckets, then
// "--create" on each of the two. Without the option nothing may be made, neither file nor bucket.
TEST_F(TembraCliTest, PutCreateMakesEveryMissingBucketOfAThreeLevelPath) {
  const std::string f = file("f.db");
  // No file, no --create: nothing is made.
  RunResult r = tembra({"put", f, "a", "b", "c", "k", "v"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, f + ": no such file\n");
  EXPECT_FALSE(exists(f));

  Content c;
  c.buckets["a"].pairs["p"] = "plain";
  makeFile(f, c);
  r = tembra({"put", f, "a", "b", "c", "k", "v"});
  EXPECT_EQ(r.exitCode, 1);
  // The message gives the whole path asked for, although "a" itself exists.
  EXPECT_EQ(r.err, f + ": bucket not found: a b c\n");

  r = tembra({"put", "--create", f, "a", "b", "c", "k", "v"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // "p" in bucket "a" stays in the expected content, so creating the path must go through the
  // existing bucket and not replace it.
  c.buckets["a"].buckets["b"].buckets["c"].pairs["k"] = "v";
  EXPECT_EQ(contentOf(f), c);
  EXPECT_EQ(tembra({"keys", f, "a", "b", "c"}).out, "k\n");

  // --create on a missing file makes the file too, mode 0600.
  const std::string g = file("new.db");
  r = tembra({"put", "--create", g, "x", "y", "z", "k", "v"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Content d;
  d.buckets["x"].buckets["y"].buckets["z"].pairs["k"] = "v";
  EXPECT_EQ(contentOf(g), d);
  struct stat st {};
  ASSERT_EQ(::stat(g.c_str(), &st), 0);
  // The mask leaves the permission bits alone. A usual umask such as 022 takes nothing away from
  // 0600, so the test does not depend on it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TembraCliTest, FailedEditsLeaveTheFileByteForByte) {
  Content c;
  c.buckets["b"].sequence = 5;
  c.buckets["b"].pairs = {{"k", "v"}, {"other", "o"}};
  c.buckets["b"].buckets["n"].pairs["x"] = "y";
  // Already at the largest value, for the case in which "--next" has nowhere to go.
  c.buckets["full"].sequence = UINT64_MAX;
  const std::string f = file("f.db"), missing = file("missing.db");
  makeFile(f, c);
  // Bytes are a stricter measure than content: even a commit that changed no pair would show here.
  const std::string before = readFile(f);
  // A value file larger than any value (sparse: no bytes are written).
  {
    int fd = ::open(file("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 2147483648 bytes, two more than the largest size the message allows. The shift is done in
    // off_t because the result does not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
    ::close(fd);
  }
  // In these cases "k" is a pair and "n" a nested bucket, so each is also tried where the other
  // kind is needed. With "--create" the path "b k deeper" stops at "b k", which the message names,
  // and no part of it may be made. The messages show names in their escaped form.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"delete", f, "b", "absent"}, f + ": key not found: absent\n"},
      {{"delete", f, "b", "\\x00"}, f + ": key not found: \\x00\n"},
      {{"delete", f, "b", "n"}, f + ": not a plain value: n\n"},
      {{"delete", f, "nob", "k"}, f + ": bucket not found: nob\n"},
      {{"delete", "--bucket", f, "b", "nob"}, f + ": bucket not found: b nob\n"},
      {{"delete", "--bucket", f, "b", "k"}, f + ": bucket not found: b k\n"},
      {{"put", f, "b", "n", "v"}, f + ": not a plain value: n\n"},
      {{"put", f, "nob", "k", "v"}, f + ": bucket not found: nob\n"},
      {{"put", "--create", f, "b", "k", "deeper", "k", "v"}, f + ": not a bucket: b k\n"},
      {{"put", f, "b", "", "v"}, f + ": key required\n"},
      {{"put", f, "b", std::string(40000, 'k'), "v"}, f + ": key too large\n"},
      {{"put", "--value-file", file("novalue"), f, "b", "k"},
       file("novalue") + ": No such file or directory\n"},
      {{"sequence", f, "nob", "--next"}, f + ": bucket not found: nob\n"},
      {{"sequence", f, "full", "--next"},
       f + ": sequence overflow: 18446744073709551615 is the largest\n"},
      {{"put", "--value-file", file("huge"), f, "b", "k"},
       file("huge") + ": value too large (more than 2147483646 bytes)\n"},
      {{"sequence", f, "b", "k", "--set", "1"}, f + ": bucket not found: b k\n"},
      {{"delete", missing, "b", "k"}, missing + ": no such file\n"},
      {{"delete", "--bucket", missing, "b"}, missing + ": no such file\n"},
      {{"sequence", missing, "b", "--next"}, missing + ": no such file\n"},
      {{"sequence", missing, "b"}, missing + ": no such file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    RunResult r = tembra(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole database files.
    EXPECT_TRUE(readFile(f) == before);
    EXPECT_FALSE(exists(missing));
  }
}

TEST_F(TembraCliTest, EverySubcommandHasItsFormsAndAnExample) {
  std::istringstream overview(tembra({"--help"}).out);
  std::string line;
  // Reads on to the heading and stops there; the loop after it takes the indented lines that
  // follow, up to the first one that is not indented.
  while (std::getline(overview, line) && line != "Subcommands:") {
  }
  int listed = 0;
  while (std::getline(overview, line) && line.starts_with("  ")) {
    // Takes the word after the two blanks: in "  dump  TEXT" the next blank is at 6, so four
    // characters from position 2 give "dump". On a line with nothing after the name, the count is
    // so large that the rest of the line is taken.
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_NE(FindSubcommandHelp(name), nullptr) << name;
    ++listed;
  }
  // The lookups above show that each listed name is known; the count is what catches a subcommand
  // left out of the list.
  EXPECT_EQ(listed, static_cast<int>(SubcommandHelps().size()));

  // Every option of a subcommand but --help and --timeout is in its forms.
  for (const SubcommandHelp& h : SubcommandHelps()) {
    std::istringstream help(tembra({"help", h.name}).out);
    while (std::getline(help, line) && line != "Options:") {
    }
    while (std::getline(help, line) && !line.empty()) {
      if (!line.starts_with("  --")) continue;
      // Cuts the option at a blank or an equals sign. For "  --limit N" the blank is at 9, so
      // seven characters from position 2 give "--limit".
      const std::string option = line.substr(2, line.find_first_of(" =", 2) - 2);
      if (option == "--timeout") continue;
      EXPECT_THAT(std::string(h.forms), HasSubstr(option)) << h.name;
    }
  }
}

TEST_F(TembraCliTest, HelpShowsTheFormsAndAnExampleThatRuns) {
  // The README's example file, in the working directory of the examples.
  Content c;
  c.buckets["app"].sequence = 2;
  c.buckets["app"].buckets["config"].pairs = {{"empty", ""}, {"greeting", "hello\n"}};
  c.buckets["app"].pairs = {{"user:1", "ann"}, {"user:2", "bob"}};
  makeFile(file("app.db"), c);
  // The examples run in this order on one directory, so each works on the files as the earlier
  // ones left them. Reordering the subcommands can therefore break an example.
  for (const SubcommandHelp& h : SubcommandHelps()) {
    SCOPED_TRACE(h.name);
    RunResult help = tembra({"help", h.name});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr(fmt::format("Usage: tembra {}", h.name)));
    std::istringstream forms(h.forms);
    for (std::string form; std::getline(forms, form);) {
      EXPECT_THAT(form, StartsWith(fmt::format("tembra {}", h.name)));
      // The newlines around the form make sure that it stands on a line of its own and in full.
      EXPECT_THAT(help.out, HasSubstr("\n  " + form + "\n"));
    }
    EXPECT_THAT(help.out, HasSubstr(fmt::format("Example:\n  {}", h.example)));
    if (std::string_view(h.name) != "help") {
      EXPECT_EQ(tembra({h.name, "--help"}).out, help.out);
    }

    // The example runs: words split at blanks, '...' quoted, "> FILE" the output.
    std::vector<std::string> words;
    std::string redirect;
    std::istringstream in(h.example);
    for (std::string w; in >> w;) {
      // The program is started from a list of words, so the test does the shell's part: the word
      // after ">" is kept apart as the output file and not passed on.
      if (w == ">") {
        in >> redirect;
        continue;
      }
      // Removes the quotes of a word that is quoted as a whole. Words are split before this, so a
      // quoted text in an example must not contain a blank.
      if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') w = w.substr(1, w.size() - 2);
      words.push_back(w);
    }
    ASSERT_EQ(words.at(0), "tembra");
    // The helper puts the program's path in front itself.
    words.erase(words.begin());
    // Run inside the test's directory, because the examples name "app.db" without a path.
    RunResult r = tembra(words, {.cwd = dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Puts the output where the shell would have, so that a later example can read it.
    if (!redirect.empty()) writeFile(file(redirect), r.out);
  }
}

TEST_F(TembraCliTest, UsageErrorsExitWithTwoAndHelpWithZero) {
  makeFile(file("f.db"), {});
  const std::string f = file("f.db");
  // The file exists and is sound, so what fails is the command line alone. Status 2 tells such
  // errors from the 1 of a failed operation, and each must leave standard output empty, as a
  // script may be reading it.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"nosuch", f},
      {"info"},
      {"info", f, "extra"},
      {"info", "--nosuch", f},
      {"keys", f},
      {"get", f, "b"},
      {"copy", f},
      {"compact", f},
      {"get", f, "b", "bad\\escape"},
      {"info", "--timeout", "-1", f},
      {"put", f, "b", "k"},
      {"put", "--value-file", "-", f, "b"},
      {"put", f, "b", "k", "bad\\escape"},
      {"delete", f, "b"},
      {"delete", "--bucket", f},
      {"sequence", f},
      {"sequence", f, "b", "--set", "1", "--next"},
      {"sequence", f, "b", "--set", "-1"},
      {"keys", "--limit", "-1", f, "b"},
      {"keys", "--from", "bad\\escape", f, "b"},
      {"dump", "--prefix", "\t", f},
      {"info", "--json", "--values", f},
      {"help", "nosuch"},
      {"help", "keys", "extra"},
  };
  for (const auto& args : usage) {
    RunResult r = tembra(args);
    EXPECT_EQ(r.exitCode, 2) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  // Written out here and not taken from SubcommandHelps, so that a subcommand that disappears from
  // that table is noticed.
  for (const char* sub : {"info", "stats", "buckets", "keys", "get", "put", "delete", "sequence",
                          "check", "dump", "load", "copy", "compact", "salvage", "help"}) {
    RunResult r = tembra({sub, "--help"});
    EXPECT_EQ(r.exitCode, 0) << sub;
    EXPECT_THAT(r.out, HasSubstr(fmt::format("tembra {}", sub)));
  }
  EXPECT_EQ(tembra({"--help"}).exitCode, 0);
  RunResult overview = tembra({"help"});
  EXPECT_EQ(overview.exitCode, 0);
  EXPECT_EQ(overview.out, tembra({"--help"}).out);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"nosuch", f}, {"help", "nosuch"}}) {
    EXPECT_THAT(tembra(args).err, HasSubstr("unknown subcommand: nosuch\n"));
  }
}

TEST_F(TembraCliTest, AbsentFilesBucketsAndKeysExitWithOneAndPrintNothing) {
  Content c;
  c.buckets["b"].pairs["k"] = "v";
  c.buckets["b"].buckets["n"] = {};
  makeFile(file("f.db"), c);
  const std::string f = file("f.db"), missing = file("missing.db");
  // A name of the wrong kind counts as absent: "k" is a pair, so "b k" is no bucket, while "get"
  // on the nested "n" has its own message. Messages go to standard error and leave standard output
  // empty.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get", f, "b", "nokey"}, f + ": key not found: nokey\n"},
      {{"get", f, "b", "n"}, f + ": not a plain value: n\n"},
      {{"get", f, "nob", "k"}, f + ": bucket not found: nob\n"},
      {{"keys", f, "b", "k"}, f + ": bucket not found: b k\n"},
      {{"buckets", f, "b", "nob"}, f + ": bucket not found: b nob\n"},
      {{"stats", f, "nob"}, f + ": bucket not found: nob\n"},
      {{"dump", f, "nob"}, f + ": bucket not found: nob\n"},
  };
  for (const Case& c : cases) {
    RunResult r = tembra(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Subcommands that read never create the file.
  for (const char* sub : {"info", "stats", "buckets", "check", "dump"}) {
    RunResult r = tembra({sub, missing});
    EXPECT_EQ(r.exitCode, 1) << sub;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing + ": no such file\n");
    EXPECT_FALSE(exists(missing));
  }
}

// Tries a plain file, a link to it and a link to nothing. O_CREAT with O_EXCL fails on each of
// them, links included, and both subcommands turn that into the same "exists".
TEST_F(TembraCliTest, CopyAndCompactNeverReplaceAnExistingDestination) {
  makeFile(file("f.db"), {});
  writeFile(file("taken"), "precious");
  ASSERT_EQ(::symlink(file("taken").c_str(), file("link").c_str()), 0);
  ASSERT_EQ(::symlink(file("nowhere").c_str(), file("dangling").c_str()), 0);
  for (const char* sub : {"copy", "compact"}) {
    for (const char* dest : {"taken", "link", "dangling"}) {
      RunResult r = tembra({sub, file("f.db"), file(dest)});
      EXPECT_EQ(r.exitCode, 1) << sub << " " << dest;
      EXPECT_EQ(r.err, file(dest) + ": exists\n");
    }
  }
  EXPECT_EQ(readFile(file("taken")), "precious");
  // Following the dangling link would have made this file, so its absence shows that the link was
  // not followed.
  EXPECT_FALSE(exists(file("nowhere")));
}

TEST_F(TembraCliTest, LoadReportsTheLineOfTextThatIsNoDump) {
  const std::string head = "tembra dump 1\n";
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", "line 1: the dump is cut short"},
      {"tembra dump 2\nend\n", "line 1: not a dump"},
      {head + "bucket b\nkey k\n", "line 4: the dump is cut short"},
      {head + "bucket b\nkey k\nvalue v\nend\n", "line 6: the dump is cut short"},
      {head + "end", "line 2: the dump is cut short"},
      {head + "bucket b\nkey k\nkey v\nend\nend\n", "line 4: \"value\" line expected"},
      {head + "key k\nvalue v\nsequence 1\nend\n", "line 4: a sequence belongs right after"},
      {head + "bucket b\nsequence x\nend\nend\n", "line 3: the sequence must be a decimal"},
      {head + "bucket b\nsequence 18446744073709551616\nend\nend\n",
       "line 3: the sequence must be"},
      {head + "bucket b\nkey bad\\q\nvalue v\nend\nend\n", "line 3: bad escape"},
      {head + "bucket \nend\nend\n", "line 2: empty bucket name"},
      {head + "bucketb\nend\n", "line 2: unknown line \"bucketb\""},
      {head + "end\nkey k\n", "line 3: text after the last \"end\""},
      {head + "key k\nvalue v\nbucket k\nend\nend\n", "line 4: incompatible value"},
  };
  for (const Case& c : cases) {
    writeFile(file("in.txt"), c.text);
    RunResult r = tembra({"load", file("l.db"), file("in.txt")});
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_THAT(r.err, HasSubstr(file("in.txt") + ": load: " + c.err)) << c.text;
    ::unlink(file("l.db").c_str());
  }
}

TEST_F(TembraCliTest, DamagedFileGivesTheChecksFindingsAndExitOne) {
  Content c;
  for (int i = 0; i < 400; ++i) c.buckets["b"].pairs[fmt::format("{:04}", i)] = "v";
  makeFile(file("f.db"), c);
  {
    auto db = DB::Open(file("f.db"), 0600, nullptr);
    ASSERT_TRUE(db);
    // Deleting a bucket of 400 pairs frees its pages, and the commit after it leaves a stored free
    // list with something to alter.
    ASSERT_TRUE((*db)->Update([](Tx& tx) { return tx.DeleteBucket("b"); }).ok());
    ASSERT_TRUE((*db)->Update([](Tx& tx) {
                  auto b = tx.CreateBucketIfNotExists("c");
                  return b ? (*b)->Put("k", "v") : b.error();
                }).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  common::Pgids freed = testutil::StoredFreelist(file("f.db"));
  // One free page is taken off the list, and at least one other has to remain on it.
  ASSERT_GE(freed.size(), 2u);
  const common::Pgid root = testutil::CurrentMeta(file("f.db")).RootBucket().RootPage();
  // The root page listed as free in place of the first free page.
  common::Pgids damaged(freed.begin() + 1, freed.end());
  // The list keeps its length but is wrong in two ways: the root page is in use yet listed as
  // free, and the page dropped from the front is neither in use nor listed. These are the two
  // findings expected below, one for each page.
  damaged.push_back(root);
  testutil::RewriteFreelist(file("f.db"), damaged);

  RunResult r = tembra({"check", file("f.db")});
  EXPECT_EQ(r.exitCode, 1);
  // Findings are the result that check was asked for, so they go to standard output; standard
  // error stays empty although the status is 1.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("page {}: reachable freed\npage {}: unreachable unfreed\n"
                               "2 problems found\n",
                               root, freed.front()));
}

// A writer of this engine holds the file: every reading subcommand reads
// beside it, at once; a writing one waits for it and gives up.
TEST_F(TembraCliTest, ReadingSubcommandsWorkBesideAWriter) {
  Content c;
  c.buckets["b"].pairs["k"] = "v";
  makeFile(file("f.db"), c);
  // Kept open to the end of the test, so its hold on the file lasts through both loops.
  auto writer = DB::Open(file("f.db"), 0600, nullptr);
  ASSERT_TRUE(writer);
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the commit succeeded.
  ASSERT_FALSE((*writer)->Update([](Tx& tx) -> errors::Error {
    return tx.Bucket("b")->Put("k2", "v2");
  }));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"info", "--timeout", "0.2", file("f.db")},
           {"stats", "--timeout", "0.2", file("f.db")},
           {"buckets", "--timeout", "0.2", file("f.db")},
           {"keys", "--timeout", "0.2", file("f.db"), "b"},
           {"get", "--timeout", "0.2", file("f.db"), "b", "k2"},
           {"check", "--timeout", "0.2", file("f.db")},
           {"dump", "--timeout", "0.2", file("f.db")},
           {"copy", "--timeout", "0.2", file("f.db"), file("copy.db")},
           {"compact", "--timeout", "0.2", file("f.db"), file("compact.db")}}) {
    RunResult r = tembra(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    // "k2" was written by the process that still has the file open, so reading it shows that a
    // reader sees that writer's commits.
    if (args[0] == "get") {
      EXPECT_EQ(r.out, "v2");
    }
  }
  for (const char* made : {"copy.db", "compact.db"}) {
    RunResult check = tembra({"check", file(made)});
    EXPECT_EQ(check.exitCode, 0) << made << ": " << check.err;
    RunResult get = tembra({"get", file(made), "b", "k2"});
    EXPECT_EQ(get.out, "v2") << made;
  }
  const std::string f = file("f.db");
  // load needs no input here, since it opens the database before it reads any. The short timeout
  // keeps each wait to a fifth of a second.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"load", "--timeout", "0.2", f},
           {"put", "--timeout", "0.2", f, "b", "k", "w"},
           {"delete", "--timeout", "0.2", f, "b", "k"},
           {"sequence", "--timeout", "0.2", f, "b", "--next"}}) {
    RunResult r = tembra(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.err, f + ": busy: locked by another process\n") << args[0];
  }
}

TEST_F(TembraCliTest, BusyFileWaitsForItsTimeoutThenExitsOne) {
  Content c;
  c.buckets["b"].pairs["k"] = "v";
  makeFile(file("f.db"), c);
  {
    // A writer of another implementation holds the file (its lock, no table
    // of readers): readers and writers give up.
    const int fd = ::open(file("f.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once, and not hang, if the lock cannot be had.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string f = file("f.db");
    // Unlike beside a writer of this engine, "info" and "get" must give up here too.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", "--timeout", "0.2", f},
             {"get", "--timeout", "0.2", f, "b", "k"},
             {"load", "--timeout", "0.2", f},
             {"put", "--timeout", "0.2", f, "b", "k", "w"},
             {"delete", "--timeout", "0.2", f, "b", "k"},
             {"sequence", "--timeout", "0.2", f, "b", "--next"}}) {
      RunResult r = tembra(args);
      EXPECT_EQ(r.exitCode, 1) << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, file("f.db") + ": busy: locked by another process\n");
    }
    ::close(fd);
  }
  // Beside another reader, a reading subcommand runs.
  Options ro = DefaultOptions;
  ro.ReadOnly = true;
  // The block above has closed its descriptor, and with it gone the flock is released; otherwise
  // this open would have to wait.
  auto reader = DB::Open(file("f.db"), 0600, &ro);
  ASSERT_TRUE(reader);
  RunResult r = tembra({"get", "--timeout", "0.2", file("f.db"), "b", "k"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "v");
}

TEST_F(TembraCliTest, ProgressGoesToStandardErrorOnlyWhenItIsATerminal) {
  Content c;
  for (int i = 0; i < 100; ++i) c.buckets["b"].pairs[fmt::format("{:03}", i)] = "v";
  makeFile(file("f.db"), c);
  RunResult dump = tembra({"dump", file("f.db")}, {.stderrTerminal = true});
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  // The root's count is 100 pairs and the bucket "b" itself, which makes 101.
  EXPECT_THAT(dump.err, HasSubstr("dump: 101/101 elements (100%)"));
  RunResult copy = tembra({"copy", file("f.db"), file("c.db")}, {.stderrTerminal = true});
  EXPECT_EQ(copy.exitCode, 0) << copy.err;
  // The total is the size of the source as the transaction sees it, which must also be the size of
  // the finished copy.
  EXPECT_THAT(copy.err, HasSubstr(fmt::format("copy: {0}/{0} bytes (100%)", readFile(file("c.db")).size())));
  RunResult check = tembra({"check", file("f.db")}, {.stderrTerminal = true});
  EXPECT_EQ(check.exitCode, 0) << check.err;
  const std::string hwm = lineWith(tembra({"info", file("f.db")}).out, "high-water mark: ");
  ASSERT_THAT(hwm, ::testing::EndsWith(" pages"));
  // The label is 17 characters long and " pages" is 6. For "high-water mark: 12 pages", 25
  // characters, this leaves 2 from position 17, "12". The check above ensures that the line is
  // there before anything is subtracted from its length.
  const std::string pages = hwm.substr(17, hwm.size() - 17 - 6);
  EXPECT_THAT(check.err, HasSubstr(fmt::format("check: {0}/{0} pages (100%)", pages)));
  // The same subcommands without a terminal must write nothing there, or the line would end up in
  // logs and pipes.
  EXPECT_EQ(tembra({"dump", file("f.db")}).err, "");
  EXPECT_EQ(tembra({"check", file("f.db")}).err, "");
}

TEST_F(TembraCliTest, PageThatDoesNotIdentifyItselfIsAFindingOfCheckAndAFailureElsewhere) {
  Content c;
  for (int i = 0; i < 400; ++i) c.buckets["b"].pairs[fmt::format("{:04}", i)] = "v";
  makeFile(file("f.db"), c);
  const common::Pgid root = testutil::CurrentMeta(file("f.db")).RootBucket().RootPage();
  // Finds the bucket's own root page by looking for "b" among the elements of the file's root page
  // and reading the bucket header from its value. The result is 0 when "b" is not there, and the
  // assertion below stops the test before the wrong page is damaged.
  const common::Pgid bucketRoot = [&] {
    for (const auto& e : testutil::PageElements(file("f.db"), root)) {
      if (e.key == "b") return common::InBucket::Read(e.value.data()).RootPage();
    }
    return common::Pgid{0};
  }();
  ASSERT_NE(bucketRoot, 0u);
  // Just the flags in the page's header change; its elements stay as they were, so a failure comes
  // from the page's kind and not from its data.
  testutil::DamagePage(file("f.db"), bucketRoot, [](common::Page p) { p.SetFlags(0x40); });

  RunResult check = tembra({"check", file("f.db")});
  EXPECT_EQ(check.exitCode, 1);
  // check turns the failure into a finding on standard output and still ends with its count.
  EXPECT_THAT(check.out, StartsWith("panic: "));
  EXPECT_THAT(check.out, HasSubstr(fmt::format("page {}: ", bucketRoot)));
  EXPECT_THAT(check.out, ::testing::EndsWith("1 problem found\n"));
  // Taken after the damage was done, as the state that each of the following commands must leave
  // behind.
  const std::string damaged = readFile(file("f.db"));
  const std::string f = file("f.db");
  // Whole walks, a walk limited to one element, a filtered dump and edits all have to pass through
  // the damaged page, so none of them may succeed by stopping early or starting further on.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"dump", f},
           {"keys", f, "b"},
           {"copy", f, file("c.db")},
           {"compact", f, file("d.db")},
           {"keys", "--limit", "1", "--json", f, "b"},
           {"dump", "--from", "0100", f, "b"},
           {"put", f, "b", "0001", "new"},
           {"delete", f, "b", "0001"},
           {"delete", "--bucket", f, "b"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    RunResult r = tembra(args);
    // Edits of a damaged file change nothing.
    EXPECT_TRUE(readFile(f) == damaged);
    if (args[0] == "copy") {
      // The copy moves pages as they are: the damage goes with them.
      EXPECT_EQ(r.exitCode, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << args[0];
    // The message names the damaged source even for compact, which was writing to another file at
    // the time.
    EXPECT_THAT(r.err, StartsWith(file("f.db") + ": damaged: ")) << args[0];
    EXPECT_THAT(r.err, HasSubstr(fmt::format("page {}", bucketRoot))) << args[0];
  }
  // compact had already created this file when it met the damage; FillNewFile closes and removes
  // it before it passes the fatal error on.
  EXPECT_FALSE(exists(file("d.db")));
}

}  // namespace
}  // namespace tembra::cli
