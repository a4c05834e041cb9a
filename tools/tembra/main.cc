// The tembra command: parses the command line (CLI11) and runs one subcommand.
// Exit status: 0 success, 1 failure or findings or an absent bucket or key,
// 2 usage error (also for names and keys whose escaping is wrong).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "tembra/errors/fatal.h"
#include "tools/tembra/commands.h"
#include "tools/tembra/escape.h"
#include "tools/tembra/filter.h"
#include "tools/tembra/help.h"

namespace {

using tembra::cli::FileArgs;

// The default bound of one transaction of load and compact, in bytes of keys,
// values and names.
constexpr std::int64_t kDefaultTxMaxSize = std::int64_t{64} << 20;

// One set of variables serves all subcommands. The parser keeps references to these fields, so the
// object must outlive the parse. Sharing a field such as dest or names is possible because exactly
// one subcommand is accepted per run. Where a default could also be typed by the user, the code
// asks the option's count instead of the field.
struct Arguments {
  std::string file, input, dest, valueFile, helpOn;
  std::vector<std::string> names;
  double timeoutSeconds = 1;
  bool hex = false, json = false, values = false, create = false, bucket = false, next = false,
       all = false;
  std::int64_t txMaxSize = kDefaultTxMaxSize;
  std::string prefix, from, to;
  std::int64_t limit = 0;
  std::uint64_t sequence = 0;
};

// Writes "TEXT: MESSAGE" and the hint of every usage error; returns 2.
int usageError(std::string_view text, std::string_view message) {
  fmt::print(stderr, "{}: {}\nRun with --help for more information.\n", text, message);
  return 2;
}

// Adds what the subcommands that work on a database have in common: the help footer, the file and
// the timeout. The file is registered here, before a caller adds its own positionals, so it takes
// the first positional argument. fileName changes only the label shown in the help; the text lands
// in args.file either way.
CLI::App* subcommand(CLI::App& app, Arguments& args, const char* name, const char* about,
                     const char* fileName = "FILE") {
  CLI::App* s = app.add_subcommand(name, about);
  if (const auto* h = tembra::cli::FindSubcommandHelp(name)) {
    s->footer(tembra::cli::HelpFooter(*h));
  }
  s->add_option(fileName, args.file, "the database file")->required();
  s->add_option("--timeout", args.timeoutSeconds,
                "seconds to wait while another process holds the file (0: without end)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  return s;
}

void bucketPath(CLI::App* s, Arguments& args, int atLeast, const char* what) {
  // A maximum of -1 means no upper bound, so NAME takes all the arguments left after the file:
  // "get f.db a b k" gives the names a, b and k. The parser cannot tell path from key; main splits
  // them later.
  CLI::Option* o = s->add_option("NAME", args.names, what)->expected(atLeast, -1);
  if (atLeast > 0) o->required();
}

// The subcommand `name` of `app`, or nullptr.
CLI::App* findSubcommand(CLI::App& app, std::string_view name) {
  // The filter that accepts everything matters: without a filter CLI11 returns only the
  // subcommands already parsed, and main also calls this before parsing.
  for (CLI::App* s : app.get_subcommands([](CLI::App*) { return true; })) {
    if (s->get_name() == name) return s;
  }
  return nullptr;
}

void jsonFlag(CLI::App* s, Arguments& args) {
  s->add_flag("--json", args.json, "one JSON document (names and keys escaped) on standard output");
}

// The texts are stored as typed. They are unescaped only in filterOf, after the parse, so that a
// malformed one is reported in the same form as a malformed name.
void filterOptions(CLI::App* s, Arguments& args) {
  s->add_option("--prefix", args.prefix, "only keys that start with P")->type_name("P");
  s->add_option("--from", args.from, "only keys from A on (inclusive)")->type_name("A");
  s->add_option("--to", args.to, "only keys before B (exclusive)")->type_name("B");
  s->add_option("--limit", args.limit, "at most N keys")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
}

// The filter of a subcommand given filterOptions, its texts unescaped; the
// message of the first badly escaped one otherwise.
std::expected<tembra::cli::KeyFilter, std::string> filterOf(CLI::App* s, const Arguments& args) {
  // The table below points into this object, so each row writes directly to its field. A row sets
  // exactly one of into and optionalInto, so its bytes are moved only once.
  tembra::cli::KeyFilter f;
  struct Text {
    const char* option;
    const std::string& text;
    std::string* into;
    std::optional<std::string>* optionalInto;
  } texts[] = {{"--prefix", args.prefix, &f.prefix, nullptr},
               {"--from", args.from, nullptr, &f.from},
               {"--to", args.to, nullptr, &f.to}};
  for (const Text& t : texts) {
    // An option that was not given is skipped, which leaves from and to without a value and so
    // distinct from a bound that was given.
    if (s->count(t.option) == 0) continue;
    auto bytes = tembra::cli::Unescape(t.text);
    if (!bytes) return std::unexpected(fmt::format("{} {}: {}", t.option, t.text, bytes.error()));
    if (t.into != nullptr) *t.into = std::move(*bytes);
    if (t.optionalInto != nullptr) *t.optionalInto = std::move(*bytes);
  }
  // The limit is copied only when it was typed; otherwise the filter keeps its own default.
  if (s->count("--limit") > 0) f.limit = args.limit;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Looks inside, edits, checks, dumps, loads, copies, compacts and salvages tembra database\n"
      "files.\n"
      "Names and keys are written with \\\\ for a backslash and \\xNN for any byte outside "
      "0x20-0x7e,\non output and on the command line alike.",
      "tembra"};
  // Exactly one subcommand must be given. The tests of parsed() further down rely on this: at most
  // one of them can be true.
  app.require_subcommand(1, 1);
  Arguments args;

  CLI::App* info = subcommand(app, args, "info",
                              "page size, transaction id, high-water mark, file size, free pages");
  jsonFlag(info, args);
  CLI::App* stats = subcommand(app, args, "stats", "page and key statistics of a bucket");
  bucketPath(stats, args, 0, "bucket path (none: the whole file)");
  jsonFlag(stats, args);
  CLI::App* buckets = subcommand(app, args, "buckets", "the buckets at a path, one per line");
  bucketPath(buckets, args, 0, "bucket path (none: the top level)");
  jsonFlag(buckets, args);
  CLI::App* keys = subcommand(app, args, "keys", "the keys of a bucket, one per line");
  bucketPath(keys, args, 1, "bucket path");
  keys->add_flag("--values", args.values, "each pair's value after a tab, escaped");
  jsonFlag(keys, args);
  filterOptions(keys, args);
  CLI::App* get = subcommand(app, args, "get", "one value, byte for byte");
  // Two names are the least: one for the path and one for the key. "get f.db users 7" reads key 7
  // in bucket users.
  bucketPath(get, args, 2, "bucket path, then the key");
  get->add_flag("--hex", args.hex, "print the value in hexadecimal");
  CLI::App* put = subcommand(app, args, "put", "stores one pair");
  // The minimum is 2 and not 3 because --value-file replaces the value on the command line. The
  // stricter count without that option is checked after the parse.
  bucketPath(put, args, 2, "bucket path, the key, then the value (unless --value-file)");
  put->add_flag("--create", args.create, "create missing buckets of the path (and the file)");
  put->add_option("--value-file", args.valueFile, "the value's bytes from PATH (-: standard input)")
      ->type_name("PATH");
  CLI::App* del = subcommand(app, args, "delete", "deletes one pair, or a bucket with --bucket");
  // One name is enough for --bucket, where all names form the path. Deleting a pair needs two,
  // which is checked after the parse.
  bucketPath(del, args, 1, "bucket path, then the key (unless --bucket)");
  del->add_flag("--bucket", args.bucket, "delete the last bucket of the path with its content");
  CLI::App* sequence =
      subcommand(app, args, "sequence", "prints, sets or takes the next sequence of a bucket");
  bucketPath(sequence, args, 1, "bucket path");
  // The option is kept in a variable for two uses: --next excludes it, and its count later tells
  // "--set 0" from no --set at all.
  CLI::Option* setOption =
      sequence->add_option("--set", args.sequence, "set the sequence to N")
          ->type_name("N")
          ->check(CLI::NonNegativeNumber);
  // Giving both --next and --set is refused by the parser, so it ends as a usage error before the
  // file is touched.
  sequence->add_flag("--next", args.next, "raise the sequence by one and print it")
      ->excludes(setOption);
  CLI::App* check = subcommand(app, args, "check", "the consistency check's findings");
  jsonFlag(check, args);
  check->add_flag("--all", args.all,
                  "go on past pages that fail their self-check, reporting every damaged page");
  CLI::App* dump = subcommand(app, args, "dump", "the content as text (format: README)");
  bucketPath(dump, args, 0, "bucket path (none: the whole file)");
  filterOptions(dump, args);
  CLI::App* load = subcommand(app, args, "load", "a dump into a new or existing file");
  load->add_option("INPUT", args.input, "the dump (none or -: standard input)");
  CLI::App* copy = subcommand(app, args, "copy", "a consistent copy into a new file");
  copy->add_option("DEST", args.dest, "the new file (-: standard output)")->required();
  CLI::App* compact =
      subcommand(app, args, "compact", "the live content into a new file", "SRC");
  // The source was registered first by subcommand(), so DEST takes the second positional argument.
  compact->add_option("DEST", args.dest, "the new file")->required();
  CLI::App* salvage = subcommand(app, args, "salvage",
                                 "what can still be read of a damaged file, into a new file", "SRC");
  salvage->add_option("DEST", args.dest, "the new file")->required();
  for (CLI::App* s : {load, compact, salvage}) {
    s->add_option("--tx-max-size", args.txMaxSize,
                  "bytes of keys and values per transaction (0: one transaction)")
        ->capture_default_str();
  }
  CLI::App* help = app.add_subcommand("help", "the forms and an example of a subcommand");
  // help takes no database file, so it is built without subcommand() and adds its footer itself.
  // The help table must hold an entry for "help", since the result is dereferenced directly here.
  help->footer(tembra::cli::HelpFooter(*tembra::cli::FindSubcommandHelp("help")));
  help->add_option("SUBCOMMAND", args.helpOn, "the subcommand");

  // The first argument that is no option names the subcommand.
  if (argc > 1 && argv[1][0] != '-' && findSubcommand(app, argv[1]) == nullptr) {
    return usageError("tembra", fmt::format("unknown subcommand: {}", argv[1]));
  }
  try {
    // CLI11 throws for a request for help as well as for errors. app.exit prints the matching
    // text, and its result separates the two.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is success; every other parse error is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (help->parsed()) {
    if (args.helpOn.empty()) {
      // The overview, as --help shows it (App::help would show the selected
      // subcommand's).
      fmt::print("{}", app.get_formatter()->make_help(&app, app.get_name(),
                                                      CLI::AppFormatMode::Normal));
      return 0;
    }
    CLI::App* on = findSubcommand(app, args.helpOn);
    if (on == nullptr) {
      return usageError("tembra help", fmt::format("unknown subcommand: {}", args.helpOn));
    }
    // The program name is passed as a prefix so that the usage line reads "tembra get" and not
    // just "get".
    fmt::print("{}", on->help(app.get_name()));
    return 0;
  }
  // Counts of names that the option parser cannot know.
  if (put->parsed() && args.names.size() < (put->count("--value-file") > 0 ? 2u : 3u)) {
    return usageError("tembra put", put->count("--value-file") > 0
                                        ? "a bucket and the key are required"
                                        : "a bucket, the key and the value are required");
  }
  if (del->parsed() && !args.bucket && args.names.size() < 2) {
    return usageError("tembra delete", "a bucket and the key are required");
  }

  // Names and keys use the one escaping; a malformed one is a usage error.
  std::vector<std::string> names;
  // Unescaping keeps the order of the names, on which the split into path, key and value depends.
  // A malformed name is reported as typed, before any file is opened.
  for (const std::string& text : args.names) {
    auto bytes = tembra::cli::Unescape(text);
    if (!bytes) return usageError(text, bytes.error());
    names.push_back(std::move(*bytes));
  }
  tembra::cli::KeyFilter filter;
  // At most one of the two was parsed, so the filter is set at most once; for other subcommands it
  // stays at its defaults and is not used.
  for (CLI::App* s : {keys, dump}) {
    if (!s->parsed()) continue;
    auto f = filterOf(s, args);
    if (!f) return usageError(s->get_name(), f.error());
    filter = std::move(*f);
  }
  // The timeout is parsed as fractional seconds and converted to whole nanoseconds: 1.5 becomes
  // 1500000000. Anything finer than a nanosecond is cut off.
  FileArgs fa{args.file,
              std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::duration<double>(args.timeoutSeconds)),
              args.json};
  // The last name: the key of get, put and delete, or the value of put.
  auto takeLast = [&names] {
    std::string last = std::move(names.back());
    names.pop_back();
    return last;
  };

