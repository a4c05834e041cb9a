// Transactions: setup, rollback and close, page lookup and allocation, the
// page walk, the byte arena, and the commit.
#include "tembra/tx.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/logger.h"
#include "tembra/stovar_linux.h"

namespace tembra {

using common::Meta;
using common::Page;
using common::Pgid;
using errors::Error;

namespace {

// No legitimate tree comes near this depth; a deeper walk follows a cycle.
constexpr std::size_t kMaxTreeDepth = 64;

// Arena blocks; larger byte strings get a block of their own.
constexpr std::size_t kArenaBlock = 64 * 1024;
constexpr std::size_t kArenaLarge = kArenaBlock / 4;

}  // namespace

// ---- TxStats --------------------------------------------------------------------

TxStats::TxStats(const TxStats& other) { add(other); }

TxStats& TxStats::operator=(const TxStats& other) {
  if (this == &other) return *this;
  for (auto* f : {&PageCount, &PageAlloc, &CursorCount, &NodeCount, &NodeDeref, &Rebalance,
                  &RebalanceTime, &Split, &Spill, &SpillTime, &Write, &WriteTime}) {
    f->store(0, std::memory_order_relaxed);
  }
  add(other);
  return *this;
}

void TxStats::add(const TxStats& other) {
  IncPageCount(other.GetPageCount());
  IncPageAlloc(other.GetPageAlloc());
  IncCursorCount(other.GetCursorCount());
  IncNodeCount(other.GetNodeCount());
  IncNodeDeref(other.GetNodeDeref());
  IncRebalance(other.GetRebalance());
  IncRebalanceTime(other.GetRebalanceTime());
  IncSplit(other.GetSplit());
  IncSpill(other.GetSpill());
  IncSpillTime(other.GetSpillTime());
  IncWrite(other.GetWrite());
  IncWriteTime(other.GetWriteTime());
}

TxStats TxStats::Sub(const TxStats& o) const {
  TxStats d(*this);
  d.IncPageCount(-o.GetPageCount());
  d.IncPageAlloc(-o.GetPageAlloc());
  d.IncCursorCount(-o.GetCursorCount());
  d.IncNodeCount(-o.GetNodeCount());
  d.IncNodeDeref(-o.GetNodeDeref());
  d.IncRebalance(-o.GetRebalance());
  d.IncRebalanceTime(-o.GetRebalanceTime());
  d.IncSplit(-o.GetSplit());
  d.IncSpill(-o.GetSpill());
  d.IncSpillTime(-o.GetSpillTime());
  d.IncWrite(-o.GetWrite());
  d.IncWriteTime(-o.GetWriteTime());
  return d;
}

Stats Stats::Sub(const Stats& o) const {
  Stats d(*this);
  d.TxStats = TxStats.Sub(o.TxStats);
  d.TxN = TxN - o.TxN;
  return d;
}

// ---- Lifecycle ---------------------------------------------------------------------

Tx::Tx() = default;

Tx::~Tx() {
  if (db != nullptr) {
    try {
      managed = false;
      nonPhysicalRollback();
    } catch (...) {
      // A destructor cannot report; the locks are released by close's RAII holds.
    }
  }
  // Buckets and nodes go before the arena whose bytes they view.
  root.reset();
  retiredRoot_.reset();
}

void Tx::init(DB* d, const Meta* snapshot) {
  // The meta copy comes first: DB::meta() raises a fatal error when neither
  // meta page is valid, and until `db` is set the transaction is not open, so
  // its destructor does not try to release what admission never handed over.
  auto copy = std::make_unique<Meta>();
  if (snapshot != nullptr) {
    *copy = *snapshot;
  } else {
    d->meta()->Copy(copy.get());
  }
  db = d;
  pages.reset();
  meta = std::move(copy);
  root = std::make_unique<tembra::Bucket>(this);
  root->InBucket = meta->RootBucket();
  if (writable) {
    pages.emplace();
    meta->IncTxid();
  }
}

Error Tx::Rollback() {
  common::Assert(!managed, "managed tx rollback not allowed");
  if (db == nullptr) return errors::ErrTxClosed;
  nonPhysicalRollback();
  return {};
}

void Tx::nonPhysicalRollback() {
  if (db == nullptr) return;
  // A commit that got as far as spilling took pages from the free list that
  // only a reload gives back (its check failed, or a fatal error stopped it).
  if (commitStarted) {
    rollback();
    return;
  }
  if (writable && db->freelist) db->freelist->Rollback(meta->Txid());
  close();
}

void Tx::rollback() {
  if (db == nullptr) return;
  if (writable && db->freelist) {
    db->freelist->Rollback(meta->Txid());
    // After a failed meta write the current meta on disk is unknown; the handle
    // refuses further transactions, so the list is not rebuilt from it.
    if (db->data != nullptr && !db->reopenRequired) {
      Meta* m = db->meta();
      if (m->Freelist() == common::PgidNoFreelist) {
        std::vector<Pgid> ids = db->freepages();
        db->freelist->NoSyncReload(ids);
      } else {
        db->readFreelist(m->Freelist(), m->Pgid(), true);
      }
    }
  }
  close();
}

void Tx::close() {
  if (db == nullptr) return;
  DB* d = db;
  if (writable) {
    std::int64_t freeN = 0, pendingN = 0, inuse = 0;
    if (d->freelist) {
      freeN = static_cast<std::int64_t>(d->freelist->FreeCount());
      pendingN = static_cast<std::int64_t>(d->freelist->PendingCount());
      inuse = static_cast<std::int64_t>(d->freelist->EstimatedWritePageSize());
    }
    d->rwtx = nullptr;
    if (rwHold.owns_lock()) rwHold.unlock();
    if (d->stats) {
      std::lock_guard<std::shared_mutex> g(d->statlock);
      d->stats->FreePageN = freeN;
      d->stats->PendingPageN = pendingN;
      d->stats->FreeAlloc = (freeN + pendingN) * d->pageSize;
      d->stats->FreelistInuse = inuse;
      d->stats->TxStats.add(stats);
    }
  } else {
    d->removeTx(this);
  }

  db = nullptr;
  meta.reset();
  retiredRoot_ = std::move(root);
  root = std::make_unique<tembra::Bucket>(this);
  root->buckets.reset();
  root->nodes.reset();
  root->FillPercent = 0;
  pages.reset();
}

std::expected<tembra::Bucket*, Error> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root->CreateBucketIfNotExists(name);
}

