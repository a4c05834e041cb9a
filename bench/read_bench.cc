// Reads of the engine against LMDB, in one run: random point gets of 16-byte
// keys with 100-byte values from one thread and from four, and random reads of
// 100 KiB values (every byte of each value is read). Each round reopens both
// databases (the page cache stays warm, the mapping is new) and times each
// workload for both stores; the table gives the median of the per-round
// speed ratios LMDB time / engine time (above 1: the engine is faster).
//
//   read_bench                        (10^6 small pairs, 1,000 large values, 5 rounds)
//   read_bench --keys=100000 --large=500 --rounds=3
//   read_bench --only=get1|get4|large (one workload)
//   read_bench --gets=200000          (gets per thread and round; default: every key)
//   read_bench --warm=1               (open once and read once untimed: no new mapping
//                                      per round)
//   read_bench --store=engine|lmdb    (one store alone, for profiling: no ratios)
//   read_bench --reuse=DIR            (keep the databases in DIR: built when missing,
//                                      read again by later runs with the same sizes)
//
// The databases live in a fresh temporary directory (under $TMPDIR, else /tmp)
// that is removed at the end.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/tx.h"

namespace {

using namespace bench;

constexpr std::size_t kLargeValueSize = 100 * 1024;
constexpr std::size_t kLoadChunk = 10000;
constexpr std::size_t kLargeChunk = 100;
constexpr int kThreads = 4;

// The small pairs, and `large` large values: large value i is 100 KiB of
// 64-bit words w_j = Mix(i) + j.
struct Dataset : Pairs {
  std::size_t large;

  Dataset(std::size_t n, std::size_t large) : Pairs(n), large(large) {}
  static std::string_view LargeValue(std::size_t i, std::vector<std::uint64_t>& buf) {
    buf.resize(kLargeValueSize / 8);
    const std::uint64_t base = Mix(i);
    for (std::size_t j = 0; j < buf.size(); ++j) buf[j] = base + j;
    return {reinterpret_cast<const char*>(buf.data()), kLargeValueSize};
  }
  // The sum of the words of large value i, and the sum over any view.
  static std::uint64_t LargeSum(std::size_t i) {
    const std::uint64_t w = kLargeValueSize / 8;
    return Mix(i) * w + w * (w - 1) / 2;
  }
  // One copy of the loop serves both stores, so that neither row depends on
  // where the compiler placed its own copy.
  [[gnu::noinline]] static std::uint64_t Sum(std::string_view v) {
    std::uint64_t s = 0;
    for (std::size_t j = 0; j + 8 <= v.size(); j += 8) {
      std::uint64_t w;
      std::memcpy(&w, v.data() + j, 8);
      s += w;
    }
    return s;
  }
};

// A key/value store under test; errors are thrown as std::runtime_error.
class Store {
 public:
  virtual ~Store() = default;
  virtual const char* Name() const = 0;
  virtual void Open(const std::string& path) = 0;
  virtual void Close() = 0;
  // Puts pairs order[begin, end) in one durable transaction; large values when
  // `large`.
  virtual void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
                    std::size_t end, bool large) = 0;
  // Gets every key of `order` in one read-only transaction; returns the number
  // found with the right value (small) or the right word sum (large).
  virtual std::size_t Read(const Dataset& d, const std::vector<std::size_t>& order,
                           bool large) = 0;
};

bool Good(const Dataset&, std::size_t i, std::string_view v, bool large) {
  if (!large) return Dataset::IsValue(i, v);
  return v.size() == kLargeValueSize && Dataset::Sum(v) == Dataset::LargeSum(i);
}

class EngineStore final : public Store {
 public:
  const char* Name() const override { return "engine"; }
  void Open(const std::string& path) override { db_.Open(path); }
  void Close() override { db_.Close(); }
  void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
            std::size_t end, bool large) override {
    auto tx = db_.Begin(true);
    auto b = tx->CreateBucketIfNotExists(kBucket);
    if (!b) EngineFail("create bucket", b.error());
    char buf[kValueSize];
    std::vector<std::uint64_t> lbuf;
    for (std::size_t j = begin; j < end; ++j) {
      const std::size_t i = order[j];
      std::string_view v = large ? Dataset::LargeValue(i, lbuf) : Dataset::Value(i, buf);
      if (tembra::errors::Error err = (*b)->Put(d.Key(i), v)) EngineFail("put", err);
    }
    if (tembra::errors::Error err = tx->Commit()) EngineFail("commit", err);
  }
  std::size_t Read(const Dataset& d, const std::vector<std::size_t>& order, bool large) override {
    auto tx = db_.Begin(false);
    tembra::Bucket* b = tx->Bucket(kBucket);
    if (b == nullptr) throw std::runtime_error("engine: bucket missing");
    std::size_t ok = 0;
    for (std::size_t i : order) {
      std::optional<std::string_view> v = b->Get(d.Key(i));
      if (v && Good(d, i, *v, large)) ++ok;
    }
    (void)tx->Rollback();
    return ok;
  }

 private:
  EngineDb db_;
};

