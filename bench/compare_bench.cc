// The engine beside LMDB and RocksDB on the same workloads, in one run, each
// store with its usual durable settings (every commit flushes): loads in one
// transaction (ascending and random order), 1,000 random puts per commit, one
// put per commit (beside the two-flush floor), group commit from 16 threads,
// commits of a 4.5 MiB value with scattered small puts (their write calls
// too, the engine with and without its early writeback), random gets from 1
// and 4 threads, a full scan, 100 KiB values, file sizes and the disk space
// they take (a file grown by truncation holds room its size counts but the
// disk does not), and the peak memory of a load. Keys are 16 bytes, values
// 100 bytes.
// Each store's timed loads, 1,000-put commits and 100 KiB writes start on warmed memory
// (WarmMemory), so that the order the stores run in does not count.
//
//   compare_bench [--keys=N] [--floor=PATH] [--dir=DIR] [--only=TEXT;...]
//
// N defaults to 1,000,000; --only runs the rows whose names contain one of
// the texts. --floor names the commit_floor program (the row
// against it is left out without it). Every database lives in a fresh
// directory under DIR (default $TMPDIR, else /tmp), removed at the end.
//
// Output, one line per comparison on stdout, tab-separated:
//   row  peer  unit  better  engine-value  peer-value
// where `better` is "higher" or "lower" (which way the engine wins). Progress
// goes to stderr. bench/report.py turns one or more such outputs into the
// ratio table and the chart.
#include <fcntl.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/tx.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;

constexpr std::size_t kBigValueSize = 100 * 1024;
constexpr int kBigReadPasses = 15;
// Rounds in which the stores take turns at one put per commit.
constexpr std::size_t kSingleRounds = 10;
constexpr std::size_t kBatch = 1000;
// Commits of each writer of the reader rows, in rounds that the writers take
// in turns.
constexpr std::size_t kReaderCommits = 300;
constexpr std::size_t kReaderRounds = 10;
constexpr std::size_t kReadLoadChunk = 10000;  // puts per commit building the read databases
constexpr int kWriters = 16;
constexpr int kReaders = 4;
// Commits of a large value with scattered small changes: the value, the pairs
// of the bucket (their full leaves take fewer pages than the value), every
// how many pairs one is rewritten (so every leaf is), and the rounds and
// commits per round in which the stores take turns.
constexpr std::size_t kMixedValueSize = 4608 * 1024;  // 4.5 MiB
constexpr std::size_t kMixedPairs = 20000;
constexpr std::size_t kMixedStep = 10;
constexpr std::size_t kMixedRounds = 5;
constexpr std::size_t kMixedPerRound = 4;

// ---- The data set ---------------------------------------------------------

// The pairs and the orders the workloads put and read them in.
class Dataset : public Pairs {
 public:
  explicit Dataset(std::size_t n)
      : Pairs(n), ascending_(Shuffled(n, 0)), random_(Shuffled(n, 1)), reads_(Shuffled(n, 2)) {}

  const std::vector<std::size_t>& Ascending() const { return ascending_; }
  const std::vector<std::size_t>& Random() const { return random_; }
  const std::vector<std::size_t>& Reads() const { return reads_; }

 private:
  std::vector<std::size_t> ascending_, random_, reads_;
};

// A 100 KiB value whose first 8 bytes are i and whose last 8 bytes repeat them.
std::string BigValue(std::size_t i) {
  std::string v(kBigValueSize, 'x');
  for (std::size_t j = 0; j < v.size(); j += 4096) v[j] = static_cast<char>('a' + (j / 4096) % 26);
  std::memcpy(v.data(), &i, 8);
  std::memcpy(v.data() + v.size() - 8, &i, 8);
  return v;
}

// Reads every page of a big value; false when it is not value i.
bool CheckBigValue(std::size_t i, std::string_view v, std::uint64_t* sum) {
  if (v.size() != kBigValueSize) return false;
  std::uint64_t head = 0, tail = 0;
  std::memcpy(&head, v.data(), 8);
  std::memcpy(&tail, v.data() + v.size() - 8, 8);
  for (std::size_t j = 0; j < v.size(); j += 4096) *sum += static_cast<unsigned char>(v[j]);
  return head == i && tail == i;
}

// ---- The stores -------------------------------------------------------------

// One store under test. Errors are thrown as std::runtime_error. A handle is
// used by one thread at a time except where a function says otherwise.
class Store {
 public:
  virtual ~Store() = default;
  virtual void Open(const std::string& path) = 0;
  virtual void Close() = 0;
  // Puts pairs order[begin..end) in one durable commit. `fill` is the engine's
  // bucket fill percent for the transaction (0: the default); others ignore it.
  virtual void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
                    std::size_t end, double fill = 0) = 0;
  // Puts one pair in its own durable commit; safe from many threads at once.
  virtual void PutOne(std::string_view key, std::string_view value) = 0;
  // Gets order[begin..end) in one read transaction (one thread per call, many
  // calls at once); returns how many had the right value.
  virtual std::size_t Gets(const Dataset& d, const std::vector<std::size_t>& order,
                           std::size_t begin, std::size_t end) = 0;
  // Walks every pair; returns the count and adds the bytes seen to *bytes.
  virtual std::size_t Scan(std::size_t* bytes) = 0;
  // Puts big values 0..count-1 in one durable commit.
  virtual void PutBig(std::size_t count) = 0;
  // Gets big values in `order`; returns how many were right.
  virtual std::size_t GetBig(const std::vector<std::size_t>& order, std::uint64_t* sum) = 0;
  // Bytes on disk.
  virtual std::uint64_t FileBytes() = 0;
};

// The sum of `of(file)` over `p` when it is a regular file, else over the
// regular files under it.
template <typename Of>
std::uint64_t SumFiles(const fs::path& p, Of of) {
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return of(p);
  std::uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(p, ec))
    if (e.is_regular_file(ec)) total += of(e.path());
  return total;
}

std::uint64_t PathBytes(const fs::path& p) {
  return SumFiles(p, [](const fs::path& f) -> std::uint64_t {
    std::error_code ec;
    return fs::file_size(f, ec);
  });
}

