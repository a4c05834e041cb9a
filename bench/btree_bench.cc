// The engine against LMDB on the same workloads, in one run: N pairs of 16-byte
// keys and 100-byte values loaded in one transaction in ascending and in random
// order, loaded in batches of 1,000 puts per durable commit, read back by random
// point reads, and walked by a full scan. A table of engine/LMDB time ratios
// closes the run (above 1: the engine is slower).
//
//   btree_bench                                  (N = 1,000,000)
//   btree_bench --keys=100000                    (or BTREE_BENCH_KEYS=100000)
//   btree_bench --bulk-keys=100000               (or BTREE_BENCH_BULK_KEYS: the
//                                                 two one-transaction loads only)
//   btree_bench --benchmark_filter=Read          (Google Benchmark flags apply)
//
// Every database lives in a fresh temporary directory (under $TMPDIR, else
// /tmp) that is removed at the end. Commits are durable for both stores (the
// defaults: every commit flushes). Reads and the scan run on a database built
// by an untimed random-order load in transactions of 10,000 puts, in one
// read-only transaction each.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/page.h"
#include "tembra/tx.h"

namespace {

using namespace bench;

constexpr std::size_t kBatch = 1000;
constexpr std::size_t kDefaultKeys = 1000000;
// Puts per transaction when the read databases are built.
constexpr std::size_t kReadLoadChunk = 10000;

// ---- The data set ---------------------------------------------------------

// The pairs and the orders the workloads put and read them in.
class Dataset : public Pairs {
 public:
  // Keys 0..n-1; the one-transaction loads use keys 0..bulk-1 (bulk <= n).
  Dataset(std::size_t n, std::size_t bulk)
      : Pairs(n),
        bulk_(bulk),
        random_(Shuffled(n, 1)),
        reads_(Shuffled(n, 2)),
        bulkAscending_(Shuffled(bulk, 0)),
        bulkRandom_(Shuffled(bulk, 1)) {}

  std::size_t bulkSize() const { return bulk_; }
  // Keys 0..n-1 in random order (seeded), and again in another.
  const std::vector<std::size_t>& Random() const { return random_; }
  const std::vector<std::size_t>& Reads() const { return reads_; }
  // Keys 0..bulk-1 in ascending and in random order.
  const std::vector<std::size_t>& BulkAscending() const { return bulkAscending_; }
  const std::vector<std::size_t>& BulkRandom() const { return bulkRandom_; }

 private:
  std::size_t bulk_;
  std::vector<std::size_t> random_, reads_, bulkAscending_, bulkRandom_;
};

// ---- The stores -----------------------------------------------------------

// Timings of one batched load: the whole run and each commit call.
struct BatchTimes {
  double total = 0;
  std::vector<double> commits;  // seconds, in batch order
};

// The shape of a store's tree: levels from the root to the leaves, and pages.
struct TreeShape {
  std::int64_t depth = 0, branchPages = 0, leafPages = 0;
};

// One key/value store under test. Errors are thrown as std::runtime_error.
class Store {
 public:
  virtual ~Store() = default;
  virtual const char* Name() const = 0;
  // Creates a new database file at `path`.
  virtual void Open(const std::string& path) = 0;
  virtual void Close() = 0;
  // Puts pairs order[begin..end) in one transaction and commits it.
  virtual void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
                    std::size_t end) = 0;
  // Times one Load of order[begin..end) with its commit timed on its own.
  virtual double LoadTimedCommit(const Dataset& d, const std::vector<std::size_t>& order,
                                 std::size_t begin, std::size_t end) = 0;
  // Gets every key of `order` in one read-only transaction; returns the
  // number found with the right value.
  virtual std::size_t ReadAll(const Dataset& d, const std::vector<std::size_t>& order) = 0;
  // Walks every pair in one read-only transaction; returns the count.
  virtual std::size_t Scan(std::size_t* bytes) = 0;
  // Nodes materialised by the last ReadAll/Scan (engine only; -1 otherwise).
  virtual std::int64_t LastNodeCount() const { return -1; }
  // The tree that holds the pairs.
  virtual TreeShape Shape() = 0;
};

