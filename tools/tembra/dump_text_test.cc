// Tests of the dump text's reader at its bounds: a field's bound counts the
// bytes it stands for, not the escaped text; nesting stops at kMaxDumpDepth.
#include "tools/tembra/dump_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tembra/bucket.h"

namespace tembra::cli {
namespace {

using ::testing::HasSubstr;

// Records the events it takes.
class RecordingSink final : public Sink {
 public:
  errors::Error Enter(std::string_view name) override {
    // Events hold sizes, not the bytes themselves, so a key of 32768 bytes is checked through the
    // short string "put 32768 1".
    events.push_back("enter " + std::to_string(name.size()));
    return {};
  }
  errors::Error Sequence(std::uint64_t seq) override {
    events.push_back("sequence " + std::to_string(seq));
    return {};
  }
  errors::Error Put(std::string_view key, std::string_view value) override {
    events.push_back("put " + std::to_string(key.size()) + " " + std::to_string(value.size()));
    return {};
  }
  errors::Error Leave() override {
    events.push_back("leave");
    return {};
  }
  errors::Error Finish() override {
    events.push_back("finish");
    return {};
  }
  std::vector<std::string> events;
};

// Reads `text` as a dump: the error's message ("" on success) and the events.
std::pair<std::string, std::vector<std::string>> read(std::string text) {
  // The explicit size lets the stream deliver a zero byte inside `text`, which one of the cases
  // needs. The stream reads from the buffer of `text`, so it must be closed before `text` goes
  // away.
  std::FILE* in = ::fmemopen(text.data(), text.size(), "r");
  EXPECT_NE(in, nullptr);
  RecordingSink sink;
  std::atomic<std::int64_t> bytes{0};
  errors::Error err = ReadDump(in, sink, bytes);
  std::fclose(in);
  if (!err) {
    // Checked only on success, when the input was read to its end; an error may stop the reading
    // partway.
    EXPECT_EQ(bytes.load(), static_cast<std::int64_t>(text.size()));
  }
  return {err ? err.Message() : std::string(), sink.events};
}

std::string dump(const std::string& body) { return "tembra dump 1\n" + body + "end\n"; }

TEST(DumpTextTest, AFieldIsBoundedByTheBytesItStandsFor) {
  const std::string longest(MaxKeySize, 'k');
  std::string escaped;
  // Four characters stand for one byte, so `escaped` is four times as long as `longest` but
  // reaches the same bound exactly.
  for (std::size_t i = 0; i < MaxKeySize; ++i) escaped += "\\x41";
  struct Case {
    std::string text;
    std::string err;  // "" : read whole, then `event`
    std::string event;
  } cases[] = {
      {dump("key " + longest + "\nvalue v\n"), "", "put 32768 1"},
      {dump("key " + escaped + "\nvalue\n"), "", "put 32768 0"},
      {dump("key " + longest + "k\nvalue v\n"),
       "line 2: a \"key\" line stands for more than 32768 bytes", ""},
      {dump("key " + escaped + "\\\\\nvalue v\n"),
       "line 2: a \"key\" line stands for more than 32768 bytes", ""},
      {dump("key k\nvalue \\x0\n"), "line 3: bad escape at offset 0", ""},
      {"tembra dump 1\nkey k\nvalue \\x4", "line 3: the dump is cut short", ""},
      {"tembra dump 1\nkey k\tx\n", "line 2: byte 0x09 at offset 1 must be written \\x09", ""},
      {std::string("tembra\0dump 1\n", 14), "line 1: byte 0x00 at offset 6", ""},
      {"sequences 1\n", "line 1: unknown line \"sequence...\"", ""},
      {dump("end now\n"), "line 2: unknown line \"end\"", ""},
  };
  for (const Case& c : cases) {
    auto [err, events] = read(c.text);
    EXPECT_THAT(err, HasSubstr(c.err)) << c.text.substr(0, 60);
    if (c.err.empty()) {
      // Needed because every message contains the empty string, so the substring check above
      // passes for any error.
      EXPECT_EQ(err, "");
      // The closing "finish" is recorded too, so the expected event is looked for among the
      // others.
      EXPECT_THAT(events, ::testing::Contains(c.event));
    }
  }
}

TEST(DumpTextTest, NestingStopsAtTheMaximumDepth) {
  auto nested = [](std::int64_t depth) {
    std::string body;
    for (std::int64_t i = 0; i < depth; ++i) body += "bucket b\n";
    for (std::int64_t i = 0; i < depth; ++i) body += "end\n";
    return dump(body);
  };
  auto [ok, events] = read(nested(kMaxDumpDepth));
  EXPECT_EQ(ok, "");
  // Each bucket gives one "enter" and one "leave", and "finish" comes once. The root's own "end"
  // adds no event.
  EXPECT_EQ(events.size(), static_cast<std::size_t>(2 * kMaxDumpDepth + 1));
  auto [err, none] = read(nested(kMaxDumpDepth + 1));
  // Bucket line i is line i + 1 of the text, so the first one too deep, number kMaxDumpDepth + 1,
  // is on line kMaxDumpDepth + 2.
  EXPECT_EQ(err, "line " + std::to_string(kMaxDumpDepth + 2) + ": buckets nested deeper than " +
                     std::to_string(kMaxDumpDepth) + " levels");
}

}  // namespace
}  // namespace tembra::cli