// Bytes the file system has allocated under `p` (a file grown by truncation
// has unallocated room that its size counts but the disk does not hold).
std::uint64_t PathDiskBytes(const fs::path& p) {
  return SumFiles(p, [](const fs::path& f) -> std::uint64_t {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  });
}

class EngineStore final : public Store {
 public:
  EngineStore() = default;
  explicit EngineStore(const tembra::Options& o) : opts_(o) {}
  ~EngineStore() override { Close(); }

  void Open(const std::string& path) override {
    db_.Open(path, &opts_);
    path_ = path;
    writeback_ = internals(*db_).spillWritebackBytes();
    Check(db_->Update([](tembra::Tx& tx) {
      auto b = tx.CreateBucketIfNotExists(kBucket);
      return b ? tembra::errors::Error() : b.error();
    }), "create bucket");
  }
  void Close() override { db_.Close(); }
  void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
            std::size_t end, double fill) override {
    Check(db_->Update([&](tembra::Tx& tx) {
      tembra::Bucket* b = tx.Bucket(kBucket);
      if (fill > 0) b->FillPercent = fill;
      char buf[kValueSize];
      for (std::size_t j = begin; j < end; ++j) {
        std::size_t i = order[j];
        if (auto err = b->Put(d.Key(i), d.Value(i, buf))) return err;
      }
      return tembra::errors::Error();
    }), "load");
  }
  void PutOne(std::string_view key, std::string_view value) override {
    Check(db_->Update([&](tembra::Tx& tx) { return tx.Bucket(kBucket)->Put(key, value); }),
          "update");
  }
  // One put through the group commit; false when the engine has none.
  template <typename D = tembra::DB>
  bool BatchOne(std::string_view key, std::string_view value) {
    if constexpr (requires(D& db, std::function<tembra::errors::Error(tembra::Tx&)> fn) {
                    db.Batch(fn);
                  }) {
      D& db = *db_;
      Check(db.Batch([&](tembra::Tx& tx) { return tx.Bucket(kBucket)->Put(key, value); }),
            "batch");
      return true;
    } else {
      (void)key, (void)value;
      return false;
    }
  }
  // One durable commit of `big` under a key that sorts before every pair and
  // of pairs 0, step, 2 x step, ... below `pairs`, their values marked with
  // `round`.
  void Mixed(const Dataset& d, std::size_t pairs, std::size_t step, std::string_view big,
             std::size_t round) {
    Check(db_->Update([&](tembra::Tx& tx) {
      tembra::Bucket* b = tx.Bucket(kBucket);
      if (auto err = b->Put(std::string_view("\0", 1), big)) return err;
      char buf[kValueSize];
      for (std::size_t i = 0; i < pairs; i += step) {
        d.Value(i, buf);
        buf[8] = static_cast<char>(round);
        if (auto err = b->Put(d.Key(i), {buf, kValueSize})) return err;
      }
      return tembra::errors::Error();
    }), "mixed commit");
  }
  // Whether a commit writes its finished pages and starts their writeback
  // while it spills (the engine's default), or writes them after the spill.
  void EarlyWriteback(bool on) { internals(*db_).spillWritebackBytes() = on ? writeback_ : 0; }
  std::size_t Gets(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
                   std::size_t end) override {
    std::size_t ok = 0;
    Check(db_->View([&](tembra::Tx& tx) {
      tembra::Bucket* b = tx.Bucket(kBucket);
      for (std::size_t j = begin; j < end; ++j) {
        std::size_t i = order[j];
        std::optional<std::string_view> v = b->Get(d.Key(i));
        if (v && Dataset::IsValue(i, *v)) ++ok;
      }
      return tembra::errors::Error();
    }), "view");
    return ok;
  }
  std::size_t Scan(std::size_t* bytes) override {
    std::size_t n = 0;
    Check(db_->View([&](tembra::Tx& tx) {
      tembra::Cursor c = tx.Bucket(kBucket)->Cursor();
      for (auto e = c.First(); e; e = c.Next()) {
        ++n;
        *bytes += e->Key.size() + e->Value.size();
      }
      return tembra::errors::Error();
    }), "scan");
    return n;
  }
  void PutBig(std::size_t count) override {
    Check(db_->Update([&](tembra::Tx& tx) {
      tembra::Bucket* b = tx.Bucket(kBucket);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t k = i;
        if (auto err = b->Put({reinterpret_cast<const char*>(&k), 8}, BigValue(i))) return err;
      }
      return tembra::errors::Error();
    }), "put big");
  }
  std::size_t GetBig(const std::vector<std::size_t>& order, std::uint64_t* sum) override {
    std::size_t ok = 0;
    Check(db_->View([&](tembra::Tx& tx) {
      tembra::Bucket* b = tx.Bucket(kBucket);
      for (std::size_t i : order) {
        std::uint64_t k = i;
        auto v = b->Get({reinterpret_cast<const char*>(&k), 8});
        if (v && CheckBigValue(i, *v, sum)) ++ok;
      }
      return tembra::errors::Error();
    }), "get big");
    return ok;
  }
  std::uint64_t FileBytes() override { return PathBytes(path_); }
  tembra::DB& Db() { return *db_; }

 private:
  static void Check(const tembra::errors::Error& err, const char* what) {
    if (err) EngineFail(what, err);
  }
  tembra::Options opts_ = tembra::DefaultOptions;
  EngineDb db_;
  std::string path_;
  std::size_t writeback_ = 0;  // the handle's early writeback threshold at open
};