  try {
    if (info->parsed()) return tembra::cli::RunInfo(fa);
    if (stats->parsed()) return tembra::cli::RunStats(fa, names);
    if (buckets->parsed()) return tembra::cli::RunBuckets(fa, names);
    if (keys->parsed()) return tembra::cli::RunKeys(fa, names, filter, args.values);
    if (get->parsed()) {
      // For "get f.db a b k" this takes k as the key and leaves a and b as the path.
      std::string key = takeLast();
      return tembra::cli::RunGet(fa, names, key, args.hex);
    }
    if (put->parsed()) {
      const bool fromFile = put->count("--value-file") > 0;
      // The value is typed last, so it must be taken before the key: "put f.db a k v" gives value
      // v, then key k, and leaves path a. With --value-file no value is among the names, so only
      // the key is taken and the file's path is passed on instead.
      std::string value = fromFile ? std::string() : takeLast();
      std::string key = takeLast();
      return tembra::cli::RunPut(fa, names, key, value,
                                 fromFile ? std::optional(args.valueFile) : std::nullopt,
                                 args.create);
    }
    if (del->parsed()) {
      // With --bucket nothing is taken off: the last name is the bucket to delete, and the whole
      // list is its path.
      if (args.bucket) return tembra::cli::RunDeleteBucket(fa, names);
      std::string key = takeLast();
      return tembra::cli::RunDelete(fa, names, key);
    }
    if (sequence->parsed()) {
      // An absent --set is passed as no value, so that setting the sequence to 0 remains a request
      // of its own.
      return tembra::cli::RunSequence(
          fa, names, setOption->count() > 0 ? std::optional(args.sequence) : std::nullopt,
          args.next);
    }
    if (check->parsed()) return tembra::cli::RunCheck(fa, args.all);
    if (dump->parsed()) return tembra::cli::RunDump(fa, names, filter);
    if (load->parsed()) return tembra::cli::RunLoad(fa, args.input, args.txMaxSize);
    if (copy->parsed()) return tembra::cli::RunCopy(fa, args.dest);
    if (compact->parsed()) return tembra::cli::RunCompact(fa, args.dest, args.txMaxSize);
    if (salvage->parsed()) return tembra::cli::RunSalvage(fa, args.dest, args.txMaxSize);
  } catch (const tembra::errors::FatalError& e) {
    // A damaged page met outside the check: the file cannot be read as it is.
    fmt::print(stderr, "{}: damaged: {}\n", args.file, e.what());
    return 1;
  }
  // Each subcommand but help has a branch above, and help returned earlier. A subcommand added to
  // the parser without a branch here would end with this usage status.
  return 2;
}
