// Access to the engine-internal members of the public classes for the
// engine's helper functions (those of its units' anonymous namespaces, which
// cannot be named as friends) and for tests of the tree, commit and walk
// units. Those members are private; each view here is their friend and
// forwards to the member of the same name (a field becomes a function
// returning a reference to it). Not installed: users see only the public
// members.
#pragma once

#include <utility>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/tx.h"

// A forwarding member `name(args...)` for the member function `name` of the
// viewed object, and `name()` giving a reference to its field `name`.
#define TEMBRA_INTERNAL_CALL(name)         \
  template <class... A>                    \
  decltype(auto) name(A&&... a) const {    \
    return o_.name(std::forward<A>(a)...); \
  }
#define TEMBRA_INTERNAL_FIELD(name) \
  auto& name() const { return o_.name; }

namespace tembra {

// T is Cursor or const Cursor.
template <class T>
class CursorInternals {
 public:
  using KV = Cursor::KV;
  explicit CursorInternals(T& c) : o_(c) {}

  TEMBRA_INTERNAL_CALL(seek)
  TEMBRA_INTERNAL_CALL(first)
  TEMBRA_INTERNAL_CALL(last)
  TEMBRA_INTERNAL_CALL(next)
  TEMBRA_INTERNAL_CALL(prev)
  TEMBRA_INTERNAL_CALL(keyValue)
  TEMBRA_INTERNAL_CALL(node)
  TEMBRA_INTERNAL_FIELD(stack)
  TEMBRA_INTERNAL_FIELD(bucket)

 private:
  T& o_;
};

// T is Bucket or const Bucket.
template <class T>
class BucketInternals {
 public:
  explicit BucketInternals(T& b) : o_(b) {}

  TEMBRA_INTERNAL_CALL(openBucket)
  TEMBRA_INTERNAL_CALL(pageNode)
  TEMBRA_INTERNAL_CALL(pageExtent)
  TEMBRA_INTERNAL_CALL(node)
  TEMBRA_INTERNAL_CALL(newNode)
  TEMBRA_INTERNAL_CALL(newUnwrittenPgid)
  TEMBRA_INTERNAL_CALL(forEachPageNode)
  TEMBRA_INTERNAL_CALL(spill)
  TEMBRA_INTERNAL_CALL(rebalance)
  TEMBRA_INTERNAL_CALL(free)
  TEMBRA_INTERNAL_CALL(dereference)
  TEMBRA_INTERNAL_CALL(freeAll)
  TEMBRA_INTERNAL_CALL(isDeleted)
  TEMBRA_INTERNAL_CALL(inlineable)
  TEMBRA_INTERNAL_CALL(write)
  TEMBRA_INTERNAL_FIELD(InBucket)
  TEMBRA_INTERNAL_FIELD(tx)
  TEMBRA_INTERNAL_FIELD(buckets)
  TEMBRA_INTERNAL_FIELD(page)
  TEMBRA_INTERNAL_FIELD(rootNode)
  TEMBRA_INTERNAL_FIELD(nodes)
  TEMBRA_INTERNAL_FIELD(maxElementSpan)
  TEMBRA_INTERNAL_FIELD(changes)
  TEMBRA_INTERNAL_FIELD(depth)

 private:
  T& o_;
};

// T is Tx or const Tx.
template <class T>
class TxInternals {
 public:
  explicit TxInternals(T& t) : o_(t) {}