class EngineStore final : public Store {
 public:
  const char* Name() const override { return "engine"; }

  void Open(const std::string& path) override { db_.Open(path); }
  void Close() override { db_.Close(); }

  void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
            std::size_t end) override {
    auto tx = PutAll(d, order, begin, end);
    if (tembra::errors::Error err = tx->Commit()) EngineFail("commit", err);
  }
  double LoadTimedCommit(const Dataset& d, const std::vector<std::size_t>& order,
                         std::size_t begin, std::size_t end) override {
    auto tx = PutAll(d, order, begin, end);
    auto t0 = Clock::now();
    if (tembra::errors::Error err = tx->Commit()) EngineFail("commit", err);
    return Seconds(Clock::now() - t0);
  }

  std::size_t ReadAll(const Dataset& d, const std::vector<std::size_t>& order) override {
    auto tx = db_.Begin(false);
    tembra::Bucket* b = tx->Bucket(kBucket);
    if (b == nullptr) throw std::runtime_error("engine: bucket missing");
    std::size_t ok = 0;
    for (std::size_t i : order) {
      std::optional<std::string_view> v = b->Get(d.Key(i));
      if (v && Dataset::IsValue(i, *v)) ++ok;
    }
    nodes_ = tx->Stats().GetNodeCount();
    (void)tx->Rollback();
    return ok;
  }
  std::size_t Scan(std::size_t* bytes) override {
    auto tx = db_.Begin(false);
    tembra::Bucket* b = tx->Bucket(kBucket);
    if (b == nullptr) throw std::runtime_error("engine: bucket missing");
    tembra::Cursor c = b->Cursor();
    std::size_t n = 0, sum = 0;
    for (auto e = c.First(); e; e = c.Next()) {
      ++n;
      sum += e->Key.size() + e->Value.size();
    }
    nodes_ = tx->Stats().GetNodeCount();
    (void)tx->Rollback();
    *bytes = sum;
    return n;
  }
  std::int64_t LastNodeCount() const override { return nodes_; }

  TreeShape Shape() override {
    auto tx = db_.Begin(false);
    tembra::Bucket* b = tx->Bucket(kBucket);
    if (b == nullptr) throw std::runtime_error("engine: bucket missing");
    TreeShape shape;
    internals(*b).forEachPageNode([&](tembra::common::Page p, tembra::node*, int depth) {
      shape.depth = std::max<std::int64_t>(shape.depth, depth + 1);
      if (p && p.IsBranchPage()) ++shape.branchPages;
      if (p && p.IsLeafPage()) ++shape.leafPages;
    });
    (void)tx->Rollback();
    return shape;
  }

 private:
  std::unique_ptr<tembra::Tx> PutAll(const Dataset& d, const std::vector<std::size_t>& order,
                                     std::size_t begin, std::size_t end) {
    auto tx = db_.Begin(true);
    auto b = tx->CreateBucketIfNotExists(kBucket);
    if (!b) EngineFail("create bucket", b.error());
    char buf[kValueSize];
    for (std::size_t j = begin; j < end; ++j) {
      std::size_t i = order[j];
      if (tembra::errors::Error err = (*b)->Put(d.Key(i), d.Value(i, buf)))
        EngineFail("put", err);
    }
    return tx;
  }

  EngineDb db_;
  std::int64_t nodes_ = -1;
};

class LmdbStore final : public Store {
 public:
  const char* Name() const override { return "lmdb"; }

  void Open(const std::string& path) override { db_.Open(path, 0, std::size_t{16} << 30); }
  void Close() override { db_.Close(); }

