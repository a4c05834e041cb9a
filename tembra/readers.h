// The table of readers in other processes: the lock file beside a database
// ("FILE-lock"), through which a writer of this engine learns which snapshots
// the read-only handles of other processes still read.
//
// Layout (native byte order; the file is never part of the database and is
// never needed for recovery):
//
//   [0, 64)           header: magic "tembrlk1" (8), version 1 (4), slot count
//                     (4), slot size 64 (4), 4 spare, device (8) and inode (8)
//                     of the database file it belongs to
//   [4096, 4096 + 64 x kReaderSlots)
//                     the slots: each holds the transaction id a reader reads
//                     (0: none) and its complement
//
// The file is read and written with positioned reads and writes, never
// mapped: a lock file that someone truncates costs an error, never a signal.
// A slot's txid is trusted only when its complement matches, so that a read
// that meets a write half-done is recognised.
//
// Liveness is never read from the file: a slot counts only while an open file
// of some process holds an open-file-description lock (F_OFD_SETLK, F_WRLCK)
// on its first byte. The kernel drops such a lock when the file is closed or
// the process dies, so a killed reader's slot stops counting at once; its
// stale transaction id is ignored and overwritten by the next owner. The
// writer holds the same kind of lock on byte 0 (the marker) for as long as
// its handle is open, so a reader can tell a writer of this engine (which
// reads the table) from a writer of another implementation (which does not).
//
// Protocol (why a reader's snapshot is never released under it):
//  - A reader stores the txid of the meta it chose into its slot, then issues
//    a full fence, then reads the current meta again; when a commit came
//    between, it chooses again.
//  - The writer, at the start of each write transaction, issues a full fence
//    after the last meta write and then loads every slot. Either it sees the
//    reader's txid, or the reader's second look sees that meta write and the
//    reader chooses again. The writer releases pending pages only below the
//    oldest txid of its own readers and of the live slots.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tembra/errors/errors.h"
#include "tembra/internal/common/page.h"
#include "tembra/stovar_unix.h"

namespace tembra {

class Logger;

// Slots of the table: the most read transactions that other processes may
// hold open at once beside a writer. The writer loads all of them at the
// start of every write transaction (32 KiB), and asks the kernel about the
// lock of each one that holds a transaction id.
inline constexpr int kReaderSlots = 512;

// Returned by a read-only transaction's admission on a handle that reads
// beside a writer of another process when every slot is taken.
extern const errors::Error ErrReaderTableFull;

// Where the lock file of the database at `dbPath` lives.
std::string LockFilePath(const std::string& dbPath);

class ReaderTable {
 public:
  ~ReaderTable();
  ReaderTable(const ReaderTable&) = delete;
  ReaderTable& operator=(const ReaderTable&) = delete;

  // The writer's side. Opens (creating with `mode` when missing, without
  // following a symbolic link) the lock file of the database whose file is
  // `db`, takes the marker, and rebuilds the header and slots when the file
  // is not the table of this database (missing, short, another layout, or
  // another file's device and inode). Errors: the open call's, a lock file
  // that is not a regular file with one link ("not a regular file with a
  // single link"), the marker held elsewhere, I/O errors.
  static std::expected<std::unique_ptr<ReaderTable>, errors::Error> OpenForWriter(
      const OpenFileFunc& open, const std::string& path, const FileInfo& db, mode_t mode);

  // A reader's side: the table of a writer of this engine that holds the
  // database file `db` now. nullptr (no error) when there is none: no lock
  // file, one that is not this database's table, one that this process may
  // not write, or no marker held.
  static std::unique_ptr<ReaderTable> AttachBesideWriter(const OpenFileFunc& open,
                                                         const std::string& path,
                                                         const FileInfo& db);

  // Whether a writer of this engine holds the marker now (errors: true).
  bool WriterPresent();

  // Reader: a slot of its own, to publish one transaction's txid in.
  // ErrReaderTableFull when every slot is held. REQUIRES: the caller
  // serialises calls on this table (the handle's metalock).
  std::expected<int, errors::Error> AcquireSlot();
  // Reader: gives a slot back (its txid cleared; its lock is kept for reuse).
  void ReleaseSlot(int slot);
  // Reader: publishes `txid` in `slot` and fences (see the protocol above).
  void Publish(int slot, common::Txid txid);

  // Writer: the txids of every live slot (after a full fence). A slot whose
  // lock cannot be tested counts as live. Empty (unknown) when the table
  // cannot be read or a live slot cannot be read whole: then nothing may be
  // released.
  std::optional<std::vector<common::Txid>> LiveTxids();

 private:
  ReaderTable() = default;
  struct Slot;

  std::unique_ptr<File> file_;
  // Slots this handle holds the lock of, and those of them not in use (the
  // reader's side).
  std::vector<bool> owned_;
  std::vector<int> idle_;
  int next_ = 0;
};

}  // namespace tembra