tembra::Bucket* Tx::Bucket(std::string_view name) { return root->GetBucket(name); }

std::expected<tembra::Bucket*, Error> Tx::CreateBucket(std::string_view name) {
  return root->CreateBucket(name);
}

Error Tx::DeleteBucket(std::string_view name) { return root->DeleteBucket(name); }

Error Tx::ForEach(const std::function<Error(std::string_view name, tembra::Bucket* b)>& fn) {
  return root->ForEachBucket([&](std::string_view name) { return fn(name, root->GetBucket(name)); });
}

std::int64_t Tx::ID() const {
  if (!meta) return -1;
  return static_cast<std::int64_t>(meta->Txid());
}

std::int64_t Tx::Size() const {
  if (db == nullptr || !meta) return 0;
  return static_cast<std::int64_t>(meta->Pgid()) * db->pageSize;
}

bool Tx::FreelistStored() const { return meta && meta->IsFreelistPersisted(); }

// ---- Pages -----------------------------------------------------------------------------

Page Tx::page(Pgid id) {
  if (pages) {
    if (auto it = pages->find(id); it != pages->end()) {
      Page p(it->second.get());
      p.FastCheck(id);
      return p;
    }
  }
  return db->pageWithin(id, meta->Pgid());
}

std::expected<Page, Error> Tx::allocate(int count) {
  common::Assert(pages.has_value(), "allocate in a read-only transaction");
  auto buf = db->allocate(meta->Txid(), count);
  if (!buf) {
    db->Logger()->Errorf("allocating failed, txid: {}, count: {}, error: {}", meta->Txid(), count,
                         buf.error());
    return std::unexpected(buf.error());
  }
  Page p(buf->get());
  auto [it, inserted] = pages->try_emplace(p.Id(), std::move(*buf));
  common::Assert(inserted, "page {} allocated twice in transaction {}", p.Id(), meta->Txid());
  stats.IncPageCount(count);
  stats.IncPageAlloc(static_cast<std::int64_t>(count) * db->pageSize);
  return p;
}

void Tx::forEachPage(Pgid id, const PageVisitor& fn) {
  std::vector<Pgid> stack;
  stack.reserve(10);
  stack.push_back(id);
  forEachPageInternal(stack, fn);
}