  void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
            std::size_t end) override {
    LmdbCheck(mdb_txn_commit(PutAll(d, order, begin, end)), "commit");
  }
  double LoadTimedCommit(const Dataset& d, const std::vector<std::size_t>& order,
                         std::size_t begin, std::size_t end) override {
    MDB_txn* txn = PutAll(d, order, begin, end);
    auto t0 = Clock::now();
    LmdbCheck(mdb_txn_commit(txn), "commit");
    return Seconds(Clock::now() - t0);
  }

  std::size_t ReadAll(const Dataset& d, const std::vector<std::size_t>& order) override {
    MDB_txn* txn = db_.Begin(MDB_RDONLY);
    std::size_t ok = 0;
    for (std::size_t i : order) {
      std::optional<std::string_view> v = db_.Get(txn, d.Key(i));
      if (v && Dataset::IsValue(i, *v)) ++ok;
    }
    mdb_txn_abort(txn);
    return ok;
  }
  std::size_t Scan(std::size_t* bytes) override {
    *bytes = 0;
    return db_.Scan(bytes);
  }

  TreeShape Shape() override {
    MDB_txn* txn = db_.Begin(MDB_RDONLY);
    MDB_stat st{};
    int rc = mdb_stat(txn, db_.dbi(), &st);
    mdb_txn_abort(txn);
    LmdbCheck(rc, "stat");
    return {static_cast<std::int64_t>(st.ms_depth), static_cast<std::int64_t>(st.ms_branch_pages),
            static_cast<std::int64_t>(st.ms_leaf_pages)};
  }

 private:
  MDB_txn* PutAll(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
                  std::size_t end) {
    MDB_txn* txn = db_.Begin(0);
    char buf[kValueSize];
    for (std::size_t j = begin; j < end; ++j) {
      std::size_t i = order[j];
      db_.Put(txn, d.Key(i), d.Value(i, buf));
    }
    return txn;
  }

  LmdbDb db_;
};

// ---- The run --------------------------------------------------------------

// The run's shared state: the data set, the temporary directory, the read
// databases and the best time of each (workload, store).
struct Run {
  std::unique_ptr<Dataset> data;
  std::filesystem::path dir;
  int files = 0;
  std::map<std::string, std::unique_ptr<Store>> readStores;  // by store name
  std::map<std::string, std::map<std::string, double>> best;  // workload -> store -> s

  std::string NewFile(const char* store) {
    return (dir / (std::string(store) + "-" + std::to_string(++files) + ".db")).string();
  }
  void Record(const std::string& workload, const char* store, double s) {
    auto [it, fresh] = best[workload].try_emplace(store, s);
    if (!fresh) it->second = std::min(it->second, s);
  }
};

Run* g_run = nullptr;

std::unique_ptr<Store> MakeStore(const std::string& name) {
  if (name == "engine") return std::make_unique<EngineStore>();
  return std::make_unique<LmdbStore>();
}

double FileMiB(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_size) / (1024.0 * 1024.0);
}

