// Writing and reading the dump text (see dump_text.h).
#include "tools/tembra/dump_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tembra/bucket.h"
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

int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The longest word a line of the dump starts with ("sequence").
constexpr std::size_t kMaxWord = 8;
// The most bytes the field of a line stands for, by the line's word: a key and
// a value as the engine takes them, a bucket name as long as a key and a value
// together (the most one element holds), the rest of the first line and a
// sequence a few characters.
constexpr std::size_t kMaxName = MaxKeySize + MaxValueSize;
constexpr std::size_t kMaxShortField = 32;

// One line of the input at a time: the word it starts with and, unescaped,
// the field after the blank that follows the word. The field is decoded while
// it is read, and no field may stand for more than its word allows, so memory
// stays within one field's bound whatever the input holds; a byte that the
// dump text never holds (outside 0x20-0x7e) ends the read at once.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in), buf_(new char[kBufSize]) {}

  // Reads the next line: true with word(), hasField() and field() set; false
  // at the end of the input (error() empty) or on an error. A last line
  // without its line feed counts as cut short.
  bool next(std::atomic<std::int64_t>& bytesRead) {
    word_.clear();
    field_.clear();
    hasField_ = false;
    std::int64_t n = 0;
    int c = get();
    if (c == EOF) return readFailed();
    ++number_;
    // The word: up to a blank or the line feed.
    while (c != ' ' && c != '\n') {
      if (c == EOF) return cutShort();
      if (!printable(c)) return badByte(c, n);
      if (word_.size() == kMaxWord) return fail(fmt::format("unknown line \"{}...\"", word_));
      word_ += static_cast<char>(c);
      ++n;
      c = get();
    }
    if (c == ' ') {
      hasField_ = true;
      ++n;
      const std::size_t limit = fieldLimit();
      if (limit == 0) return fail(fmt::format("unknown line \"{}\"", word_));
      std::int64_t at = 0;  // offset in the field
      for (c = get(); c != '\n'; c = get(), ++at, ++n) {
        if (c == EOF) return cutShort();
        if (!printable(c)) return badByte(c, at);
        if (c == '\\') {
          const int e = get();
          if (e == '\\') {
            c = '\\';
            ++at, ++n;
          } else {
            // "\xNN": anything but two hexadecimal digits after the x (a line
            // feed too) is a bad escape; the end of the input inside it, a
            // dump cut short.
            int h = 0, l = 0;
            if (e == 'x' && (h = get()) != EOF && hexDigit(h) >= 0) l = get();
            if (e == EOF || h == EOF || l == EOF) return cutShort();
            if (e != 'x' || hexDigit(h) < 0 || hexDigit(l) < 0) {
              return fail(fmt::format("bad escape at offset {}: use \\\\ or \\xNN", at));
            }
            c = hexDigit(h) * 16 + hexDigit(l);
            at += 3, n += 3;
          }
        }
        if (field_.size() == limit) {
          return fail(fmt::format("a \"{}\" line stands for more than {} bytes", word_, limit));
        }
        field_ += static_cast<char>(c);
      }
    }
    bytesRead.fetch_add(n + 1, std::memory_order_relaxed);
    return true;
  }

  const std::string& word() const { return word_; }
  bool hasField() const { return hasField_; }
  const std::string& field() const { return field_; }
  std::int64_t number() const { return number_; }
  const errors::Error& error() const { return err_; }

 private:
  static constexpr std::size_t kBufSize = 1 << 16;

  static bool printable(int c) { return c >= 0x20 && c <= 0x7e; }

  // The most bytes the field of the current word may stand for; 0 for a word
  // that takes no field.
  std::size_t fieldLimit() const {
    if (word_ == "key") return MaxKeySize;
    if (word_ == "value") return MaxValueSize;
    if (word_ == "bucket") return kMaxName;
    if (word_ == "tembra" || word_ == "sequence") return kMaxShortField;
    return 0;
  }

  int get() {
    if (pos_ == len_) {
      if (eof_) return EOF;
      len_ = std::fread(buf_.get(), 1, kBufSize, in_);
      pos_ = 0;
      if (len_ == 0) {
        eof_ = true;
        return EOF;
      }
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  bool fail(std::string message) {
    err_ = errors::Error::New(fmt::format("line {}: {}", number_, message));
    return false;
  }
  bool readFailed() {
    if (std::ferror(in_)) err_ = errors::Error::New(fmt::format("read: {}", std::strerror(errno)));
    return false;
  }
  bool cutShort() {
    if (std::ferror(in_)) return readFailed();
    return fail("the dump is cut short");
  }
  bool badByte(int c, std::int64_t at) {
    return fail(fmt::format("byte 0x{:02x} at offset {} must be written \\x{:02x}", c, at, c));
  }

  std::FILE* in_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  std::string word_;
  std::string field_;
  bool hasField_ = false;
  std::int64_t number_ = 0;
  errors::Error err_;
};

}  // namespace

errors::Error ReadDump(std::FILE* in, Sink& sink, std::atomic<std::int64_t>& bytesRead) {
  LineReader r(in);
  auto bad = [&](std::string_view what) {
    return errors::Error::New(fmt::format("line {}: {}", r.number(), what));
  };
  // The reader's error, or the end of the input where a line was due.
  auto cutShort = [&]() -> errors::Error {
    if (r.error()) return r.error();
    return errors::Error::New(fmt::format("line {}: the dump is cut short", r.number() + 1));
  };
  auto is = [&](std::string_view word) { return r.word() == word; };

  if (!r.next(bytesRead)) return cutShort();
  if (!is("tembra") || r.field() != kDumpHeader.substr(7)) {
    return bad(fmt::format("not a dump: the first line must be \"{}\"", kDumpHeader));
  }

  std::int64_t depth = 0;
  bool afterBucket = false;
  std::string key;
  while (true) {
    if (!r.next(bytesRead)) return cutShort();
    errors::Error err;
    bool wasAfterBucket = afterBucket;
    afterBucket = false;
    if (is("key")) {
      if (r.field().empty()) return bad("empty key");
      key = r.field();
      if (!r.next(bytesRead)) return cutShort();
      if (!is("value")) return bad("\"value\" line expected after \"key\"");
      err = sink.Put(key, r.field());
    } else if (is("bucket")) {
      if (r.field().empty()) return bad("empty bucket name");
      if (depth == kMaxDumpDepth) {
        return errors::Error::Wrap(fmt::format("line {}", r.number()), ErrNestingTooDeep);
      }
      err = sink.Enter(r.field());
      ++depth;
      afterBucket = true;
    } else if (is("sequence")) {
      if (!wasAfterBucket) return bad("a sequence belongs right after its \"bucket\" line");
      const std::string& text = r.field();
      std::uint64_t seq = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return bad("the sequence must be a decimal number below 2^64");
      }
      err = sink.Sequence(seq);
    } else if (is("end") && !r.hasField()) {
      if (depth == 0) break;
      --depth;
      err = sink.Leave();
    } else {
      std::string line = r.word();
      if (r.hasField()) line += ' ' + r.field();
      return bad(fmt::format("unknown line \"{}\"", Escape(std::string_view(line).substr(0, 40))));
    }
    if (err) return errors::Error::Wrap(fmt::format("line {}", r.number()), err);
  }
  if (r.next(bytesRead) || !r.error().ok()) {
    if (r.error() && std::ferror(in)) return r.error();
    return errors::Error::New(fmt::format("line {}: text after the last \"end\"", r.number()));
  }
  if (auto err = sink.Finish()) return errors::Error::Wrap("finishing", err);
  return {};
}

}  // namespace tembra::cli