  TEMBRA_INTERNAL_CALL(init)
  TEMBRA_INTERNAL_CALL(nonPhysicalRollback)
  TEMBRA_INTERNAL_CALL(rollback)
  TEMBRA_INTERNAL_CALL(close)
  TEMBRA_INTERNAL_CALL(page)
  TEMBRA_INTERNAL_CALL(allocate)
  TEMBRA_INTERNAL_CALL(forEachPage)
  TEMBRA_INTERNAL_CALL(ownBytes)
  TEMBRA_INTERNAL_CALL(strictModeFindings)
  TEMBRA_INTERNAL_CALL(commit)
  TEMBRA_INTERNAL_CALL(commitFreelist)
  TEMBRA_INTERNAL_CALL(write)
  TEMBRA_INTERNAL_CALL(writeMeta)
  TEMBRA_INTERNAL_CALL(pageFinal)
  TEMBRA_INTERNAL_FIELD(writable)
  TEMBRA_INTERNAL_FIELD(managed)
  TEMBRA_INTERNAL_FIELD(commitStarted)
  TEMBRA_INTERNAL_FIELD(db)
  TEMBRA_INTERNAL_FIELD(meta)
  TEMBRA_INTERNAL_FIELD(root)
  TEMBRA_INTERNAL_FIELD(pages)
  TEMBRA_INTERNAL_FIELD(stats)
  TEMBRA_INTERNAL_FIELD(commitHandlers)
  TEMBRA_INTERNAL_FIELD(readerSlot)
  TEMBRA_INTERNAL_FIELD(beganOn)
  TEMBRA_INTERNAL_FIELD(rwHold)
  TEMBRA_INTERNAL_FIELD(mmapHold)

 private:
  T& o_;
};

// T is DB or const DB.
template <class T>
class DBInternals {
 public:
  explicit DBInternals(T& d) : o_(d) {}

  TEMBRA_INTERNAL_CALL(open)
  TEMBRA_INTERNAL_CALL(close)
  TEMBRA_INTERNAL_CALL(mmap)
  TEMBRA_INTERNAL_CALL(mmapSize)
  TEMBRA_INTERNAL_CALL(fileSize)
  TEMBRA_INTERNAL_CALL(munmap)
  TEMBRA_INTERNAL_CALL(invalidate)
  TEMBRA_INTERNAL_CALL(meta)
  TEMBRA_INTERNAL_CALL(hasSyncedFreelist)
  TEMBRA_INTERNAL_CALL(loadFreelist)
  TEMBRA_INTERNAL_CALL(freepages)
  TEMBRA_INTERNAL_CALL(init)
  TEMBRA_INTERNAL_CALL(getPageSize)
  TEMBRA_INTERNAL_CALL(getPageSizeFromFirstMeta)
  TEMBRA_INTERNAL_CALL(getPageSizeFromSecondMeta)
  TEMBRA_INTERNAL_CALL(allocate)
  TEMBRA_INTERNAL_CALL(grow)
  TEMBRA_INTERNAL_CALL(growSize)
  TEMBRA_INTERNAL_CALL(mlock)
  TEMBRA_INTERNAL_CALL(munlock)
  TEMBRA_INTERNAL_CALL(mrelock)
  TEMBRA_INTERNAL_CALL(page)
  TEMBRA_INTERNAL_CALL(pageWithin)
  TEMBRA_INTERNAL_CALL(readFreelist)
  TEMBRA_INTERNAL_CALL(pageInBuffer)
  TEMBRA_INTERNAL_CALL(beginTx)
  TEMBRA_INTERNAL_CALL(beginRWTx)
  TEMBRA_INTERNAL_CALL(removeTx)
  TEMBRA_INTERNAL_CALL(getPoolPage)
  TEMBRA_INTERNAL_CALL(putPoolPage)
  TEMBRA_INTERNAL_FIELD(reopenRequired)
  TEMBRA_INTERNAL_FIELD(logger)
  TEMBRA_INTERNAL_FIELD(path)
  TEMBRA_INTERNAL_FIELD(openFile)
  TEMBRA_INTERNAL_FIELD(file)
  TEMBRA_INTERNAL_FIELD(dataref)
  TEMBRA_INTERNAL_FIELD(data)
  TEMBRA_INTERNAL_FIELD(datasz)
  TEMBRA_INTERNAL_FIELD(reserved)
  TEMBRA_INTERNAL_FIELD(reservedsz)
  TEMBRA_INTERNAL_FIELD(reserveWant)
  TEMBRA_INTERNAL_FIELD(remapLogged)
  TEMBRA_INTERNAL_FIELD(reservedBefore)
  TEMBRA_INTERNAL_FIELD(readerTable)
  TEMBRA_INTERNAL_FIELD(beside)
  TEMBRA_INTERNAL_CALL(lockForReading)
  TEMBRA_INTERNAL_CALL(waitForOlderReaders)
  TEMBRA_INTERNAL_CALL(chooseSnapshot)
  TEMBRA_INTERNAL_CALL(mmapInPlace)
  TEMBRA_INTERNAL_CALL(reserveFor)
  TEMBRA_INTERNAL_CALL(mappedSize)
  TEMBRA_INTERNAL_FIELD(meta0)
  TEMBRA_INTERNAL_FIELD(meta1)
  TEMBRA_INTERNAL_FIELD(pageSize)
  TEMBRA_INTERNAL_FIELD(opened)
  TEMBRA_INTERNAL_FIELD(rwtx)
  TEMBRA_INTERNAL_FIELD(readerThreads)
  TEMBRA_INTERNAL_FIELD(stats)
  TEMBRA_INTERNAL_FIELD(freelist)
  TEMBRA_INTERNAL_FIELD(freelistLoad)
  TEMBRA_INTERNAL_FIELD(pagePoolMu)
  TEMBRA_INTERNAL_FIELD(pagePool)
  TEMBRA_INTERNAL_FIELD(rwlock)
  TEMBRA_INTERNAL_FIELD(metalock)
  TEMBRA_INTERNAL_FIELD(mmaplock)
  TEMBRA_INTERNAL_FIELD(statlock)
  TEMBRA_INTERNAL_FIELD(readOnly)
  TEMBRA_INTERNAL_CALL(runBatch)
  TEMBRA_INTERNAL_CALL(endBatchGathering)
  TEMBRA_INTERNAL_FIELD(ops)
  TEMBRA_INTERNAL_FIELD(batchMu)
  TEMBRA_INTERNAL_FIELD(batchOpen)
  TEMBRA_INTERNAL_FIELD(batchLast)
  TEMBRA_INTERNAL_FIELD(batchClosing)
  TEMBRA_INTERNAL_FIELD(readersAwaited)
  TEMBRA_INTERNAL_FIELD(closing)
  TEMBRA_INTERNAL_FIELD(maxWriteChunk)
  TEMBRA_INTERNAL_FIELD(spillWriteBytes)
  TEMBRA_INTERNAL_FIELD(spillWriteAlign)
  TEMBRA_INTERNAL_FIELD(spillWritebackBytes)

