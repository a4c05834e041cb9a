// Allocation and release on free-page lists of 10^3 to 10^6 pages, for both
// kinds, to show how each cost grows with the size of the list.
//
//   freelist_bench --benchmark_filter=Array    (or HashMap)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tembra/internal/common/page.h"
#include "tembra/internal/freelist/shared.h"

namespace {

using tembra::common::Page;
using tembra::common::Pgid;
using tembra::common::Pgids;
using tembra::common::Txid;
using tembra::freelist::Interface;
using tembra::freelist::newFreelist;

constexpr const char* kKinds[] = {"array", "hashmap"};

// Ids first, first + step, first + 2 * step, ... (n of them).
Pgids Ids(std::size_t n, Pgid first = 2, Pgid step = 1) {
  Pgids ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i * step;
  return ids;
}

// A page header for Free: page `id` with `overflow` further pages.
class Header {
 public:
  explicit Header(Pgid id, std::uint32_t overflow = 0) {
    Page p(bytes_);
    p.SetId(id);
    p.SetFlags(tembra::common::LeafPageFlag);
    p.SetOverflow(overflow);
  }
  Page page() { return Page(bytes_); }

 private:
  alignas(8) char bytes_[tembra::common::PageHeaderSize] = {};
};

// One writer cycle on a list of N contiguous free pages: allocate a run of one
// page, free it, release it (no readers). The front allocation of the array
// kind and the span split of the hash-map kind should not grow with N.
void BM_AllocateFreeRelease(benchmark::State& state, const char* kind, int run) {
  const std::size_t n = state.range(0);
  std::unique_ptr<Interface> list = newFreelist(kind);
  list->Init(Ids(n));
  Txid txid = 10;
  for (auto _ : state) {
    ++txid;
    list->ReleasePendingPages();
    const Pgid id = list->Allocate(txid, run);
    benchmark::DoNotOptimize(id);
    Header h(id, run - 1);
    list->Free(txid, h.page());
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
}

// An allocation that no run can satisfy on a list with no two adjacent free
// pages: the array kind scans every id, the hash-map kind looks at span sizes.
void BM_AllocateMiss(benchmark::State& state, const char* kind) {
  const std::size_t n = state.range(0);
  std::unique_ptr<Interface> list = newFreelist(kind);
  list->Init(Ids(n, 2, 2));
  for (auto _ : state) benchmark::DoNotOptimize(list->Allocate(5, 2));
  state.SetComplexityN(static_cast<std::int64_t>(n));
}

// First-fit deep in the list: only the last two ids form a run.
void BM_AllocateLastRun(benchmark::State& state, const char* kind) {
  const std::size_t n = state.range(0);
  std::unique_ptr<Interface> list = newFreelist(kind);
  Pgids ids = Ids(n, 2, 2);
  ids.push_back(ids.back() + 1);
  list->Init(ids);
  Txid txid = 10;
  for (auto _ : state) {
    ++txid;
    const Pgid id = list->Allocate(txid, 2);
    Header h(id, 1);
    list->Free(txid, h.page());
    list->ReleasePendingPages();
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
}

// Release of a batch of 256 scattered pages into a list of N free pages, then
// taking them back one by one.
void BM_ReleaseBatch(benchmark::State& state, const char* kind) {
  constexpr std::size_t kBatch = 256;
  const std::size_t n = state.range(0);
  std::unique_ptr<Interface> list = newFreelist(kind);
  // Free ids at even positions; the batch fills odd gaps spread over the list.
  list->Init(Ids(n, 2, 2));
  std::mt19937_64 rng(1);
  Pgids batch;
  while (batch.size() < kBatch) batch.push_back(3 + 2 * (rng() % n));
  std::sort(batch.begin(), batch.end());
  batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
  Txid txid = 10;
  for (auto _ : state) {
    ++txid;
    for (Pgid id : batch) {
      Header h(id);
      list->Free(txid, h.page());
    }
    list->ReleasePendingPages();
    state.PauseTiming();
    list->Init(Ids(n, 2, 2));
    state.ResumeTiming();
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}

// One transaction freeing N single pages (a large bucket deleted, say): every
// page joins the same pending group, so the cost should grow linearly with N.
void BM_FreeManyInOneTransaction(benchmark::State& state, const char* kind) {
  const std::size_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Interface> list = newFreelist(kind);
    state.ResumeTiming();
    for (std::size_t i = 0; i < n; ++i) {
      Header h(2 + i);
      list->Free(10, h.page());
    }
    benchmark::DoNotOptimize(list->PendingCount());
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Storing and loading the list: Write of N ids into a free-list page, then Read.
void BM_WriteRead(benchmark::State& state, const char* kind) {
  const std::size_t n = state.range(0);
  std::unique_ptr<Interface> list = newFreelist(kind);
  list->Init(Ids(n));
  std::vector<std::uint64_t> buf(list->EstimatedWritePageSize() / 8 + 1);
  Page page(reinterpret_cast<char*>(buf.data()));
  std::unique_ptr<Interface> back = newFreelist(kind);
  for (auto _ : state) {
    list->Write(page);
    back->Read(page);
    benchmark::DoNotOptimize(back->FreeCount());
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
}

void Register() {
  for (const char* kind : kKinds) {
    const std::string k = kind == std::string("array") ? "Array" : "HashMap";
    auto sizes = [](benchmark::internal::Benchmark* b) {
      b->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();
    };
    sizes(benchmark::RegisterBenchmark((k + "/AllocateFreeRelease1").c_str(),
                                       BM_AllocateFreeRelease, kind, 1));
    sizes(benchmark::RegisterBenchmark((k + "/AllocateFreeRelease4").c_str(),
                                       BM_AllocateFreeRelease, kind, 4));
    sizes(benchmark::RegisterBenchmark((k + "/AllocateMiss").c_str(), BM_AllocateMiss, kind));
    sizes(benchmark::RegisterBenchmark((k + "/AllocateLastRun").c_str(), BM_AllocateLastRun, kind));
    sizes(benchmark::RegisterBenchmark((k + "/ReleaseBatch256").c_str(), BM_ReleaseBatch, kind));
    sizes(benchmark::RegisterBenchmark((k + "/WriteRead").c_str(), BM_WriteRead, kind));
    sizes(benchmark::RegisterBenchmark((k + "/FreeManyInOneTransaction").c_str(),
                                       BM_FreeManyInOneTransaction, kind));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