class LmdbStore final : public Store {
 public:
  const char* Name() const override { return "lmdb"; }
  void Open(const std::string& path) override { db_.Open(path, 64, std::size_t{16} << 30); }
  void Close() override { db_.Close(); }
  void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
            std::size_t end, bool large) override {
    MDB_txn* txn = db_.Begin(0);
    char buf[kValueSize];
    std::vector<std::uint64_t> lbuf;
    for (std::size_t j = begin; j < end; ++j) {
      const std::size_t i = order[j];
      db_.Put(txn, d.Key(i), large ? Dataset::LargeValue(i, lbuf) : Dataset::Value(i, buf));
    }
    LmdbCheck(mdb_txn_commit(txn), "commit");
  }
  std::size_t Read(const Dataset& d, const std::vector<std::size_t>& order, bool large) override {
    MDB_txn* txn = db_.Begin(MDB_RDONLY);
    std::size_t ok = 0;
    for (std::size_t i : order) {
      std::optional<std::string_view> v = db_.Get(txn, d.Key(i));
      if (v && Good(d, i, *v, large)) ++ok;
    }
    mdb_txn_abort(txn);
    return ok;
  }

 private:
  LmdbDb db_;
};

std::unique_ptr<Store> MakeStore(int which) {
  if (which == 0) return std::make_unique<EngineStore>();
  return std::make_unique<LmdbStore>();
}

// One workload: its name, whether it reads the large values, its threads.
struct Workload {
  const char* name;
  const char* flag;
  bool large;
  int threads;
};

// Minor page faults of the process so far.
long MinorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Times `threads` readers of `orders` (one order each) on an opened store;
// adds the page faults taken per read to *faults.
double TimeReads(Store& s, const Dataset& d, const std::vector<std::vector<std::size_t>>& orders,
                 bool large, int threads, double* faults) {
  const long f0 = MinorFaults();
  std::vector<std::size_t> ok(static_cast<std::size_t>(threads), 0);
  std::vector<std::exception_ptr> errs(static_cast<std::size_t>(threads));
  const auto t0 = Clock::now();
  if (threads == 1) {
    ok[0] = s.Read(d, orders[0], large);
  } else {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        const auto u = static_cast<std::size_t>(t);
        try {
          ok[u] = s.Read(d, orders[u], large);
        } catch (...) {
          errs[u] = std::current_exception();
        }
      });
    }
    for (auto& th : ts) th.join();
  }
  const double secs = Seconds(Clock::now() - t0);
  std::size_t reads = 0;
  for (int t = 0; t < threads; ++t) reads += orders[static_cast<std::size_t>(t)].size();
  *faults = static_cast<double>(MinorFaults() - f0) / static_cast<double>(reads);
  for (auto& e : errs)
    if (e) std::rethrow_exception(e);
  for (int t = 0; t < threads; ++t) {
    if (ok[static_cast<std::size_t>(t)] != orders[static_cast<std::size_t>(t)].size())
      throw std::runtime_error(std::string(s.Name()) + ": values missing or wrong");
  }
  return secs;
}

std::size_t Arg(int argc, char** argv, std::string_view flag, std::size_t dflt) {
  std::optional<std::string_view> v = FlagValue(argc, argv, flag);
  return v ? std::strtoull(v->data(), nullptr, 10) : dflt;
}