void Tx::forEachPageInternal(std::vector<Pgid>& stack, const PageVisitor& fn) {
  Page p = page(stack.back());
  fn(p, static_cast<int>(stack.size()) - 1, stack);
  if (p.Flags() != common::BranchPageFlag) return;
  if (stack.size() >= kMaxTreeDepth) {
    common::Panicf("page {}: tree deeper than {} levels (stack: {})", p.Id(), kMaxTreeDepth,
                   common::VList(stack));
  }
  for (auto e : p.BranchPageElements()) {
    stack.push_back(e.Pgid());
    forEachPageInternal(stack, fn);
    stack.pop_back();
  }
}

char* Tx::arenaTake(std::size_t n) {
  if (n > kArenaLarge) {
    arena_.push_back(std::make_unique_for_overwrite<char[]>(n));
    return arena_.back().get();
  }
  if (n > arenaLeft_) {
    arena_.push_back(std::make_unique_for_overwrite<char[]>(kArenaBlock));
    arenaNext_ = arena_.back().get();
    arenaLeft_ = kArenaBlock;
  }
  char* dst = arenaNext_;
  arenaNext_ += n;
  arenaLeft_ -= n;
  return dst;
}

std::string_view Tx::ownBytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* dst = arenaTake(bytes.size());
  std::memcpy(dst, bytes.data(), bytes.size());
  return {dst, bytes.size()};
}

std::pair<std::string_view, std::string_view> Tx::ownBytes(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return {ownBytes(a), ownBytes(b)};
  char* dst = arenaTake(a.size() + b.size());
  std::memcpy(dst, a.data(), a.size());
  std::memcpy(dst + a.size(), b.data(), b.size());
  return {{dst, a.size()}, {dst + a.size(), b.size()}};
}

// ---- Commit -----------------------------------------------------------------------------

Error Tx::Commit() {
  const std::int64_t id = ID();
  tembra::Logger* lg = db != nullptr ? db->Logger() : getDiscardLogger();
  const bool logging = lg != getDiscardLogger();
  if (logging) lg->Debugf("Committing transaction {}", id);
  Error err = commit();
  if (logging) {
    if (err) {
      lg->Errorf("Committing transaction failed: {}", err);
    } else {
      lg->Debugf("Committing transaction {} successfully", id);
    }
  }
  return err;
}

Error Tx::commit() {
  using Clock = std::chrono::steady_clock;
  common::Assert(!managed, "managed tx commit not allowed");
  if (db == nullptr) return errors::ErrTxClosed;
  if (!writable) return errors::ErrTxNotWritable;
  tembra::Logger* lg = db->Logger();
  const std::int64_t ps = db->pageSize;

  auto start = Clock::now();
  root->rebalance();
  if (stats.GetRebalance() > 0) stats.IncRebalanceTime(Clock::now() - start);

  const Pgid oldHwm = meta->Pgid();

  start = Clock::now();
  commitStarted = true;
  if (Error err = root->spill()) {
    if (spillWriteFailed_) {
      lg->Errorf("writing data failed: {}", err);
    } else {
      lg->Errorf("spilling data onto dirty pages failed: {}", err);
    }
    rollback();
    return err;
  }
  stats.IncSpillTime(Clock::now() - start);

  common::InBucket rootHeader = meta->RootBucket();
  rootHeader.SetRootPage(root->InBucket.RootPage());
  meta->SetRootBucket(rootHeader);

  // The old free-list pages become pending before the new list is stored.
  if (meta->Freelist() != common::PgidNoFreelist) {
    db->freelist->Free(meta->Txid(), db->pageWithin(meta->Freelist(), meta->Pgid()));
  }

  if (db->NoFreelistSync) {
    meta->SetFreelist(common::PgidNoFreelist);
  } else if (Error err = commitFreelist()) {
    lg->Errorf("committing freelist failed: {}", err);
    return err;
  }

  if (meta->Pgid() > oldHwm) {
    const std::int64_t want = static_cast<std::int64_t>(meta->Pgid() + 1) * ps;
    if (Error err = db->grow(want)) {
      lg->Errorf("growing db size failed, pgid: {}, pagesize: {}, error: {}", meta->Pgid(), ps,
                 err);
      rollback();
      return err;
    }
  }

  const auto writeStart = Clock::now();
  if (Error err = write()) {
    lg->Errorf("writing data failed: {}", err);
    rollback();
    return err;
  }

  if (db->StrictMode) {
    std::vector<std::string> findings = strictModeFindings();
    if (!findings.empty()) {
      std::string text = "check fail: ";
      for (std::size_t i = 0; i < findings.size(); ++i) {
        if (i > 0) text += "\n";
        text += findings[i];
      }
      common::Panic(std::move(text));
    }
  }

  if (Error err = writeMeta()) {
    lg->Errorf("writeMeta failed: {}", err);
    rollback();
    return err;
  }
  stats.IncWriteTime(Clock::now() - writeStart);

  close();
  for (const auto& handler : commitHandlers) handler();
  return {};
}