// Runs `body` as one manually timed iteration; failures skip the benchmark.
template <typename Body>
void Timed(benchmark::State& state, const std::string& workload, const char* store,
           std::size_t items, Body body) {
  for (auto _ : state) {
    try {
      double s = body();
      state.SetIterationTime(s);
      g_run->Record(workload, store, s);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

// All pairs in one transaction, in the given order, then one durable commit.
void BM_BulkLoad(benchmark::State& state, std::string store, bool random) {
  const Dataset& d = *g_run->data;
  const std::string workload = random ? "bulk load, random" : "bulk load, ascending";
  double mib = 0;
  Timed(state, workload, store.c_str(), d.bulkSize(), [&] {
    auto s = MakeStore(store);
    std::string path = g_run->NewFile(store.c_str());
    s->Open(path);
    auto t0 = Clock::now();
    s->Load(d, random ? d.BulkRandom() : d.BulkAscending(), 0, d.bulkSize());
    double secs = Seconds(Clock::now() - t0);
    s->Close();
    mib = FileMiB(path);
    std::filesystem::remove(path);
    return secs;
  });
  state.counters["file_MiB"] = mib;
}

// Random-order pairs in batches of kBatch puts, one durable commit each. The
// counters compare the mean commit time of the first and the last tenth of the
// batches: the cost of a commit should follow the pages it changes, not the
// size of the file.
void BM_Batches(benchmark::State& state, std::string store) {
  const Dataset& d = *g_run->data;
  BatchTimes times;
  double mib = 0;
  Timed(state, "batches of 1000, durable", store.c_str(), d.size(), [&] {
    auto s = MakeStore(store);
    std::string path = g_run->NewFile(store.c_str());
    s->Open(path);
    times = {};
    auto t0 = Clock::now();
    for (std::size_t b = 0; b < d.size(); b += kBatch)
      times.commits.push_back(s->LoadTimedCommit(d, d.Random(), b, std::min(d.size(), b + kBatch)));
    times.total = Seconds(Clock::now() - t0);
    s->Close();
    mib = FileMiB(path);
    std::filesystem::remove(path);
    return times.total;
  });
  const std::size_t n = times.commits.size(), tenth = std::max<std::size_t>(1, n / 10);
  if (n > 0) {
    double first = 0, last = 0;
    for (std::size_t i = 0; i < tenth; ++i) {
      first += times.commits[i];
      last += times.commits[n - 1 - i];
    }
    state.counters["commit_us_first10pct"] = first / tenth * 1e6;
    state.counters["commit_us_last10pct"] = last / tenth * 1e6;
    state.counters["commits"] = static_cast<double>(n);
  }
  state.counters["file_MiB"] = mib;
}

// The read database of `store`: all pairs loaded in random order, in
// transactions of kReadLoadChunk puts (untimed, built once per run).
Store& ReadStore(const std::string& store) {
  auto& slot = g_run->readStores[store];
  if (!slot) {
    const Dataset& d = *g_run->data;
    auto s = MakeStore(store);
    s->Open(g_run->NewFile(store.c_str()));
    for (std::size_t b = 0; b < d.size(); b += kReadLoadChunk)
      s->Load(d, d.Random(), b, std::min(d.size(), b + kReadLoadChunk));
    slot = std::move(s);
  }
  return *slot;
}

// Every key once, in random order, in one read-only transaction.
void BM_RandomReads(benchmark::State& state, std::string store) {
  const Dataset& d = *g_run->data;
  std::int64_t nodes = -1;
  TreeShape shape;
  Timed(state, "random point reads", store.c_str(), d.size(), [&] {
    Store& s = ReadStore(store);
    auto t0 = Clock::now();
    std::size_t ok = s.ReadAll(d, d.Reads());
    double secs = Seconds(Clock::now() - t0);
    if (ok != d.size())
      throw std::runtime_error(std::to_string(d.size() - ok) + " keys missing or wrong");
    nodes = s.LastNodeCount();
    shape = s.Shape();
    return secs;
  });
  if (nodes >= 0) state.counters["nodes_materialised"] = static_cast<double>(nodes);
  state.counters["depth"] = static_cast<double>(shape.depth);
  state.counters["branch_pages"] = static_cast<double>(shape.branchPages);
  state.counters["leaf_pages"] = static_cast<double>(shape.leafPages);
}

// Every pair in key order, in one read-only transaction.
void BM_Scan(benchmark::State& state, std::string store) {
  const Dataset& d = *g_run->data;
  std::int64_t nodes = -1;
  Timed(state, "full scan", store.c_str(), d.size(), [&] {
    Store& s = ReadStore(store);
    std::size_t bytes = 0;
    auto t0 = Clock::now();
    std::size_t n = s.Scan(&bytes);
    double secs = Seconds(Clock::now() - t0);
    if (n != d.size() || bytes != d.size() * (kKeySize + kValueSize))
      throw std::runtime_error("scan saw " + std::to_string(n) + " pairs");
    benchmark::DoNotOptimize(bytes);
    nodes = s.LastNodeCount();
    return secs;
  });
  if (nodes >= 0) state.counters["nodes_materialised"] = static_cast<double>(nodes);
}

void RegisterAll() {
  const char* workloads[] = {"BulkLoadAscending", "BulkLoadRandom", "Batches1000", "RandomReads",
                             "Scan"};
  for (const char* w : workloads) {
    for (std::string store : {"engine", "lmdb"}) {
      std::string name = std::string(w) + "/" + store;
      benchmark::internal::Benchmark* b = nullptr;
      std::string_view wv = w;
      if (wv == "BulkLoadAscending") {
        b = benchmark::RegisterBenchmark(name.c_str(), BM_BulkLoad, store, false);
      } else if (wv == "BulkLoadRandom") {
        b = benchmark::RegisterBenchmark(name.c_str(), BM_BulkLoad, store, true);
      } else if (wv == "Batches1000") {
        b = benchmark::RegisterBenchmark(name.c_str(), BM_Batches, store);
      } else if (wv == "RandomReads") {
        b = benchmark::RegisterBenchmark(name.c_str(), BM_RandomReads, store);
      } else {
        b = benchmark::RegisterBenchmark(name.c_str(), BM_Scan, store);
      }
      b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
}

void PrintRatios(const Run& run) {
  std::printf("\n%zu-byte keys, %zu-byte values; time ratio engine/lmdb (above 1: engine "
              "slower)\n",
              kKeySize, kValueSize);
  std::printf("%-26s %9s %12s %12s %10s\n", "workload", "keys", "engine ms", "lmdb ms", "ratio");
  const char* order[] = {"bulk load, ascending", "bulk load, random", "batches of 1000, durable",
                         "random point reads", "full scan"};
  for (const char* w : order) {
    auto it = run.best.find(w);
    if (it == run.best.end()) continue;
    auto e = it->second.find("engine"), l = it->second.find("lmdb");
    auto ms = [&](auto i) {
      if (i == it->second.end()) return std::string("-");
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", i->second * 1e3);
      return std::string(buf);
    };
    std::string ratio = "-";
    if (e != it->second.end() && l != it->second.end() && l->second > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", e->second / l->second);
      ratio = buf;
    }
    const bool bulk = std::string_view(w).starts_with("bulk");
    std::printf("%-26s %9zu %12s %12s %10s\n", w, bulk ? run.data->bulkSize() : run.data->size(),
                ms(e).c_str(), ms(l).c_str(), ratio.c_str());
  }
}

// Takes `--<flag>=N` out of the arguments; the environment variable `env`
// is the fallback; 0 when neither is given.
std::size_t CountArg(int* argc, char** argv, std::string_view flag, const char* env) {
  std::size_t n = 0;
  if (const char* e = std::getenv(env); e != nullptr && *e != '\0')
    n = std::strtoull(e, nullptr, 10);
  const std::string prefix = "--" + std::string(flag) + "=";
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view(argv[i]).starts_with(prefix)) {
      n = std::strtoull(argv[i] + prefix.size(), nullptr, 10);
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = CountArg(&argc, argv, "keys", "BTREE_BENCH_KEYS");
  std::size_t bulk = CountArg(&argc, argv, "bulk-keys", "BTREE_BENCH_BULK_KEYS");
  if (n == 0) n = kDefaultKeys;
  if (bulk == 0 || bulk > n) bulk = n;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  try {
    TempDir tmp(TmpBase(), "btree_bench");
    Run run;
    run.data = std::make_unique<Dataset>(n, bulk);
    run.dir = tmp.path();
    g_run = &run;
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    for (auto& [name, store] : run.readStores) store->Close();
    run.readStores.clear();
    PrintRatios(run);
    g_run = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "btree_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
