// Writing and reading the dump text (see dump_text.h).
#include "tools/tembra/dump_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/tembra/escape.h"

namespace tembra::cli {
namespace {

// Turns the events of a content walk into dump text and turns such text back into the same events.
// Both sides meet at the Sink interface: TextSink is a sink that appends each event to one line
// buffer and writes it out, while ReadDump pulls lines through LineReader, checks their order and
// calls the given sink. The bucket tree exists in the text only as nesting, so ReadDump keeps a
// depth counter and the final "end" is the one met at depth 0. The first error stops the reading.
errors::Error writeError() {
  return errors::Error::New(fmt::format("write: {}", std::strerror(errno)));
}

}  // namespace

TextSink::TextSink(std::FILE* out) : out_(out) {
  // The header only waits in line_ here; the first emit() sends it together with that event. An
  // empty database therefore still gives "tembra dump 1" and "end", both written by Finish.
  line_.assign(kDumpHeader);
  line_ += '\n';
}

errors::Error TextSink::emit() {
  if (std::fwrite(line_.data(), 1, line_.size(), out_) != line_.size()) return writeError();
  line_.clear();
  return {};
}

errors::Error TextSink::Enter(std::string_view name) {
  line_ += "bucket ";
  AppendEscaped(line_, name);
  line_ += '\n';
  return emit();
}

errors::Error TextSink::Sequence(std::uint64_t seq) {
  line_ += fmt::format("sequence {}\n", seq);
  return emit();
}

errors::Error TextSink::Put(std::string_view key, std::string_view value) {
  line_ += "key ";
  AppendEscaped(line_, key);
  line_ += "\nvalue";
  // An empty value leaves the word alone with no blank after it, so key "a" with no value gives
  // the lines "key a" and "value".
  if (!value.empty()) {
    line_ += ' ';
    AppendEscaped(line_, value);
  }
  line_ += '\n';
  return emit();
}

errors::Error TextSink::Leave() {
  line_ += "end\n";
  return emit();
}

errors::Error TextSink::Finish() {
  // This "end" closes the root, which had no "bucket" line; ReadDump takes it as the end of the
  // dump.
  line_ += "end\n";
  if (auto err = emit()) return err;
  // fwrite may only have filled the stdio buffer, so a full disk can show up as late as this
  // flush.
  if (std::fflush(out_) != 0) return writeError();
  return {};
}

namespace {

// One line of the input at a time, without its line feed.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) {}
  // getline allocates and grows buf_ with malloc, hence free; it is null if no line was ever read.
  // A copied reader would free the same buffer twice, so copying is deleted.
  ~LineReader() { std::free(buf_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line: true with `line` set, false at the end of the input
  // or on an error (error() tells which). A last line without its line feed
  // counts as cut short.
  bool next(std::string_view& line, std::atomic<std::int64_t>& bytesRead) {
    // Cleared so that the message below cannot carry an errno left by an earlier call.
    errno = 0;
    ssize_t n = ::getline(&buf_, &cap_, in_);
    if (n < 0) {
      if (std::ferror(in_)) err_ = errors::Error::New(fmt::format("read: {}", std::strerror(errno)));
      return false;
    }
    ++number_;
    // The count includes the line feed. Relaxed order is enough for a plain running total.
    bytesRead.fetch_add(n, std::memory_order_relaxed);
    if (n == 0 || buf_[n - 1] != '\n') {
      err_ = errors::Error::New(fmt::format("line {}: the dump is cut short", number_));
      return false;
    }
    // The view points into buf_, which the next call overwrites or moves.
    line = std::string_view(buf_, static_cast<std::size_t>(n - 1));
    return true;
  }

  std::int64_t number() const { return number_; }
  const errors::Error& error() const { return err_; }

 private:
  std::FILE* in_;
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::int64_t number_ = 0;
  errors::Error err_;
};

// The field after `word` on `line`: true when the line is `word` alone (an
// empty field) or `word`, a blank and the field.
bool field(std::string_view line, std::string_view word, std::string_view& rest) {
  // The prefix alone is not enough: "keys x" starts with "key", but the "s" where a blank must
  // stand refuses it.
  if (!line.starts_with(word)) return false;
  line.remove_prefix(word.size());
  if (line.empty()) {
    rest = line;
    return true;
  }
  if (line.front() != ' ') return false;
  rest = line.substr(1);
  return true;
}

}  // namespace

errors::Error ReadDump(std::FILE* in, Sink& sink, std::atomic<std::int64_t>& bytesRead) {
  LineReader r(in);
  auto bad = [&](std::string_view what) {
    return errors::Error::New(fmt::format("line {}: {}", r.number(), what));
  };
  auto unescape = [&](std::string_view text, std::string& out) -> errors::Error {
    auto bytes = Unescape(text);
    if (!bytes) return bad(bytes.error());
    out = std::move(*bytes);
    return {};
  };
  auto cutShort = [&]() -> errors::Error {
    if (r.error()) return r.error();
    return errors::Error::New(fmt::format("line {}: the dump is cut short", r.number() + 1));
  };

  std::string_view line;
  if (!r.next(line, bytesRead)) return cutShort();
  if (line != kDumpHeader) return bad(fmt::format("not a dump: the first line must be \"{}\"", kDumpHeader));

  std::int64_t depth = 0;
  bool afterBucket = false;
  std::string key, value, name;
  while (true) {
    if (!r.next(line, bytesRead)) return cutShort();
    std::string_view rest;
    errors::Error err;
    // The flag lasts for one line, so a second "sequence", or one at the root, is refused.
    bool wasAfterBucket = afterBucket;
    afterBucket = false;
    if (field(line, "key", rest)) {
      if (rest.empty()) return bad("empty key");
      // The key must be copied out before the next read, because `rest` points into the reader's
      // buffer.
      if (auto e = unescape(rest, key)) return e;
      if (!r.next(line, bytesRead)) return cutShort();
      if (!field(line, "value", rest)) return bad("\"value\" line expected after \"key\"");
      if (auto e = unescape(rest, value)) return e;
      err = sink.Put(key, value);
    } else if (field(line, "bucket", rest)) {
      if (rest.empty()) return bad("empty bucket name");
      if (auto e = unescape(rest, name)) return e;
      err = sink.Enter(name);
      ++depth;
      afterBucket = true;
    } else if (field(line, "sequence", rest)) {
      if (!wasAfterBucket) return bad("a sequence belongs right after its \"bucket\" line");
      std::uint64_t seq = 0;
      // from_chars takes no sign for an unsigned type and reports overflow, so "-1" and
      // "18446744073709551616" fail; the end check refuses "12x".
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seq);
      if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) {
        return bad("the sequence must be a decimal number below 2^64");
      }
      err = sink.Sequence(seq);
    } else if (line == "end") {
      if (depth == 0) break;
      --depth;
      err = sink.Leave();
    } else {
      // At most 40 bytes are quoted, and escaped, so binary input cannot flood or garble the
      // message.
      return bad(fmt::format("unknown line \"{}\"", Escape(line.substr(0, 40))));
    }
    // For a pair this is the number of its "value" line, as both lines have been read by now.
    if (err) return errors::Error::Wrap(fmt::format("line {}", r.number()), err);
  }
  if (r.next(line, bytesRead)) return bad("text after the last \"end\"");
  if (r.error()) return std::ferror(in) ? r.error() : bad("text after the last \"end\"");
  if (auto err = sink.Finish()) return errors::Error::Wrap("finishing", err);
  return {};
}

}  // namespace tembra::cli