Error Tx::commitFreelist() {
  const std::size_t est = db->freelist->EstimatedWritePageSize();
  const int count = static_cast<int>(est / static_cast<std::size_t>(db->pageSize)) + 1;
  auto p = allocate(count);
  if (!p) {
    rollback();
    return p.error();
  }
  db->freelist->Write(*p);
  meta->SetFreelist(p->Id());
  return {};
}

Error Tx::write() {
  std::vector<PageBuffer> bufs;
  bufs.reserve(pages->size());
  for (auto& [id, buf] : *pages) bufs.push_back(std::move(buf));
  pages.emplace();
  finalPages_.clear();
  finalBytes_ = 0;
  if (Error err = writeBuffers(bufs)) return err;
  cutPage_ = 0;
  cutDone_ = 0;

  if (!db->NoSync) {
    if (Error err = fdatasync(*db)) {
      db->Logger()->Errorf("[GOOS: {}, GOARCH: {}] fdatasync failed: {}", PlatformOS, PlatformArch,
                           err);
      return err;
    }
  }
  recycle(bufs);
  return {};
}

Error Tx::pageFinal(Pgid id) {
  auto it = pages->find(id);
  common::Assert(it != pages->end(), "finished page {} is not a dirty page", id);
  const std::size_t ps = static_cast<std::size_t>(db->pageSize);
  auto extentOf = [ps](const PageBuffer& buf) {
    return (static_cast<std::size_t>(Page(buf.get()).Overflow()) + 1) * ps;
  };
  auto extent = [&](Pgid p) { return extentOf(pages->at(p)); };
  if (finalPages_.empty()) {
    finalLow_ = finalHigh_ = id;
    finalCut_ = 0;
    finalBelow_ = 0;
  }
  finalLow_ = std::min(finalLow_, id);
  finalHigh_ = std::max(finalHigh_, id);
  finalPages_.push_back(id);
  finalBytes_ += extentOf(it->second);

  // The write ends at the last multiple of spillWriteAlign below the end of
  // the highest finished page, when that leaves bytes to write: the pages
  // above it wait, and the one across it (`stop`) is written up to it. An
  // early write waits until spillWritebackBytes lie below that multiple (of
  // all finished pages when there is no alignment), so that it writes runs
  // of pages whatever the order in which they finish; a full one writes
  // everything when there is no such multiple.
  auto unwritten = [&](Pgid p) { return p * ps + (p == cutPage_ ? cutDone_ : 0); };
  // The bytes of finished page `p` not yet written that lie below `c`.
  auto below = [&](Pgid p, std::size_t c) -> std::size_t {
    const std::size_t from = unwritten(p);
    const std::size_t to = std::min(p * ps + extent(p), c);
    return to > from ? to - from : 0;
  };
  const std::size_t align = db->spillWriteAlign;
  const std::size_t cut = align == 0 ? 0 : (finalHigh_ * ps + extent(finalHigh_)) / align * align;
  if (cut != finalCut_) {
    // The cut moves only up while pages wait, once per multiple at most.
    finalCut_ = cut;
    finalBelow_ = 0;
    for (Pgid p : finalPages_) finalBelow_ += below(p, cut);
  } else {
    finalBelow_ += below(id, cut);
  }
  const bool full = finalBytes_ >= db->spillWriteBytes;
  const std::size_t ready = align == 0 ? finalBytes_ : finalBelow_;
  const bool early =
      !db->NoSync && db->spillWritebackBytes != 0 && ready >= db->spillWritebackBytes;
  if (!full && !early) return {};
  const bool aligned = align != 0 && cut > unwritten(finalLow_);
  if (!full && align != 0 && !aligned) return {};
  std::sort(finalPages_.begin(), finalPages_.end());
  std::size_t keep = finalPages_.size();
  Pgid stop = 0;
  std::size_t stopAt = 0;
  if (aligned) {
    while (unwritten(finalPages_[keep - 1]) >= cut) --keep;  // the lowest stays below
    if (const Pgid p = finalPages_[keep - 1]; p * ps + extent(p) > cut) {
      stop = p;
      stopAt = cut - p * ps;
    }
  }

  const std::int64_t begin = static_cast<std::int64_t>(unwritten(finalPages_.front()));
  const std::int64_t end = static_cast<std::int64_t>(
      stop != 0 ? stop * ps + stopAt : finalPages_[keep - 1] * ps + extent(finalPages_[keep - 1]));
  std::vector<PageBuffer> bufs;
  bufs.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    auto node = pages->extract(finalPages_[i]);
    bufs.push_back(std::move(node.mapped()));
  }
  Error err = writeBuffers(bufs, stop, stopAt);
  finalPages_.erase(finalPages_.begin(), finalPages_.begin() + static_cast<std::ptrdiff_t>(keep));
  if (stop != 0) {
    // The page across the cut stays dirty: Tx::page reads it from its buffer.
    auto at = std::find_if(bufs.begin(), bufs.end(),
                           [stop](const PageBuffer& b) { return Page(b.get()).Id() == stop; });
    pages->emplace(stop, std::move(*at));
    bufs.erase(at);
    finalPages_.insert(finalPages_.begin(), stop);
  }
  if (err) {
    spillWriteFailed_ = true;
    return err;
  }
  if (stop != 0) {
    cutPage_ = stop;
    cutDone_ = stopAt;
  } else if (!std::binary_search(finalPages_.begin(), finalPages_.end(), cutPage_)) {
    cutPage_ = 0;  // written to its end
    cutDone_ = 0;
  }
  finalBytes_ = 0;
  finalBelow_ = 0;
  for (Pgid p : finalPages_) {
    finalBytes_ += extent(p) - (p == cutPage_ ? cutDone_ : 0);
    finalBelow_ += below(p, finalCut_);
  }
  if (!finalPages_.empty()) {
    finalLow_ = finalPages_.front();
    finalHigh_ = finalPages_.back();
  }
  recycle(bufs);
  // A hint: the data flush writes and checks these bytes whatever happens here.
  // One request from the first byte written to the last, whatever lies
  // between: pages this commit has not written are clean there (earlier
  // commits were flushed), and a request per run would cost as many calls as
  // the writes of scattered pages.
  if (!db->NoSync && db->spillWritebackBytes != 0) (void)startWriteback(*db, begin, end - begin);
  return {};
}

