// The subcommands that look inside a file: info, stats, buckets, keys, get and
// check.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/tx.h"
#include "tools/tembra/commands.h"
#include "tools/tembra/escape.h"
#include "tools/tembra/json.h"
#include "tools/tembra/open.h"
#include "tools/tembra/progress.h"
#include "tools/tembra/transfer.h"

namespace tembra::cli {
namespace {

// `status` when it is not 0; otherwise 0 when standard output is flushed, 1
// with the reason when it is not.
int flushed(int status = 0) {
  // A failing status goes straight back without a flush, so a write error cannot add a second
  // message or change the status of the first failure.
  if (status != 0) return status;
  // Standard output is buffered, so fwrite can accept bytes that the system later refuses, on a
  // full disk for instance. Without this flush the command could end with status 0 although its
  // output was lost.
  if (std::fflush(stdout) != 0) {
    std::perror("write");
    return 1;
  }
  return 0;
}

// Writes `text` escaped, with a line feed, to standard output; `line` is a
// buffer reused from line to line.
void printEscapedLine(std::string& line, std::string_view text) {
  line.clear();
  AppendEscaped(line, text);
  // The line feed is added after the escaping, so it is the only raw one: a line feed inside a
  // name comes out as an \xNN escape and cannot split the entry over two lines.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int RunInfo(const FileArgs& a) {
  auto db = OpenForReading(a, /*preloadFreelist=*/true);
  if (!db) return 1;
  struct stat st {};
  // The file size is read by path and before the transaction begins, so it is a separate reading
  // from the page numbers taken under View.
  if (::stat(a.file.c_str(), &st) != 0) {
    Fail(a.file, std::strerror(errno));
    return 1;
  }
  errors::Error err = db->View([&](Tx& tx) -> errors::Error {
    if (a.json) {
      // The high-water mark is the transaction's size in whole pages: 40960 bytes with 4096-byte
      // pages give 10. The JSON and text branches print the same six values, so a new one belongs
      // in both.
      PrintJson({{"page_size", db->PageSize()},
                 {"transaction_id", tx.ID()},
                 {"high_water_mark", tx.Size() / db->PageSize()},
                 {"file_size", static_cast<std::int64_t>(st.st_size)},
                 {"free_pages", db->Stats().FreePageN},
                 {"free_list_stored", tx.FreelistStored()}});
      return {};
    }
    fmt::print("page size: {}\n", db->PageSize());
    fmt::print("transaction id: {}\n", tx.ID());
    fmt::print("high-water mark: {} pages\n", tx.Size() / db->PageSize());
    fmt::print("file size: {} bytes\n", static_cast<std::int64_t>(st.st_size));
    fmt::print("free pages: {}\n", db->Stats().FreePageN);
    fmt::print("free list stored: {}\n", tx.FreelistStored() ? "yes" : "no");
    return {};
  });
  if (err) {
    Fail(a.file, err.Message());
    return 1;
  }
  return flushed();
}

// The callback prints while WithBucket runs; the status WithBucket returns then passes through
// flushed(), which can only turn a success into a failure.
int RunStats(const FileArgs& a, const std::vector<std::string>& path) {
  return flushed(WithBucket(a, path, "", [&](Tx&, Bucket& b) -> errors::Error {
    // The statistics are taken once and feed either output form. Both list the same thirteen
    // fields in the same order; keep them in step.
    BucketStats s = b.Stats();
    if (a.json) {
      PrintJson({{"branch_pages", s.BranchPageN},
                 {"branch_overflow_pages", s.BranchOverflowN},
                 {"leaf_pages", s.LeafPageN},
                 {"leaf_overflow_pages", s.LeafOverflowN},
                 {"keys", s.KeyN},
                 {"depth", s.Depth},
                 {"branch_bytes_allocated", s.BranchAlloc},
                 {"branch_bytes_in_use", s.BranchInuse},
                 {"leaf_bytes_allocated", s.LeafAlloc},
                 {"leaf_bytes_in_use", s.LeafInuse},
                 {"buckets", s.BucketN},
                 {"inline_buckets", s.InlineBucketN},
                 {"inline_bucket_bytes_in_use", s.InlineBucketInuse}});
      return {};
    }
    fmt::print("branch pages: {}\n", s.BranchPageN);
    fmt::print("branch overflow pages: {}\n", s.BranchOverflowN);
    fmt::print("leaf pages: {}\n", s.LeafPageN);
    fmt::print("leaf overflow pages: {}\n", s.LeafOverflowN);
    fmt::print("keys: {}\n", s.KeyN);
    fmt::print("depth: {}\n", s.Depth);
    fmt::print("branch bytes allocated: {}\n", s.BranchAlloc);
    fmt::print("branch bytes in use: {}\n", s.BranchInuse);
    fmt::print("leaf bytes allocated: {}\n", s.LeafAlloc);
    fmt::print("leaf bytes in use: {}\n", s.LeafInuse);
    fmt::print("buckets: {}\n", s.BucketN);
    fmt::print("inline buckets: {}\n", s.InlineBucketN);
    fmt::print("inline bucket bytes in use: {}\n", s.InlineBucketInuse);
    return {};
  }));
}

int RunBuckets(const FileArgs& a, const std::vector<std::string>& path) {
  return flushed(WithBucket(a, path, "", [&](Tx&, Bucket& b) -> errors::Error {
    std::string line;
    if (a.json) {
      JsonArrayWriter out;
      auto err = b.ForEachBucket([&](std::string_view name) -> errors::Error {
        out.Add(EscapedString(name));
        return {};
      });
      // Finish is skipped on an error, which leaves the array open. A bucket without nested
      // buckets still gets its "[" and "]", an empty array.
      if (!err) out.Finish();
      return err;
    }
    return b.ForEachBucket([&](std::string_view name) -> errors::Error {
      printEscapedLine(line, name);
      return {};
    });
  }));
}

int RunKeys(const FileArgs& a, const std::vector<std::string>& path, const KeyFilter& filter,
            bool values) {
  return flushed(WithBucket(a, path, "", [&](Tx&, Bucket& b) -> errors::Error {
    if (a.json) {
      // Plain keys: an array of strings; with values: an array of objects,
      // {"key": K, "value": V} for a pair and {"key": K, "bucket": true} for a
      // nested bucket.
      JsonArrayWriter out;
      // The filter is applied by ForEachSelected in both output forms, so the JSON and text
      // listings select the same keys and differ only in how an entry is written.
      auto err = ForEachSelected(b, filter, [&](const CursorEntry& e) -> errors::Error {
        if (!values) {
          out.Add(EscapedString(e.Key));
        } else if (e.IsBucket) {
          out.Add({{"key", EscapedString(e.Key)}, {"bucket", true}});
        } else {
          out.Add({{"key", EscapedString(e.Key)}, {"value", EscapedString(e.Value)}});
        }
        return {};
      });
      if (!err) out.Finish();
      return err;
    }
    std::string line;
    return ForEachSelected(b, filter, [&](const CursorEntry& e) -> errors::Error {
      line.clear();
      AppendEscaped(line, e.Key);
      // A nested bucket prints its key alone, while a pair with an empty value still gets the tab,
      // so the two can be told apart. Tabs inside keys are escaped, which makes the first raw tab
      // on a line the separator.
      if (values && !e.IsBucket) {
        line += '\t';
        AppendEscaped(line, e.Value);
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      return {};
    });
  }));
}

int RunGet(const FileArgs& a, const std::vector<std::string>& path, const std::string& key,
           bool hex) {
  return flushed(WithBucket(a, path, "", [&](Tx&, Bucket& b) -> errors::Error {
    std::optional<std::string_view> v = b.Get(key);
    if (!v) {
      // The second lookup runs only on a miss, to tell a key that names a nested bucket from one
      // that does not exist. Either way the error makes the command fail, with nothing written to
      // standard output.
      return errors::Error::New(fmt::format(
          "{}: {}", b.GetBucket(key) != nullptr ? "not a plain value" : "key not found",
          Escape(key)));
    }
    if (hex) {
      std::string out;
      // Two digits for each byte and one line feed: the three bytes 00 0a ff become "000aff" and a
      // line feed, 7 characters.
      out.reserve(v->size() * 2 + 1);
      // The loop variable is unsigned so that a byte such as 0xff is formatted as the number 255,
      // giving "ff", and not as a character or a negative value.
      for (unsigned char c : *v) out += fmt::format("{:02x}", c);
      out += '\n';
      std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
      // No line feed is added, so redirected output holds exactly the bytes of the value; an empty
      // value writes nothing.
      std::fwrite(v->data(), 1, v->size(), stdout);
    }
    return {};
  }));
}

int RunCheck(const FileArgs& a, bool all) {
  auto db = OpenForReading(a);
  if (!db) return 1;
  std::int64_t found = 0;
  // The findings of --json, printed once the check is done.
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  errors::Error err = db->View([&](Tx& tx) -> errors::Error {
    const std::int64_t pages = tx.Size() / db->PageSize();
    Progress progress("check", "pages", pages);
    // The check and the progress display share one counter: the check receives it as an option,
    // and the display measures it against the page total taken above.
    std::vector<CheckOption> options{WithPagesReached(progress.sharedCounter())};
    if (all) options.push_back(WithAllDamage());
    CheckQueue findings = tx.Check(std::move(options));
    std::string line;
    // Findings are taken one at a time until Receive gives an empty result, so text output can
    // show each one while the check is still running.
    for (auto f = findings.Receive(); f; f = findings.Receive()) {
      ++found;
      if (a.json) {
        // With --json the findings are held until the end, because they share one object with the
        // final count. If View fails, none of them is printed.
        messages.push_back(Escape(f->Message()));
        continue;
      }
      printEscapedLine(line, f->Message());
      // Flushing after each line makes a finding visible at once even when standard output is a
      // pipe or a file, where it would otherwise wait in the buffer.
      std::fflush(stdout);
    }
    // The trees are walked; the last pass looked at every page.
    progress.counter().store(pages);
    return {};
  });
  if (err) {
    Fail(a.file, err.Message());
    return 1;
  }
  if (a.json) {
    PrintJson({{"findings", messages}, {"problems", found}});
  } else if (found == 0) {
    fmt::print("no problems found\n");
  } else {
    fmt::print("{} problem{} found\n", found, found == 1 ? "" : "s");
  }
  if (flushed() != 0) return 1;
  // Findings give status 1 even though the check itself ran to its end, so a script can test the
  // exit status without reading the output.
  return found == 0 ? 0 : 1;
}

}  // namespace tembra::cli