class LmdbStore final : public Store {
 public:
  void Open(const std::string& path) override {
    db_.Open(path, 126, std::size_t{64} << 30);
    path_ = path;
  }
  void Close() override { db_.Close(); }
  void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
            std::size_t end, double) override {
    MDB_txn* txn = db_.Begin(0);
    char buf[kValueSize];
    for (std::size_t j = begin; j < end; ++j) {
      std::size_t i = order[j];
      db_.Put(txn, d.Key(i), d.Value(i, buf));
    }
    LmdbCheck(mdb_txn_commit(txn), "commit");
  }
  void PutOne(std::string_view key, std::string_view value) override {
    MDB_txn* txn = db_.Begin(0);
    db_.Put(txn, key, value);
    LmdbCheck(mdb_txn_commit(txn), "commit");
  }
  // As EngineStore::Mixed.
  void Mixed(const Dataset& d, std::size_t pairs, std::size_t step, std::string_view big,
             std::size_t round) {
    MDB_txn* txn = db_.Begin(0);
    db_.Put(txn, std::string_view("\0", 1), big);
    char buf[kValueSize];
    for (std::size_t i = 0; i < pairs; i += step) {
      d.Value(i, buf);
      buf[8] = static_cast<char>(round);
      db_.Put(txn, d.Key(i), {buf, kValueSize});
    }
    LmdbCheck(mdb_txn_commit(txn), "commit");
  }
  std::size_t Gets(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
                   std::size_t end) override {
    MDB_txn* txn = db_.Begin(MDB_RDONLY);
    std::size_t ok = 0;
    for (std::size_t j = begin; j < end; ++j) {
      std::size_t i = order[j];
      std::optional<std::string_view> v = db_.Get(txn, d.Key(i));
      if (v && Dataset::IsValue(i, *v)) ++ok;
    }
    mdb_txn_abort(txn);
    return ok;
  }
  std::size_t Scan(std::size_t* bytes) override { return db_.Scan(bytes); }
  void PutBig(std::size_t count) override {
    MDB_txn* txn = db_.Begin(0);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t k = i;
      db_.Put(txn, {reinterpret_cast<const char*>(&k), 8}, BigValue(i));
    }
    LmdbCheck(mdb_txn_commit(txn), "commit");
  }
  std::size_t GetBig(const std::vector<std::size_t>& order, std::uint64_t* sum) override {
    MDB_txn* txn = db_.Begin(MDB_RDONLY);
    std::size_t ok = 0;
    for (std::size_t i : order) {
      std::uint64_t k = i;
      std::optional<std::string_view> v = db_.Get(txn, {reinterpret_cast<const char*>(&k), 8});
      if (v && CheckBigValue(i, *v, sum)) ++ok;
    }
    mdb_txn_abort(txn);
    return ok;
  }
  std::uint64_t FileBytes() override { return PathBytes(path_); }

 private:
  LmdbDb db_;
  std::string path_;

 public:
  LmdbDb& Db() { return db_; }
};

class RocksStore final : public Store {
 public:
  ~RocksStore() override { Close(); }

  void Open(const std::string& path) override {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* db = nullptr;
    Check(rocksdb::DB::Open(options, path, &db), "open");
    db_.reset(db);
    path_ = path;
    sync_.sync = true;
  }
  void Close() override {
    if (!db_) return;
    rocksdb::Status s = db_->Close();
    db_.reset();
    Check(s, "close");
  }
  void Load(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
            std::size_t end, double) override {
    rocksdb::WriteBatch batch;
    char buf[kValueSize];
    for (std::size_t j = begin; j < end; ++j) {
      std::size_t i = order[j];
      Check(batch.Put(Slice(d.Key(i)), Slice(d.Value(i, buf))), "batch put");
    }
    Check(db_->Write(sync_, &batch), "write");
  }
  void PutOne(std::string_view key, std::string_view value) override {
    Check(db_->Put(sync_, Slice(key), Slice(value)), "put");
  }
  std::size_t Gets(const Dataset& d, const std::vector<std::size_t>& order, std::size_t begin,
                   std::size_t end) override {
    rocksdb::ReadOptions ro;
    const rocksdb::Snapshot* snap = db_->GetSnapshot();
    ro.snapshot = snap;
    rocksdb::PinnableSlice val;
    std::size_t ok = 0;
    for (std::size_t j = begin; j < end; ++j) {
      std::size_t i = order[j];
      val.Reset();
      if (db_->Get(ro, db_->DefaultColumnFamily(), Slice(d.Key(i)), &val).ok() &&
          Dataset::IsValue(i, {val.data(), val.size()}))
        ++ok;
    }
    db_->ReleaseSnapshot(snap);
    return ok;
  }
  std::size_t Scan(std::size_t* bytes) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    std::size_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ++n;
      *bytes += it->key().size() + it->value().size();
    }
    Check(it->status(), "scan");
    return n;
  }
  void PutBig(std::size_t count) override {
    rocksdb::WriteBatch batch;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t k = i;
      Check(batch.Put(rocksdb::Slice(reinterpret_cast<const char*>(&k), 8), BigValue(i)), "put");
    }
    Check(db_->Write(sync_, &batch), "write");
  }
  std::size_t GetBig(const std::vector<std::size_t>& order, std::uint64_t* sum) override {
    rocksdb::PinnableSlice val;
    std::size_t ok = 0;
    for (std::size_t i : order) {
      std::uint64_t k = i;
      val.Reset();
      if (db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(),
                   rocksdb::Slice(reinterpret_cast<const char*>(&k), 8), &val)
              .ok() &&
          CheckBigValue(i, {val.data(), val.size()}, sum))
        ++ok;
    }
    return ok;
  }
  std::uint64_t FileBytes() override { return PathBytes(path_); }
  // Moves everything written into sorted files, as a store at rest would be.
  void Settle() {
    Check(db_->Flush(rocksdb::FlushOptions()), "flush");
    Check(db_->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr), "compact");
  }

 private:
  static rocksdb::Slice Slice(std::string_view s) { return {s.data(), s.size()}; }
  static void Check(const rocksdb::Status& s, const char* what) {
    if (!s.ok()) Fail(std::string("rocksdb ") + what + ": " + s.ToString());
  }
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions sync_;
  std::string path_;
};

const char* const kStores[] = {"engine", "lmdb", "rocksdb"};

// The engine as it was before its mapping grew in place: every growth remaps
// the file (and waits for the readers), the writer's nodes are copied out of
// the old mapping first.
constexpr const char* kEngineRemapping = "engine, every growth remapped";

std::unique_ptr<Store> MakeStore(std::string_view name) {
  if (name == "engine") return std::make_unique<EngineStore>();
  if (name == kEngineRemapping) {
    tembra::Options o = tembra::DefaultOptions;
    o.MmapReserve = -1;
    return std::make_unique<EngineStore>(o);
  }
  if (name == "lmdb") return std::make_unique<LmdbStore>();
  return std::make_unique<RocksStore>();
}