 private:
  T& o_;
};

// The view of `x`; of a temporary, for use within one expression.
inline CursorInternals<Cursor> internals(Cursor& c) { return CursorInternals<Cursor>(c); }
inline CursorInternals<Cursor> internals(Cursor&& c) { return CursorInternals<Cursor>(c); }
inline CursorInternals<const Cursor> internals(const Cursor& c) {
  return CursorInternals<const Cursor>(c);
}
inline DBInternals<DB> internals(DB& d) { return DBInternals<DB>(d); }
inline DBInternals<const DB> internals(const DB& d) { return DBInternals<const DB>(d); }
// TxStats's summing, for its tests.
class TxStatsInternals {
 public:
  explicit TxStatsInternals(TxStats& s) : o_(s) {}
  void add(const TxStats& other) const { o_.add(other); }

 private:
  TxStats& o_;
};

inline TxStatsInternals internals(TxStats& s) { return TxStatsInternals(s); }
inline TxInternals<Tx> internals(Tx& t) { return TxInternals<Tx>(t); }
inline TxInternals<const Tx> internals(const Tx& t) { return TxInternals<const Tx>(t); }
inline BucketInternals<Bucket> internals(Bucket& b) { return BucketInternals<Bucket>(b); }
inline BucketInternals<const Bucket> internals(const Bucket& b) {
  return BucketInternals<const Bucket>(b);
}

}  // namespace tembra

#undef TEMBRA_INTERNAL_CALL
#undef TEMBRA_INTERNAL_FIELD
