// The tembra command: parses the command line (CLI11) and runs one subcommand.
// Exit status: 0 success, 1 failure or findings or an absent bucket or key,
// 2 usage error (also for names and keys whose escaping is wrong).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tembra/errors/fatal.h"
#include "tools/tembra/commands.h"
#include "tools/tembra/escape.h"

namespace {

using tembra::cli::FileArgs;

// The default bound of one transaction of load and compact, in bytes of keys,
// values and names.
constexpr std::int64_t kDefaultTxMaxSize = std::int64_t{64} << 20;

struct Arguments {
  std::string file, input, dest;
  std::vector<std::string> names;
  double timeoutSeconds = 1;
  bool hex = false;
  std::int64_t txMaxSize = kDefaultTxMaxSize;
};

CLI::App* subcommand(CLI::App& app, Arguments& args, const char* name, const char* about,
                     const char* fileName = "FILE") {
  CLI::App* s = app.add_subcommand(name, about);
  s->add_option(fileName, args.file, "the database file")->required();
  s->add_option("--timeout", args.timeoutSeconds,
                "seconds to wait while another process holds the file (0: without end)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  return s;
}

void bucketPath(CLI::App* s, Arguments& args, int atLeast, const char* what) {
  CLI::Option* o = s->add_option("NAME", args.names, what)->expected(atLeast, -1);
  if (atLeast > 0) o->required();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Looks inside, checks, dumps, loads, copies, compacts and salvages tembra database files.\n"
      "Names and keys are written with \\\\ for a backslash and \\xNN for any byte outside "
      "0x20-0x7e,\non output and on the command line alike.",
      "tembra"};
  app.require_subcommand(1, 1);
  Arguments args;

  CLI::App* info = subcommand(app, args, "info",
                              "page size, transaction id, high-water mark, file size, free pages");
  CLI::App* stats = subcommand(app, args, "stats", "page and key statistics of a bucket");
  bucketPath(stats, args, 0, "bucket path (none: the whole file)");
  CLI::App* buckets = subcommand(app, args, "buckets", "the buckets at a path, one per line");
  bucketPath(buckets, args, 0, "bucket path (none: the top level)");
  CLI::App* keys = subcommand(app, args, "keys", "every key of a bucket, one per line");
  bucketPath(keys, args, 1, "bucket path");
  CLI::App* get = subcommand(app, args, "get", "one value, byte for byte");
  bucketPath(get, args, 2, "bucket path, then the key");
  get->add_flag("--hex", args.hex, "print the value in hexadecimal");
  CLI::App* check = subcommand(app, args, "check", "the consistency check's findings");
  CLI::App* dump = subcommand(app, args, "dump", "the content as text (format: README)");
  bucketPath(dump, args, 0, "bucket path (none: the whole file)");
  CLI::App* load = subcommand(app, args, "load", "a dump into a new or existing file");
  load->add_option("INPUT", args.input, "the dump (none or -: standard input)");
  CLI::App* copy = subcommand(app, args, "copy", "a consistent copy into a new file");
  copy->add_option("DEST", args.dest, "the new file (-: standard output)")->required();
  CLI::App* compact =
      subcommand(app, args, "compact", "the live content into a new file", "SRC");
  compact->add_option("DEST", args.dest, "the new file")->required();
  CLI::App* salvage = subcommand(app, args, "salvage",
                                 "what can still be read of a damaged file, into a new file", "SRC");
  salvage->add_option("DEST", args.dest, "the new file")->required();
  for (CLI::App* s : {load, compact, salvage}) {
    s->add_option("--tx-max-size", args.txMaxSize,
                  "bytes of keys and values per transaction (0: one transaction)")
        ->capture_default_str();
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is success; every other parse error is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Names and keys use the one escaping; a malformed one is a usage error.
  std::vector<std::string> names;
  for (const std::string& text : args.names) {
    auto bytes = tembra::cli::Unescape(text);
    if (!bytes) {
      fmt::print(stderr, "{}: {}\nRun with --help for more information.\n", text, bytes.error());
      return 2;
    }
    names.push_back(std::move(*bytes));
  }
  FileArgs fa{args.file, std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::duration<double>(args.timeoutSeconds))};

  try {
    if (info->parsed()) return tembra::cli::RunInfo(fa);
    if (stats->parsed()) return tembra::cli::RunStats(fa, names);
    if (buckets->parsed()) return tembra::cli::RunBuckets(fa, names);
    if (keys->parsed()) return tembra::cli::RunKeys(fa, names);
    if (get->parsed()) {
      std::string key = std::move(names.back());
      names.pop_back();
      return tembra::cli::RunGet(fa, names, key, args.hex);
    }
    if (check->parsed()) return tembra::cli::RunCheck(fa);
    if (dump->parsed()) return tembra::cli::RunDump(fa, names);
    if (load->parsed()) return tembra::cli::RunLoad(fa, args.input, args.txMaxSize);
    if (copy->parsed()) return tembra::cli::RunCopy(fa, args.dest);
    if (compact->parsed()) return tembra::cli::RunCompact(fa, args.dest, args.txMaxSize);
    if (salvage->parsed()) return tembra::cli::RunSalvage(fa, args.dest, args.txMaxSize);
  } catch (const tembra::errors::FatalError& e) {
    // A damaged page met outside the check: the file cannot be read as it is.
    fmt::print(stderr, "{}: damaged: {}\n", args.file, e.what());
    return 1;
  }
  return 2;
}
