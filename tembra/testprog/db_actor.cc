// A small program for the tests across processes: a writer, a reader or a
// holder of one old snapshot, on one database file.
//
//   db_actor writer FILE MILLISECONDS   commits until the time is up
//   db_actor reader FILE MILLISECONDS   reads snapshots until the time is up
//   db_actor hold FILE                  holds one read transaction until killed
//
// The invariant every commit keeps: the values of the bucket "acct" (decimal
// integers) sum to the value of "total" in the bucket "meta". The writer moves
// amounts between accounts, raises the total, and puts and deletes filler
// values of up to 16 KiB in the bucket "fill", so that the file grows. A
// reader that sees a snapshot breaking the invariant, or whose consistency
// check finds anything, exits 3; "ready\n" (and, for a holder, its
// transaction id) is written to standard output once the first transaction
// is open. Exit 0: time up; 1: an error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/tx.h"

namespace {

using tembra::errors::Error;
using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 20;

std::string account(int i) { return fmt::format("a{:02}", i); }

int fail(const std::string& what) {
  std::fprintf(stderr, "db_actor: %s\n", what.c_str());
  return 1;
}

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

long long number(std::string_view v) { return std::strtoll(std::string(v).c_str(), nullptr, 10); }

int writer(const std::string& path, std::chrono::milliseconds run) {
  tembra::Options o;
  o.NoSync = true;
  o.Timeout = std::chrono::seconds(20);
  auto db = tembra::DB::Open(path, 0600, &o);
  if (!db) return fail("open: " + db.error().Message());
  std::mt19937_64 rng(static_cast<std::uint64_t>(::getpid()));
  say("ready");
  const auto until = Clock::now() + run;
  while (Clock::now() < until) {
    Error err = (*db)->Update([&](tembra::Tx& tx) -> Error {
      auto acct = tx.CreateBucketIfNotExists("acct");
      auto meta = tx.CreateBucketIfNotExists("meta");
      auto fill = tx.CreateBucketIfNotExists("fill");
      if (!acct) return acct.error();
      if (!meta) return meta.error();
      if (!fill) return fill.error();
      auto total = (*meta)->Get("total");
      long long t = total ? number(*total) : 0;
      for (int i = 0; i < 5; ++i) {
        const int from = static_cast<int>(rng() % kAccounts), to = static_cast<int>(rng() % kAccounts);
        const long long amount = static_cast<long long>(rng() % 100);
        auto a = (*acct)->Get(account(from));
        if (Error e = (*acct)->Put(account(from), std::to_string((a ? number(*a) : 0) - amount))) {
          return e;
        }
        auto b = (*acct)->Get(account(to));
        if (Error e = (*acct)->Put(account(to), std::to_string((b ? number(*b) : 0) + amount))) {
          return e;
        }
      }
      const int lucky = static_cast<int>(rng() % kAccounts);
      auto l = (*acct)->Get(account(lucky));
      if (Error e = (*acct)->Put(account(lucky), std::to_string((l ? number(*l) : 0) + 7))) return e;
      if (Error e = (*meta)->Put("total", std::to_string(t + 7))) return e;
      for (int i = 0; i < 4; ++i) {
        const std::string k = fmt::format("f{:05}", rng() % 4000);
        if (rng() % 3 == 0) {
          if (Error e = (*fill)->Delete(k)) return e;
        } else if (Error e = (*fill)->Put(k, std::string(1 + rng() % 16384, 'f'))) {
          return e;
        }
      }
      return {};
    });
    if (err) return fail("commit: " + err.Message());
  }
  Error err = (*db)->Close();
  return err ? fail("close: " + err.Message()) : 0;
}

// The invariant of one snapshot; the empty text when it holds.
std::string broken(tembra::Tx& tx) {
  tembra::Bucket* acct = tx.Bucket("acct");
  tembra::Bucket* meta = tx.Bucket("meta");
  if (acct == nullptr || meta == nullptr) return "";
  long long sum = 0;
  tembra::Cursor c = acct->Cursor();
  for (auto e = c.First(); e; e = c.Next()) sum += number(e->Value);
  auto total = meta->Get("total");
  const long long t = total ? number(*total) : 0;
  if (sum != t) return fmt::format("txid {}: accounts sum to {}, total is {}", tx.ID(), sum, t);
  return "";
}

int reader(const std::string& path, std::chrono::milliseconds run) {
  tembra::Options o;
  o.ReadOnly = true;
  o.Timeout = std::chrono::seconds(20);
  auto db = tembra::DB::Open(path, 0600, &o);
  if (!db) return fail("open: " + db.error().Message());
  const auto until = Clock::now() + run;
  bool said = false;
  for (int i = 0; Clock::now() < until; ++i) {
    std::string problem;
    Error err = (*db)->View([&](tembra::Tx& tx) -> Error {
      if (!said) {
        say("ready");
        said = true;
      }
      problem = broken(tx);
      if (problem.empty() && i % 8 == 0) {
        for (const Error& f : tx.Check()) {
          problem = fmt::format("txid {}: check: {}", tx.ID(), f.Message());
          break;
        }
      }
      return {};
    });
    if (err) return fail("view: " + err.Message());
    if (!problem.empty()) {
      std::fprintf(stderr, "db_actor: broken snapshot: %s\n", problem.c_str());
      return 3;
    }
  }
  return 0;
}

int hold(const std::string& path) {
  tembra::Options o;
  o.ReadOnly = true;
  o.Timeout = std::chrono::seconds(20);
  auto db = tembra::DB::Open(path, 0600, &o);
  if (!db) return fail("open: " + db.error().Message());
  auto tx = (*db)->Begin(false);
  if (!tx) return fail("begin: " + tx.error().Message());
  say(fmt::format("ready {}", (*tx)->ID()));
  // Until killed (bounded: a minute).
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: db_actor writer|reader|hold FILE [MILLISECONDS]");
  const std::string what = argv[1], path = argv[2];
  const std::chrono::milliseconds run(argc > 3 ? std::atoll(argv[3]) : 0);
  try {
    if (what == "writer") return writer(path, run);
    if (what == "reader") return reader(path, run);
    if (what == "hold") return hold(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "db_actor: fatal: %s\n", e.what());
    return 3;
  }
  return fail("unknown role " + what);
}