Error Tx::writeBuffers(std::vector<PageBuffer>& bufs, Pgid stopPage, std::size_t stopAt) {
  std::sort(bufs.begin(), bufs.end(), [](const PageBuffer& a, const PageBuffer& b) {
    return Page(a.get()).Id() < Page(b.get()).Id();
  });
  // Buffers whose pages follow each other in the file go out in one call of
  // at most maxChunk bytes; a longer buffer goes out alone, in chunks of
  // maxChunk bytes. Either way the bytes, their order and the first failing
  // call are those of one write per buffer or chunk.
  const std::size_t ps = static_cast<std::size_t>(db->pageSize);
  const std::size_t maxChunk = db->maxWriteChunk;
  // The bytes [from, to) of a buffer that this call writes.
  auto from = [this](const PageBuffer& buf) {
    return Page(buf.get()).Id() == cutPage_ ? cutDone_ : 0;
  };
  auto to = [ps, stopPage, stopAt](const PageBuffer& buf) {
    const Page p(buf.get());
    return p.Id() == stopPage ? stopAt : (static_cast<std::size_t>(p.Overflow()) + 1) * ps;
  };
  auto offsetOf = [&](const PageBuffer& buf) {
    return static_cast<std::int64_t>(Page(buf.get()).Id() * ps + from(buf));
  };
  auto writeRun = [&](std::span<const std::string_view> parts, std::int64_t offset) -> Error {
    if (auto r = db->ops.writevAt(parts, offset); !r) {
      db->Logger()->Errorf("writeAt failed, offset: {}: {}", offset, r.error());
      return r.error();
    }
    stats.IncWrite(1);
    return {};
  };
  std::vector<std::string_view> run;
  run.reserve(bufs.size());
  for (std::size_t i = 0; i < bufs.size();) {
    std::size_t rem = to(bufs[i]) - from(bufs[i]);
    std::int64_t offset = offsetOf(bufs[i]);
    const char* pos = bufs[i].get() + from(bufs[i]);
    ++i;
    if (rem > maxChunk) {
      while (rem > 0) {
        const std::string_view chunk(pos, std::min(rem, maxChunk));
        if (Error err = writeRun({&chunk, 1}, offset)) return err;
        rem -= chunk.size();
        offset += static_cast<std::int64_t>(chunk.size());
        pos += chunk.size();
      }
      continue;
    }
    run.assign(1, std::string_view(pos, rem));
    std::size_t total = rem;
    for (; i < bufs.size(); ++i) {
      const std::size_t n = to(bufs[i]) - from(bufs[i]);
      if (offsetOf(bufs[i]) != offset + static_cast<std::int64_t>(total) || n > maxChunk - total) {
        break;
      }
      run.emplace_back(bufs[i].get() + from(bufs[i]), n);
      total += n;
    }
    if (Error err = writeRun(run, offset)) return err;
  }
  return {};
}