std::string StrArg(int argc, char** argv, std::string_view flag) {
  return std::string(FlagValue(argc, argv, flag).value_or(""));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Run(int argc, char** argv) {
  const std::size_t n = Arg(argc, argv, "keys", 1000000);
  const std::size_t large = Arg(argc, argv, "large", 1000);
  const std::size_t rounds = std::max<std::size_t>(1, Arg(argc, argv, "rounds", 5));
  const std::string only = StrArg(argc, argv, "only");
  const std::string alone = StrArg(argc, argv, "store");
  const bool warm = Arg(argc, argv, "warm", 0) != 0;

  const std::string reuse = StrArg(argc, argv, "reuse");
  std::optional<TempDir> tmp;
  std::string tmpl = reuse;
  if (!reuse.empty()) {
    std::filesystem::create_directories(reuse);
  } else {
    tmp.emplace(TmpBase(), "read_bench");
    tmpl = tmp->path().string();
  }

  const Workload workloads[] = {{"random gets, 1 thread", "get1", false, 1},
                                {"random gets, 4 threads", "get4", false, kThreads},
                                {"100 KiB value reads", "large", true, 1}};
  Dataset d(n, large);
  const std::vector<std::size_t> loadSmall = Shuffled(n, 1), loadLarge = Shuffled(large, 1);
  std::vector<std::vector<std::size_t>> smallOrders, largeOrders{Shuffled(large, 2)};
  const std::size_t gets = std::min(n, Arg(argc, argv, "gets", n));
  for (int t = 0; t < kThreads; ++t) {
    smallOrders.push_back(Shuffled(n, 2 + static_cast<std::uint64_t>(t)));
    smallOrders.back().resize(gets);
  }

  // Build the databases: small[store], large[store].
  std::string paths[2][2];
  const bool wantSmall = only.empty() || only == "get1" || only == "get4";
  const bool wantLarge = only.empty() || only == "large";
  for (int s = 0; s < 2; ++s) {
    for (int l = 0; l < 2; ++l) {
      if ((l == 0 && !wantSmall) || (l == 1 && !wantLarge)) continue;
      auto st = MakeStore(s);
      if (!alone.empty() && alone != st->Name()) continue;
      paths[s][l] = tmpl + "/" + st->Name() + (l ? "-large-" + std::to_string(large)
                                                 : "-small-" + std::to_string(n)) + ".db";
      if (!reuse.empty() && std::filesystem::exists(paths[s][l])) continue;
      st->Open(paths[s][l]);
      const auto& order = l ? loadLarge : loadSmall;
      const std::size_t chunk = l ? kLargeChunk : kLoadChunk;
      for (std::size_t b = 0; b < order.size(); b += chunk)
        st->Load(d, order, b, std::min(order.size(), b + chunk), l == 1);
      st->Close();
    }
  }

  std::printf("%zu pairs of %zu+%zu bytes; %zu values of %zu KiB; %zu rounds\n", n, kKeySize,
              kValueSize, large, kLargeValueSize / 1024, rounds);
  std::printf("%-24s %10s %10s %8s %8s %13s %6s %6s\n", "workload", "engine ms", "lmdb ms",
              "eng flt", "lmdb flt", "ratio median", "min", "max");
  for (const Workload& w : workloads) {
    if (!only.empty() && only != w.flag) continue;
    std::vector<double> ratios, times[2], faults[2];
    // Warm: each store opened once and read once untimed, so the rounds time
    // the search alone, not the first touch of a new mapping.
    std::unique_ptr<Store> open[2];
    if (warm) {
      for (int s = 0; s < 2; ++s) {
        open[s] = MakeStore(s);
        if (!alone.empty() && alone != open[s]->Name()) {
          open[s].reset();
          continue;
        }
        open[s]->Open(paths[s][w.large ? 1 : 0]);
        double f = 0;
        TimeReads(*open[s], d, w.large ? largeOrders : smallOrders, w.large, w.threads, &f);
      }
    }
    for (std::size_t r = 0; r < rounds; ++r) {
      double t[2] = {1, 1};
      // Alternate which store goes first.
      for (int k = 0; k < 2; ++k) {
        const int s = static_cast<int>((r + static_cast<std::size_t>(k)) % 2);
        std::unique_ptr<Store> fresh;
        Store* st = open[s].get();
        if (!warm) {
          fresh = MakeStore(s);
          if (!alone.empty() && alone != fresh->Name()) continue;
          fresh->Open(paths[s][w.large ? 1 : 0]);
          st = fresh.get();
        } else if (st == nullptr) {
          continue;
        }
        double f = 0;
        t[s] = TimeReads(*st, d, w.large ? largeOrders : smallOrders, w.large, w.threads, &f);
        if (fresh) fresh->Close();
        times[s].push_back(t[s]);
        faults[s].push_back(f);
      }
      ratios.push_back(t[1] / t[0]);
    }
    for (auto& st : open)
      if (st) st->Close();
    auto med = [](const std::vector<double>& v) { return v.empty() ? 0.0 : Median(v); };
    if (!alone.empty()) ratios.assign(1, 0.0);
    std::printf("%-24s %10.1f %10.1f %8.3f %8.3f %13.2f %6.2f %6.2f\n", w.name,
                med(times[0]) * 1e3, med(times[1]) * 1e3, med(faults[0]), med(faults[1]),
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::fflush(stdout);
  }
  std::printf("ratio: lmdb time / engine time (above 1: the engine is faster); flt: minor page "
              "faults per read\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "read_bench: %s\n", e.what());
    return 1;
  }
}