// ---- The run ----------------------------------------------------------------

// One output line: the engine's figure beside a peer's.
void Emit(const char* row, const char* peer, const char* unit, bool higherBetter, double engine,
          double other) {
  std::printf("%s\t%s\t%s\t%s\t%.6g\t%.6g\n", row, peer, unit, higherBetter ? "higher" : "lower",
              engine, other);
  std::fflush(stdout);
}

// The engine's figure beside every peer's, from a map of store -> figure.
template <typename Map>
void EmitAll(const char* row, const char* unit, bool higherBetter, const Map& by) {
  auto e = by.find("engine");
  if (e == by.end()) return;
  for (const auto& [store, v] : by)
    if (store != "engine") Emit(row, store.c_str(), unit, higherBetter, e->second, v);
}

class Run {
 public:
  Run(std::size_t n, fs::path dir, std::string floor, std::vector<std::string> only,
      std::string tembra)
      : d_(n),
        dir_(std::move(dir)),
        floor_(std::move(floor)),
        tembra_(std::move(tembra)),
        only_(std::move(only)) {}

  bool Wanted(std::string_view row) const {
    return only_.empty() || std::ranges::any_of(only_, [&](const std::string& o) {
             return row.find(o) != std::string_view::npos;
           });
  }
  std::string NewPath(std::string_view store) {
    return (dir_ / (std::string(store) + "-" + std::to_string(++files_))).string();
  }

  // Loads in one durable transaction, each in a child process so that its peak
  // memory is its own: time, file size and the growth of the resident set.
  void BulkLoads() {
    struct Kind {
      const char* row;
      bool random;
      double fill;
    };
    const Kind kinds[] = {{"load ascending, 1 tx", false, 0},
                          {"load random, 1 tx", true, 0},
                          {"load ascending, 1 tx, fill 1.0", false, 1.0}};
    for (const Kind& k : kinds) {
      if (!Wanted(k.row)) continue;
      std::map<std::string, double> ops, bytes, disk, peak;
      std::vector<const char*> stores(std::begin(kStores), std::end(kStores));
      if (k.random && k.fill == 0) stores.push_back(kEngineRemapping);
      for (const char* store : stores) {
        if (k.fill > 0 && std::string_view(store) != "engine" && std::string_view(store) != "lmdb")
          continue;
        const std::string path = NewPath(store);
        Child r = InChild([&] {
          auto s = MakeStore(store);
          s->Open(path);
          WarmMemory();
          const long before = ResidentKiB();
          auto t0 = Clock::now();
          s->Load(d_, k.random ? d_.Random() : d_.Ascending(), 0, d_.size(), k.fill);
          double secs = Since(t0);
          Child c{secs, 0, 0, 0};
          c.peakKiB = static_cast<double>(PeakKiB() - before);
          if (auto* rocks = dynamic_cast<RocksStore*>(s.get())) rocks->Settle();
          s->Close();
          c.bytes = static_cast<double>(s->FileBytes());
          c.diskBytes = static_cast<double>(PathDiskBytes(path));
          return c;
        });
        std::error_code ec;
        fs::remove_all(path, ec);
        Progress(k.row, store, d_.size() / r.secs, "puts/s");
        ops[store] = d_.size() / r.secs;
        bytes[store] = r.bytes;
        disk[store] = r.diskBytes;
        peak[store] = r.peakKiB * 1024.0;
      }
      EmitAll(k.row, "puts/s", true, ops);
      ops.erase(kEngineRemapping);
      bytes.erase(kEngineRemapping);
      disk.erase(kEngineRemapping);
      peak.erase(kEngineRemapping);
      std::string size = std::string("file size after ") + k.row;
      EmitAll(size.c_str(), "bytes", false, bytes);
      std::string space = std::string("disk space after ") + k.row;
      EmitAll(space.c_str(), "bytes", false, disk);
      if (k.random && k.fill == 0) EmitAll("peak memory of the random load", "bytes", false, peak);
    }
  }

  // Random pairs, kBatch per durable commit.
  void Batches() {
    const char* row = "1,000 random puts per commit";
    if (!Wanted(row)) return;
    std::map<std::string, double> ops;
    for (const char* store : kStores) {
      auto s = MakeStore(store);
      s->Open(NewPath(store));
      WarmMemory();
      auto t0 = Clock::now();
      for (std::size_t b = 0; b < d_.size(); b += kBatch)
        s->Load(d_, d_.Random(), b, std::min(d_.size(), b + kBatch));
      ops[store] = d_.size() / Since(t0);
      Progress(row, store, ops[store], "puts/s");
      s->Close();
    }
    EmitAll(row, "puts/s", true, ops);
  }

  std::size_t SingleCommits() const { return std::clamp<std::size_t>(d_.size() / 1000, 100, 1000); }

  // One put per durable commit, one thread; and the two-flush floor. The
  // stores and the floor take turns in kSingleRounds rounds, so that a slow
  // minute of the machine's flushes falls on all of them; a store's figure is
  // its commits over its time in all rounds.
  void Singles() {
    const char* row = "1 put per commit";
    if (!Wanted(row)) return;
    const std::size_t n = SingleCommits();
    std::map<std::string, std::unique_ptr<Store>> stores;
    std::map<std::string, double> secs;
    for (const char* store : kStores) {
      auto& s = stores[store];
      s = MakeStore(store);
      s->Open(NewPath(store));
    }
    const std::string floorPath = NewPath("floor");
    char buf[kValueSize];
    for (std::size_t r = 0; r < kSingleRounds; ++r) {
      const std::size_t begin = n * r / kSingleRounds, end = n * (r + 1) / kSingleRounds;
      for (const char* store : kStores) {
        Store& s = *stores[store];
        auto t0 = Clock::now();
        for (std::size_t j = begin; j < end; ++j) {
          std::size_t i = d_.Random()[j];
          s.PutOne(d_.Key(i), d_.Value(i, buf));
        }
        secs[store] += Since(t0);
      }
      if (!floor_.empty()) secs["two-flush floor (C)"] += FloorSeconds(floorPath, end - begin);
    }
    std::map<std::string, double> ops;
    for (const auto& [name, t] : secs) {
      ops[name] = n / t;
      Progress(row, name.c_str(), ops[name], "commits/s");
    }
    for (auto& [name, s] : stores) s->Close();
    EmitAll(row, "commits/s", true, ops);
  }