namespace {

// The bytes of a one-page buffer that may be non-zero: a buffer starts zeroed
// and the page writers (nodes, the free list) fill a header, element headers
// and data, nothing beyond the last byte of the data. WriteInodeToPage lays
// the elements' data out in element order, so the last element ends it. The
// whole page for any other kind of page.
std::size_t writtenBytes(Page p, std::size_t ps) {
  std::size_t end = ps;
  const std::uint16_t n = p.Count();
  if (p.Flags() == common::LeafPageFlag) {
    end = common::PageHeaderSize;
    if (n > 0) {
      const auto e = p.LeafPageElement(n - 1);
      end += (n - 1) * common::LeafPageElementSize + std::size_t{e.Pos()} + e.Ksize() + e.Vsize();
    }
  } else if (p.Flags() == common::BranchPageFlag) {
    end = common::PageHeaderSize;
    if (n > 0) {
      const auto e = p.BranchPageElement(n - 1);
      end += (n - 1) * common::BranchPageElementSize + std::size_t{e.Pos()} + e.Ksize();
    }
  } else if (p.Flags() == common::FreelistPageFlag) {
    const auto [slot, count] = p.FreelistPageCount();
    end = common::PageHeaderSize + (slot + count) * sizeof(Pgid);
  }
  return std::min(end, ps);
}

}  // namespace

void Tx::recycle(std::vector<PageBuffer>& bufs) {
  // A pooled buffer goes back zero-filled: page writers start from a clean
  // header, and no byte of an earlier page (a deleted value, say) is carried
  // into the slack of a later page on disk. Only the bytes the page's writer
  // filled need clearing.
  const std::size_t ps = static_cast<std::size_t>(db->pageSize);
  for (PageBuffer& buf : bufs) {
    const Page p(buf.get());
    if (p.Overflow() != 0) continue;
    std::memset(buf.get(), 0, writtenBytes(p, ps));
    db->putPoolPage(std::move(buf));
  }
}

namespace {

// The error every admission returns after a failed meta page write.
Error reopenError(const Error& cause) {
  return Error::WithCause(
      fmt::format("{}: writing the meta page failed ({}); the file's state is unknown",
                  ErrReopenRequired, cause),
      ErrReopenRequired);
}

}  // namespace

Error Tx::writeMeta() {
  const std::size_t ps = static_cast<std::size_t>(db->pageSize);
  std::vector<char> buf(ps, 0);
  Page p(buf.data());
  meta->Write(p);

  std::expected<std::size_t, Error> r;
  {
    std::lock_guard<Mutex> g(db->metalock);
    r = db->ops.writeAt(std::string_view(buf.data(), buf.size()),
                        static_cast<std::int64_t>(p.Id() * ps));
    if (!r) db->reopenRequired = reopenError(r.error());
  }
  if (!r) {
    db->Logger()->Errorf("writeAt failed, pgid: {}, pageSize: {}, error: {}", p.Id(), ps,
                         r.error());
    db->Logger()->Errorf("{}", db->reopenRequired);
    return r.error();
  }
  if (!db->NoSync) {
    if (Error err = fdatasync(*db)) {
      {
        std::lock_guard<Mutex> g(db->metalock);
        db->reopenRequired = reopenError(err);
      }
      db->Logger()->Errorf("[GOOS: {}, GOARCH: {}] fdatasync failed: {}", PlatformOS, PlatformArch,
                           err);
      db->Logger()->Errorf("{}", db->reopenRequired);
      return err;
    }
  }
  stats.IncWrite(1);
  return {};
}

}  // namespace tembra
