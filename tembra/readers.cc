// The table of readers in other processes, in the lock file beside a database.
#include "tembra/readers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tembra {

using common::Txid;
using errors::Error;

const Error ErrReaderTableFull = Error::New(fmt::format(
    "reader table full: all {} slots of the lock file are held by readers", kReaderSlots));

namespace {

constexpr char kMagic[8] = {'t', 'e', 'm', 'b', 'r', 'l', 'k', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::int64_t kSlotSize = 64;
constexpr std::int64_t kSlotsAt = 4096;
constexpr std::int64_t kTableSize = kSlotsAt + kSlotSize * kReaderSlots;
// The marker's byte, and the byte of slot i that its lock covers.
constexpr std::int64_t kMarker = 0;
constexpr std::int64_t slotAt(int i) { return kSlotsAt + kSlotSize * i; }

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t slots;
  std::uint32_t slotSize;
  std::uint32_t spare;
  std::uint64_t dev;
  std::uint64_t ino;
};
static_assert(sizeof(Header) == 40);

Header headerFor(const FileInfo& db) {
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.slots = kReaderSlots;
  h.slotSize = kSlotSize;
  h.dev = static_cast<std::uint64_t>(db.dev);
  h.ino = static_cast<std::uint64_t>(db.ino);
  return h;
}

// A slot's first bytes: the txid and its complement.
struct SlotBytes {
  std::uint64_t txid;
  std::uint64_t check;
};

SlotBytes slotFor(Txid txid) { return SlotBytes{txid, ~txid}; }

// Whether `f` is the table of database `db`: long enough, and its header
// names this layout and that file.
bool isTableOf(File& f, const FileInfo& db) {
  auto st = f.Stat();
  if (!st || st->size < kTableSize) return false;
  Header h{};
  auto r = f.ReadAt(reinterpret_cast<char*>(&h), sizeof h, 0);
  if (!r || *r != sizeof h) return false;
  const Header want = headerFor(db);
  return std::memcmp(&h, &want, sizeof h) == 0;
}

// A lock file that is a regular file of its own: not a link to another file.
Error checkRegular(File& f) {
  auto st = f.Stat();
  if (!st) return st.error();
  if (!S_ISREG(st->mode) || st->nlink != 1) {
    return Error::New("not a regular file with a single link");
  }
  return {};
}

}  // namespace

std::string LockFilePath(const std::string& dbPath) { return dbPath + "-lock"; }

ReaderTable::~ReaderTable() {
  if (file_) (void)file_->Close();  // drops every lock this handle held
}

std::expected<std::unique_ptr<ReaderTable>, Error> ReaderTable::OpenForWriter(
    const OpenFileFunc& open, const std::string& path, const FileInfo& db, mode_t mode) {
  // An existing file is opened as it is; a missing one is created, never
  // through a symbolic link and never over one that appeared meanwhile.
  auto f = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!f && f.error().Is(ErrnoError(ENOENT))) {
    f = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (!f) return std::unexpected(f.error());
  auto t = std::unique_ptr<ReaderTable>(new ReaderTable());
  t->file_ = std::move(*f);
  if (Error err = checkRegular(*t->file_)) return std::unexpected(err);
  if (Error err = t->file_->OfdLock(kMarker, 1, F_WRLCK)) {
    return std::unexpected(errors::Wrapf(err, "taking the writer's marker"));
  }
  if (!isTableOf(*t->file_, db)) {
    // Not this database's table: every slot empty, then the header, so that
    // a reader never trusts a table whose slots are not yet in order.
    if (Error err = t->file_->Truncate(kTableSize)) return std::unexpected(err);
    std::vector<char> slots(static_cast<std::size_t>(kTableSize), 0);
    for (int i = 0; i < kReaderSlots; ++i) {
      const SlotBytes empty{0, ~std::uint64_t{0}};
      std::memcpy(slots.data() + slotAt(i), &empty, sizeof empty);
    }
    if (auto r = t->file_->WriteAt(slots.data(), slots.size(), 0); !r) {
      return std::unexpected(r.error());
    }
    const Header h = headerFor(db);
    if (auto r = t->file_->WriteAt(reinterpret_cast<const char*>(&h), sizeof h, 0); !r) {
      return std::unexpected(r.error());
    }
  }
  return t;
}

std::unique_ptr<ReaderTable> ReaderTable::AttachBesideWriter(const OpenFileFunc& open,
                                                             const std::string& path,
                                                             const FileInfo& db) {
  auto f = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!f) return nullptr;
  auto t = std::unique_ptr<ReaderTable>(new ReaderTable());
  t->file_ = std::move(*f);
  if (checkRegular(*t->file_) || !isTableOf(*t->file_, db) || !t->WriterPresent()) return nullptr;
  t->owned_.assign(kReaderSlots, false);
  return t;
}

bool ReaderTable::WriterPresent() {
  auto held = file_->OfdLocked(kMarker, 1, F_WRLCK);
  return !held || *held;
}

std::expected<int, Error> ReaderTable::AcquireSlot() {
  if (!idle_.empty()) {
    int s = idle_.back();
    idle_.pop_back();
    return s;
  }
  for (int n = 0; n < kReaderSlots; ++n) {
    const int i = (next_ + n) % kReaderSlots;
    if (owned_[static_cast<std::size_t>(i)]) continue;
    if (file_->OfdLock(slotAt(i), 1, F_WRLCK)) continue;  // held by another reader
    owned_[static_cast<std::size_t>(i)] = true;
    next_ = (i + 1) % kReaderSlots;
    return i;
  }
  return std::unexpected(ErrReaderTableFull);
}

void ReaderTable::ReleaseSlot(int slot) {
  const SlotBytes empty{0, ~std::uint64_t{0}};
  // A failed write leaves an old txid that pins pages until the slot is
  // reused or this handle closes; nothing worse.
  (void)file_->WriteAt(reinterpret_cast<const char*>(&empty), sizeof empty, slotAt(slot));
  idle_.push_back(slot);
}

void ReaderTable::Publish(int slot, Txid txid) {
  const SlotBytes b = slotFor(txid);
  (void)file_->WriteAt(reinterpret_cast<const char*>(&b), sizeof b, slotAt(slot));
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::optional<std::vector<Txid>> ReaderTable::LiveTxids() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::vector<char> buf(static_cast<std::size_t>(kSlotSize * kReaderSlots));
  auto r = file_->ReadAt(buf.data(), buf.size(), kSlotsAt);
  if (!r || *r != buf.size()) return std::nullopt;
  std::vector<Txid> live;
  for (int i = 0; i < kReaderSlots; ++i) {
    SlotBytes b{};
    std::memcpy(&b, buf.data() + kSlotSize * i, sizeof b);
    bool whole = b.check == ~b.txid;
    if (whole && b.txid == 0) continue;
    auto held = file_->OfdLocked(slotAt(i), 1, F_WRLCK);
    if (held && !*held) continue;  // nobody's: a stale id of a reader gone
    // A live slot read while its reader wrote it: read it again.
    for (int again = 0; !whole && again < 3; ++again) {
      auto one = file_->ReadAt(reinterpret_cast<char*>(&b), sizeof b, slotAt(i));
      if (!one || *one != sizeof b) return std::nullopt;
      whole = b.check == ~b.txid;
    }
    if (b.check != ~b.txid) return std::nullopt;
    if (b.txid != 0) live.push_back(b.txid);
  }
  return live;
}

}  // namespace tembra