  // kWriters threads, each committing one put per call.
  void Group() {
    const char* row = "16 threads, 1 put per commit";
    if (!Wanted(row)) return;
    const std::size_t perThread = SingleCommits();
    std::map<std::string, double> ops;
    auto measure = [&](const char* name, Store& s, auto put) {
      std::atomic<bool> failed{false};
      std::string error;
      std::mutex mu;
      auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
          try {
            char buf[kValueSize];
            for (std::size_t j = 0; j < perThread; ++j) {
              std::size_t i = d_.Random()[(t * perThread + j) % d_.size()];
              put(s, d_.Key(i), d_.Value(i, buf));
            }
          } catch (const std::exception& e) {
            std::lock_guard lock(mu);
            failed = true;
            error = e.what();
          }
        });
      }
      for (auto& th : threads) th.join();
      if (failed) Fail(error);
      ops[name] = kWriters * perThread / Since(t0);
      Progress(row, name, ops[name], "commits/s");
    };
    {
      EngineStore s;
      s.Open(NewPath("engine"));
      bool has = s.BatchOne(d_.Key(0), "x");
      if (has) {
        measure("engine", s, [](Store& st, std::string_view k, std::string_view v) {
          static_cast<EngineStore&>(st).BatchOne(k, v);
        });
      } else {
        std::fprintf(stderr, "%s: the engine has no DB::Batch; only Update is measured\n", row);
      }
      measure("engine Update", s,
              [](Store& st, std::string_view k, std::string_view v) { st.PutOne(k, v); });
      s.Close();
    }
    {
      RocksStore s;
      s.Open(NewPath("rocksdb"));
      measure("rocksdb", s,
              [](Store& st, std::string_view k, std::string_view v) { st.PutOne(k, v); });
      s.Close();
    }
    if (!ops.contains("engine")) {
      // Without the group commit, the engine's Update stands beside the peer.
      ops["engine"] = ops["engine Update"];
      ops.erase("engine Update");
      EmitAll("16 threads, 1 put per commit, Update", "commits/s", true, ops);
      return;
    }
    EmitAll("16 threads, 1 put per commit, Batch", "commits/s", true, ops);
  }

  // The writer of the reader rows: durable commits of 50 puts of random keys
  // with values of 1 to 2,048 bytes, so that the file grows all along. A lane
  // runs `n` such commits on its own store (its keys carry on from call to
  // call) and returns the seconds they took.
  using Lane = std::function<double(std::size_t n)>;
  template <typename PutCommit>
  static Lane GrowingLane(PutCommit commit, std::uint64_t seed) {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    return [commit, rng](std::size_t n) {
      std::string value(2048, 'v');
      auto t0 = Clock::now();
      for (std::size_t c = 0; c < n; ++c) {
        std::vector<std::pair<std::string, std::size_t>> puts;
        for (int i = 0; i < 50; ++i) {
          puts.emplace_back(fmt::format("{:016x}", (*rng)()), 1 + (*rng)() % value.size());
        }
        commit(puts, std::string_view(value));
      }
      return Since(t0);
    };
  }
  static Lane EngineLane(EngineStore& s, std::uint64_t seed) {
    return GrowingLane(
        [&s](const auto& puts, std::string_view v) {
          tembra::errors::Error err = s.Db().Update([&](tembra::Tx& tx) {
            tembra::Bucket* b = tx.Bucket(kBucket);
            for (const auto& [k, n] : puts) {
              if (auto e = b->Put(k, v.substr(0, n))) return e;
            }
            return tembra::errors::Error();
          });
          if (err) EngineFail("commit", err);
        },
        seed);
  }
  static Lane LmdbLane(LmdbStore& s, std::uint64_t seed) {
    return GrowingLane(
        [&s](const auto& puts, std::string_view v) {
          MDB_txn* txn = s.Db().Begin(0);
          for (const auto& [k, n] : puts) s.Db().Put(txn, k, v.substr(0, n));
          LmdbCheck(mdb_txn_commit(txn), "commit");
        },
        seed);
  }
  double EngineCommits(EngineStore& s) {
    return kReaderCommits / EngineLane(s, 7)(kReaderCommits);
  }
  // The lanes take turns in kReaderRounds rounds of kReaderCommits /
  // kReaderRounds commits, so that a slow moment of the machine's flushes
  // falls on all of them; `around(i, true)` runs before lane i's turn,
  // `around(i, false)` after it. Returns each lane's commits per second.
  std::vector<double> TakeTurns(std::vector<Lane>& lanes,
                                const std::function<void(std::size_t, bool)>& around = {}) {
    std::vector<double> secs(lanes.size(), 0);
    const std::size_t per = kReaderCommits / kReaderRounds;
    for (std::size_t r = 0; r < kReaderRounds; ++r) {
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (around) around(i, true);
        secs[i] += lanes[i](per);
        if (around) around(i, false);
      }
    }
    std::vector<double> ops;
    for (double t : secs) ops.push_back(per * kReaderRounds / t);
    return ops;
  }
  // Emits a reader row from the four figures: the engine beside the reader
  // against itself alone and against LMDB beside the reader, and LMDB's own
  // ratio.
  static void EmitReaderRow(const char* row, const std::vector<double>& ops) {
    const double alone = ops[0], beside = ops[1], lmdbAlone = ops[2], lmdbBeside = ops[3];
    Progress(row, "engine, no reader", alone, "commits/s");
    Progress(row, "engine", beside, "commits/s");
    Progress(row, "lmdb, no reader", lmdbAlone, "commits/s");
    Progress(row, "lmdb", lmdbBeside, "commits/s");
    Emit(row, "engine, no reader", "commits/s", true, beside, alone);
    Emit(row, "lmdb", "commits/s", true, beside, lmdbBeside);
    Emit((std::string("lmdb: ") + row).c_str(), "lmdb, no reader", "commits/s", true, lmdbBeside,
         lmdbAlone);
  }

  // A writer whose commits grow the file, with a read transaction of the same
  // process open for the whole run, beside the same writer on a file with no
  // reader, and beside LMDB doing the same. Then readers that are renewed
  // every 200 ms (the only kind a writer that remaps at each growth can live
  // beside): the engine beside itself as it was before.
  void Readers() {
    const char* row = "commits, a reader open the whole run";
    const char* renewed = "commits, readers renewed every 200 ms";
    if (Wanted(row)) {
      EngineStore alone, beside;
      LmdbStore lmdbAlone, lmdbBeside;
      alone.Open(NewPath("engine"));
      beside.Open(NewPath("engine"));
      lmdbAlone.Open(NewPath("lmdb"));
      lmdbBeside.Open(NewPath("lmdb"));
      auto reader = beside.Db().Begin(false);
      if (!reader) EngineFail("begin", reader.error());
      MDB_txn* r = lmdbBeside.Db().Begin(MDB_RDONLY);
      std::vector<Lane> lanes{EngineLane(alone, 7), EngineLane(beside, 7), LmdbLane(lmdbAlone, 7),
                              LmdbLane(lmdbBeside, 7)};
      const std::vector<double> ops = TakeTurns(lanes);
      mdb_txn_abort(r);
      (void)(*reader)->Rollback();
      for (Store* st : std::initializer_list<Store*>{&alone, &beside, &lmdbAlone, &lmdbBeside}) {
        st->Close();
      }
      EmitReaderRow(row, ops);
    }
    if (Wanted(renewed)) {
      std::map<std::string, double> ops;
      for (const char* store : {"engine", kEngineRemapping}) {
        auto made = MakeStore(store);
        auto& s = static_cast<EngineStore&>(*made);
        s.Open(NewPath("engine"));
        std::atomic<bool> done{false};
        std::thread reader([&] {
          while (!done) {
            auto r = s.Db().Begin(false);
            if (!r) EngineFail("begin", r.error());
            for (int i = 0; i < 20 && !done; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            (void)(*r)->Rollback();
          }
        });
        ops[store] = EngineCommits(s);
        done = true;
        reader.join();
        s.Close();
        Progress(renewed, store, ops[store], "commits/s");
      }
      EmitAll(renewed, "commits/s", true, ops);
    }
  }

  // Commits that mix a large value with scattered small changes: each puts a
  // 4.5 MiB value under a key that sorts first and rewrites every
  // kMixedStep-th pair of a bucket of kMixedPairs pairs loaded into full
  // leaves, so every leaf. In the engine the value's pages are finished first
  // and land in the free run an earlier value left, above the fewer pages of
  // the leaves, which go to the free pages below it. The engine commits with
  // its early writeback on (the default) and off. After three untimed commits
  // each, the stores take turns in kMixedRounds rounds; a figure is over all
  // rounds. Write calls are the process's write system calls (syscw of
  // /proc/self/io) per commit.
  void Mixed() {
    const char* row = "4.5 MiB value + 2,000 scattered puts per commit";
    const char* wrow = "write calls of a 4.5 MiB value + 2,000 puts commit";
    if (!Wanted(row) && !Wanted(wrow)) return;
    const std::size_t pairs = std::min(d_.size(), kMixedPairs);
    std::string big(kMixedValueSize, 'm');
    EngineStore on, off;
    LmdbStore lmdb;
    struct Entry {
      const char* name;
      std::function<void(std::size_t round)> commit;
      std::function<void()> close;
      double secs = 0, calls = 0;
    };
    auto mixed = [&](auto& store) {
      return [this, &big, pairs, s = &store](std::size_t round) {
        std::memcpy(big.data(), &round, sizeof round);
        s->Mixed(d_, pairs, kMixedStep, big, round);
      };
    };
    Entry entries[] = {{"engine", mixed(on), [&] { on.Close(); }},
                       {"engine, early writeback off", mixed(off), [&] { off.Close(); }},
                       {"lmdb", mixed(lmdb), [&] { lmdb.Close(); }}};
    on.Open(NewPath("engine"));
    off.Open(NewPath("engine"));
    off.EarlyWriteback(false);
    lmdb.Open(NewPath("lmdb"));
    for (Store* s : std::initializer_list<Store*>{&on, &off, &lmdb})
      s->Load(d_, d_.Ascending(), 0, pairs, 1.0);
    std::size_t round = 0;
    for (; round < 3; ++round)
      for (Entry& e : entries) e.commit(round);
    for (std::size_t r = 0; r < kMixedRounds; ++r, ++round) {
      for (Entry& e : entries) {
        const long calls0 = WriteCalls();
        auto t0 = Clock::now();
        for (std::size_t c = 0; c < kMixedPerRound; ++c) e.commit(round);
        e.secs += Since(t0);
        e.calls += static_cast<double>(WriteCalls() - calls0);
      }
    }
    std::map<std::string, double> ops, calls;
    const double n = static_cast<double>(kMixedRounds * kMixedPerRound);
    for (Entry& e : entries) {
      e.close();
      ops[e.name] = n / e.secs;
      calls[e.name] = e.calls / n;
      Progress(row, e.name, ops[e.name], "commits/s");
      Progress(wrow, e.name, calls[e.name], "calls");
    }
    if (Wanted(row)) EmitAll(row, "commits/s", true, ops);
    if (Wanted(wrow)) EmitAll(wrow, "calls", false, calls);
  }

  // A process that copies `src` to `dest` with `argv` (the source and the
  // destination at its end) again and again, from its construction to its
  // destruction: a reader in another process for the whole run.
  class CopyLoop {
   public:
    CopyLoop(std::vector<std::string> argv, const std::string& dest) {
      pid_ = ::fork();
      if (pid_ < 0) Fail("fork failed");
      if (pid_ == 0) {
        ::setpgid(0, 0);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (;;) {
          const pid_t c = ::fork();
          if (c == 0) {
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, 1);
            ::execv(args[0], args.data());
            ::_exit(127);
          }
          int st = 0;
          if (c < 0 || ::waitpid(c, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            ::_exit(1);
          }
          ::unlink(dest.c_str());
        }
      }
      ::setpgid(pid_, pid_);
    }
    ~CopyLoop() { (void)Stop(); }
    // Stops (SIGSTOP) or resumes (SIGCONT) the copying process and its copy.
    void Pause(bool stop) {
      if (pid_ > 0) ::kill(-pid_, stop ? SIGSTOP : SIGCONT);
    }
    // Ends the loop; false when a copy had failed before.
    bool Stop() {
      if (pid_ <= 0) return ok_;
      int st = 0;
      const bool ended = ::waitpid(pid_, &st, WNOHANG) == pid_;
      ::kill(-pid_, SIGKILL);
      ::kill(-pid_, SIGCONT);
      if (!ended) ::waitpid(pid_, &st, 0);
      ok_ = !ended;
      pid_ = -1;
      return ok_;
    }

   private:
    pid_t pid_ = -1;
    bool ok_ = true;
  };

  // The same writer while another process copies the growing file all along
  // (tembra copy; LMDB: mdb_copy), beside the writer on a file with no reader.
  // The copying process is stopped (SIGSTOP, holding its read transaction)
  // while the other lanes take their turns.
  void OtherProcessReaders() {
    const char* row = "commits, a copy in another process all along";
    if (!Wanted(row) || tembra_.empty()) return;
    EngineStore alone, beside;
    LmdbStore lmdbAlone, lmdbBeside;
    const std::string path = NewPath("engine"), lpath = NewPath("lmdb");
    alone.Open(NewPath("engine"));
    beside.Open(path);
    lmdbAlone.Open(NewPath("lmdb"));
    lmdbBeside.Open(lpath);
    const std::string dest = NewPath("engine-copy"), ldest = NewPath("lmdb-copy");
    CopyLoop copies({tembra_, "copy", path, dest}, dest);
    CopyLoop lcopies({"/usr/bin/mdb_copy", "-n", lpath, ldest}, ldest);
    copies.Pause(true);
    lcopies.Pause(true);
    std::vector<Lane> lanes{EngineLane(alone, 7), EngineLane(beside, 7), LmdbLane(lmdbAlone, 7),
                            LmdbLane(lmdbBeside, 7)};
    const std::vector<double> ops = TakeTurns(lanes, [&](std::size_t i, bool before) {
      if (i == 1) copies.Pause(!before);
      if (i == 3) lcopies.Pause(!before);
    });
    if (!copies.Stop()) Fail("tembra copy failed beside the writer");
    if (!lcopies.Stop()) Fail("mdb_copy failed beside the writer");
    for (Store* st : std::initializer_list<Store*>{&alone, &beside, &lmdbAlone, &lmdbBeside}) {
      st->Close();
    }
    EmitReaderRow(row, ops);
  }

  // The read databases: every pair, loaded in random order in chunks (untimed).
  Store& ReadStore(const char* store) {
    auto& slot = readStores_[store];
    if (!slot) {
      slot = MakeStore(store);
      slot->Open(NewPath(store));
      for (std::size_t b = 0; b < d_.size(); b += kReadLoadChunk)
        slot->Load(d_, d_.Random(), b, std::min(d_.size(), b + kReadLoadChunk));
      if (auto* r = dynamic_cast<RocksStore*>(slot.get())) r->Settle();
    }
    return *slot;
  }

  // Every key once in random order, split among `threads` readers.
  void Gets(int threads) {
    const std::string row = threads == 1 ? "random gets, 1 thread" : "random gets, 4 threads";
    if (!Wanted(row.c_str())) return;
    std::map<std::string, double> ops;
    for (const char* store : kStores) {
      Store& s = ReadStore(store);
      std::atomic<std::size_t> ok{0};
      auto t0 = Clock::now();
      std::vector<std::thread> ts;
      const std::size_t n = d_.size(), per = (n + threads - 1) / threads;
      for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
          std::size_t b = t * per, e = std::min(n, b + per);
          if (b < e) ok += s.Gets(d_, d_.Reads(), b, e);
        });
      }
      for (auto& th : ts) th.join();
      double secs = Since(t0);
      if (ok != n) Fail(std::string(store) + ": " + std::to_string(n - ok) + " gets wrong");
      ops[store] = n / secs;
      Progress(row.c_str(), store, ops[store], "gets/s");
    }
    EmitAll(row.c_str(), "gets/s", true, ops);
  }

  void Scan() {
    const char* row = "full scan";
    if (!Wanted(row)) return;
    std::map<std::string, double> ops;
    for (const char* store : kStores) {
      Store& s = ReadStore(store);
      std::size_t bytes = 0;
      auto t0 = Clock::now();
      std::size_t n = s.Scan(&bytes);
      double secs = Since(t0);
      if (n != d_.size() || bytes != d_.size() * (kKeySize + kValueSize))
        Fail(std::string(store) + " scan saw " + std::to_string(n) + " pairs");
      ops[store] = n / secs;
      Progress(row, store, ops[store], "pairs/s");
    }
    EmitAll(row, "pairs/s", true, ops);
  }

  // 100 KiB values: written in one durable commit, then read back at random
  // in kBigReadPasses passes, each through a fresh handle (the file's pages
  // are cached, not mapped). The stores take turns pass by pass, so that a
  // slow moment of the machine falls on all of them; a store's figure is its
  // median pass. Only the reads are timed; one pass is about a millisecond.
  void BigValues() {
    const char* wrow = "100 KiB values, write";
    const char* rrow = "100 KiB values, read";
    if (!Wanted(wrow) && !Wanted(rrow)) return;
    const std::size_t count = std::clamp<std::size_t>(d_.size() / 1000, 50, 1000);
    const std::vector<std::size_t> order = Shuffled(count, 3);
    std::map<std::string, double> wops, rops;
    std::map<std::string, std::string> paths;
    std::map<std::string, std::unique_ptr<Store>> stores;
    for (const char* store : kStores) {
      auto& s = stores[store];
      s = MakeStore(store);
      const std::string& path = paths[store] = NewPath(store);
      s->Open(path);
      WarmMemory();
      auto t0 = Clock::now();
      s->PutBig(count);
      wops[store] = count / Since(t0);
      if (auto* r = dynamic_cast<RocksStore*>(s.get())) r->Settle();
      s->Close();
      Progress(wrow, store, wops[store], "values/s");
    }
    std::map<std::string, std::vector<double>> passes;
    const std::size_t n = std::size(kStores);
    for (int pass = 0; pass < kBigReadPasses; ++pass) {
      for (std::size_t k = 0; k < n; ++k) {
        const char* store = kStores[(static_cast<std::size_t>(pass) + k) % n];
        Store& s = *stores[store];
        s.Open(paths[store]);
        std::uint64_t sum = 0;
        auto t0 = Clock::now();
        std::size_t ok = s.GetBig(order, &sum);
        passes[store].push_back(Since(t0));
        s.Close();
        if (ok != count) Fail(std::string(store) + ": big values wrong");
      }
    }
    for (auto& [store, secs] : passes) {
      std::sort(secs.begin(), secs.end());
      rops[store] = count / secs[secs.size() / 2];
      Progress(rrow, store.c_str(), rops[store], "values/s");
    }
    if (Wanted(wrow)) EmitAll(wrow, "values/s", true, wops);
    if (Wanted(rrow)) EmitAll(rrow, "values/s", true, rops);
  }

  void CloseAll() {
    for (auto& [name, s] : readStores_) s->Close();
    readStores_.clear();
  }

 private:
  struct Child {
    double secs, bytes, peakKiB, diskBytes;
  };

  // Fills the page cache with a scratch file as large as the biggest load's
  // file and heap together, then removes it. On a virtual machine the host
  // takes back guest memory that stays free for a few seconds, and the first
  // touch of such memory costs a fault in the host: a file written into it
  // goes several times slower than one written into memory freed a moment
  // before. Without this, a store that runs right after another store's files
  // were removed writes into warm memory, and the first store of a row does not.
  // The file is written in 8 MiB calls, so that the page cache takes it in its
  // largest folios (2 MiB): the memory it frees then serves a store that
  // writes large runs as well as one that writes single pages.
  void WarmMemory() {
    const std::string path = (dir_ / "warm").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create " + path);
    const std::vector<char> chunk(std::size_t{8} << 20, 'w');
    const std::size_t total = 4 * d_.size() * (kKeySize + kValueSize);
    for (std::size_t done = 0; done < total; done += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        ::close(fd);
        Fail("cannot write " + path);
      }
    }
    ::close(fd);
    ::unlink(path.c_str());
  }

  // Runs `fn` in a forked child and returns what it reported.
  template <typename Fn>
  Child InChild(Fn fn) {
    int fds[2];
    if (::pipe(fds) != 0) Fail("pipe failed");
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) {
      ::close(fds[0]);
      int code = 0;
      try {
        Child c = fn();
        if (::write(fds[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) code = 1;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "compare_bench: %s\n", e.what());
        code = 1;
      }
      ::_exit(code);
    }
    ::close(fds[1]);
    Child c{};
    ssize_t got = ::read(fds[0], &c, sizeof c);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof c) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Fail("a load failed in its child process");
    return c;
  }

  static long ResidentKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
  }
  // The write system calls this process made so far (syscw of /proc/self/io).
  static long WriteCalls() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (f == nullptr) Fail("cannot read /proc/self/io");
    char line[256];
    long calls = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "syscw: %ld", &calls) == 1) break;
    std::fclose(f);
    if (calls < 0) Fail("no syscw in /proc/self/io");
    return calls;
  }
  static long PeakKiB() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
  }

  // The seconds that the floor program takes for `n` commits on `path`.
  double FloorSeconds(const std::string& path, std::size_t n) {
    std::string cmd = "'" + floor_ + "' '" + path + "' " + std::to_string(n);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) Fail("cannot run " + floor_);
    long count = 0;
    double secs = 0;
    int got = std::fscanf(p, "%ld %lf", &count, &secs);
    if (::pclose(p) != 0 || got != 2 || secs <= 0 || count != static_cast<long>(n)) {
      Fail(floor_ + " failed");
    }
    return secs;
  }

  static void Progress(const char* row, const char* store, double v, const char* unit) {
    std::fprintf(stderr, "  %-34s %-16s %14.1f %s\n", row, store, v, unit);
  }

  Dataset d_;
  fs::path dir_;
  std::string floor_;
  std::string tembra_;  // the tembra command, for the copies of another process
  std::vector<std::string> only_;  // substrings of the rows to run; empty: all
  int files_ = 0;
  std::map<std::string, std::unique_ptr<Store>> readStores_;
};

