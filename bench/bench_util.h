// What the benchmark programs share: the data set's keys and small values,
// timing, the temporary directory, and the handles of the engine and LMDB
// that each program's stores are built on. Errors are thrown as
// std::runtime_error.
#pragma once

#include <lmdb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tembra/db.h"
#include "tembra/tx.h"

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kValueSize = 100;
constexpr const char* kBucket = "bench";

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Since(Clock::time_point t0) { return Seconds(Clock::now() - t0); }

[[noreturn]] inline void Fail(const std::string& what) { throw std::runtime_error(what); }

inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// 0..count-1, shuffled with `seed` (seed 0: ascending).
inline std::vector<std::size_t> Shuffled(std::size_t count, std::uint64_t seed) {
  std::vector<std::size_t> v(count);
  std::iota(v.begin(), v.end(), std::size_t{0});
  if (seed != 0) {
    std::mt19937_64 rng(seed);
    std::shuffle(v.begin(), v.end(), rng);
  }
  return v;
}

// Keys 0..n-1 and their small values. Key i: bytes 0-7 are i big-endian (so
// ascending i is ascending key order), bytes 8-15 a mix of i. Value i: a fixed
// pattern of kValueSize bytes whose first 8 are i.
class Pairs {
 public:
  explicit Pairs(std::size_t n) : n_(n), keys_(n * kKeySize) {
    for (std::size_t i = 0; i < n; ++i) {
      char* k = &keys_[i * kKeySize];
      std::uint64_t hi = i, lo = Mix(i);
      for (int b = 7; b >= 0; --b, hi >>= 8) k[b] = static_cast<char>(hi & 0xff);
      std::memcpy(k + 8, &lo, 8);
    }
  }

  std::size_t size() const { return n_; }
  std::string_view Key(std::size_t i) const { return {&keys_[i * kKeySize], kKeySize}; }
  // Fills `buf` (kValueSize bytes) with value i and returns a view of it.
  static std::string_view Value(std::size_t i, char* buf) {
    std::memcpy(buf, kPattern.data(), kValueSize);
    const std::uint64_t v = i;
    std::memcpy(buf, &v, 8);
    return {buf, kValueSize};
  }
  // True when `v` is value i.
  static bool IsValue(std::size_t i, std::string_view v) {
    std::uint64_t got = 0;
    if (v.size() != kValueSize) return false;
    std::memcpy(&got, v.data(), 8);
    return got == i;
  }

 private:
  static constexpr std::array<char, kValueSize> kPattern = [] {
    std::array<char, kValueSize> p{};
    for (std::size_t j = 0; j < kValueSize; ++j) p[j] = static_cast<char>('a' + j % 26);
    return p;
  }();

  std::size_t n_;
  std::vector<char> keys_;
};

// $TMPDIR, else /tmp.
inline std::string TmpBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// A fresh directory `name`.XXXXXX under `base`, removed with all it holds when
// this goes.
class TempDir {
 public:
  TempDir(const std::string& base, std::string_view name) {
    std::string tmpl = base + "/" + std::string(name) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp failed: " + tmpl);
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The value of the first `--name=value` among the arguments.
inline std::optional<std::string_view> FlagValue(int argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return std::nullopt;
}

// ---- The engine -------------------------------------------------------------

[[noreturn]] inline void EngineFail(const char* what, const tembra::errors::Error& err) {
  Fail(std::string("engine ") + what + ": " + err.Message());
}

// An engine database handle: opened, closed, and transactions begun with
// errors thrown.
class EngineDb {
 public:
  void Open(const std::string& path, const tembra::Options* options = nullptr) {
    auto db = tembra::DB::Open(path, 0600, options);
    if (!db) EngineFail("open", db.error());
    db_ = std::move(*db);
  }
  // Closes the database when open.
  void Close() {
    if (!db_) return;
    tembra::errors::Error err = db_->Close();
    db_.reset();
    if (err) EngineFail("close", err);
  }
  std::unique_ptr<tembra::Tx> Begin(bool writable) {
    auto tx = db_->Begin(writable);
    if (!tx) EngineFail("begin", tx.error());
    return std::move(*tx);
  }
  tembra::DB& operator*() { return *db_; }
  tembra::DB* operator->() { return db_.get(); }

 private:
  std::unique_ptr<tembra::DB> db_;
};

// ---- LMDB -------------------------------------------------------------------

inline void LmdbCheck(int rc, const char* what) {
  if (rc != 0) Fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

inline MDB_val LmdbVal(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }
inline std::string_view LmdbView(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

// An LMDB environment of one file with the one database kBucket. A failed
// put aborts its transaction before it throws.
class LmdbDb {
 public:
  LmdbDb() = default;
  LmdbDb(const LmdbDb&) = delete;
  LmdbDb& operator=(const LmdbDb&) = delete;
  ~LmdbDb() { Close(); }

  // Opens (creating) the file at `path`: `maxReaders` reader slots (0: LMDB's
  // default), `mapSize` bytes of address space (the file grows as pages are
  // written).
  void Open(const std::string& path, unsigned maxReaders, std::size_t mapSize) {
    LmdbCheck(mdb_env_create(&env_), "env_create");
    LmdbCheck(mdb_env_set_maxdbs(env_, 2), "set_maxdbs");
    if (maxReaders != 0) LmdbCheck(mdb_env_set_maxreaders(env_, maxReaders), "set_maxreaders");
    LmdbCheck(mdb_env_set_mapsize(env_, mapSize), "set_mapsize");
    LmdbCheck(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0600), "env_open");
    MDB_txn* txn = Begin(0);
    int rc = mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi_);
    if (rc != 0) mdb_txn_abort(txn);
    LmdbCheck(rc, "dbi_open");
    LmdbCheck(mdb_txn_commit(txn), "commit");
  }
  // Closes the environment when open.
  void Close() {
    if (env_ == nullptr) return;
    mdb_env_close(env_);
    env_ = nullptr;
  }
  MDB_txn* Begin(unsigned flags) {
    MDB_txn* txn = nullptr;
    LmdbCheck(mdb_txn_begin(env_, nullptr, flags, &txn), "txn_begin");
    return txn;
  }
  void Put(MDB_txn* txn, std::string_view k, std::string_view v) {
    MDB_val key = LmdbVal(k), val = LmdbVal(v);
    int rc = mdb_put(txn, dbi_, &key, &val, 0);
    if (rc != 0) mdb_txn_abort(txn);
    LmdbCheck(rc, "put");
  }
  // The value of `k`, if any.
  std::optional<std::string_view> Get(MDB_txn* txn, std::string_view k) {
    MDB_val key = LmdbVal(k), val{};
    if (mdb_get(txn, dbi_, &key, &val) != 0) return std::nullopt;
    return LmdbView(val);
  }
  // Walks every pair in one read-only transaction; returns the count and adds
  // the bytes of the keys and values to *bytes.
  std::size_t Scan(std::size_t* bytes) {
    MDB_txn* txn = Begin(MDB_RDONLY);
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi_, &cur);
    if (rc != 0) mdb_txn_abort(txn);
    LmdbCheck(rc, "cursor_open");
    std::size_t n = 0;
    MDB_val key{}, val{};
    for (rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      ++n;
      *bytes += key.mv_size + val.mv_size;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    if (rc != MDB_NOTFOUND) LmdbCheck(rc, "cursor_get");
    return n;
  }
  MDB_dbi dbi() const { return dbi_; }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace bench