// The value of `--name=value` among the arguments, or `fallback`.
std::string Arg(int argc, char** argv, std::string_view name, std::string fallback) {
  std::optional<std::string_view> v = FlagValue(argc, argv, name);
  return v ? std::string(*v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--keys=") && !a.starts_with("--floor=") && !a.starts_with("--dir=") &&
        !a.starts_with("--only=") && !a.starts_with("--tembra=")) {
      std::fprintf(stderr, "usage: compare_bench [--keys=N] [--floor=PATH] [--dir=DIR] "
                           "[--only=TEXT;...] [--tembra=PATH]\n");
      return 2;
    }
  }
  const std::size_t n = std::strtoull(Arg(argc, argv, "keys", "1000000").c_str(), nullptr, 10);
  if (n < 1000) {
    std::fprintf(stderr, "compare_bench: --keys must be at least 1000\n");
    return 2;
  }
  std::string base = Arg(argc, argv, "dir", TmpBase());
  std::vector<std::string> only;
  std::string list = Arg(argc, argv, "only", "");
  for (std::size_t b = 0; b < list.size();) {
    std::size_t e = std::min(list.find(';', b), list.size());
    if (e > b) only.push_back(list.substr(b, e - b));
    b = e + 1;
  }
  try {
    TempDir dir(base, "compare_bench");
    Run run(n, dir.path(), Arg(argc, argv, "floor", ""), std::move(only),
            Arg(argc, argv, "tembra", ""));
    std::fprintf(stderr, "compare_bench: %zu keys in %s\n", n, dir.path().c_str());
    run.BulkLoads();
    run.Batches();
    run.Singles();
    run.Group();
    run.Readers();
    run.OtherProcessReaders();
    run.Mixed();
    run.Gets(1);
    run.Gets(kReaders);
    run.Scan();
    run.CloseAll();
    run.BigValues();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compare_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
