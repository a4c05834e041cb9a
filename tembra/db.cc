// The database handle: open, lock, map, close; meta choice; free-page list
// loading; page allocation and file growth; transaction admission.
#include "tembra/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "tembra/bucket.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/logger.h"
#include "tembra/mlock_unix.h"
#include "tembra/readers.h"
#include "tembra/stovar_linux.h"
#include "tembra/tx_check.h"

namespace tembra {

using common::Meta;
using common::Page;
using common::Pgid;
using errors::Error;

const Error ErrReopenRequired = Error::New("database must be reopened");
const Error ErrRemapWaitsForOwnReader = Error::New(
    "the mapping must grow, which waits for every read-only transaction, and this thread holds "
    "one");

namespace {

const Error errMmapTooLarge = Error::New("mmap too large");

// The page sizes a file may state.
constexpr int minPageSize = static_cast<int>(common::PageHeaderSize + Meta::Size);
constexpr int maxPageSize = 1 << 30;
// A new file's page size is moreover a power of two; the smallest is this one.
constexpr int minNewPageSize = static_cast<int>(std::bit_ceil(static_cast<unsigned>(minPageSize)));
// The end of the meta record in its page: what a read of a meta page must hold.
constexpr std::size_t metaEnd = common::PageHeaderSize + Meta::Size;

// The error for an Options::PageSize that no new file may have; empty when it
// is 0 (the system's page size) or acceptable.
Error checkNewPageSize(std::int64_t size) {
  if (size == 0) return {};
  if (size >= minNewPageSize && size <= maxPageSize &&
      std::has_single_bit(static_cast<std::uint64_t>(size))) {
    return {};
  }
  return errors::Wrapf(errors::ErrInvalid, "page size {} is not a power of two from {} to {}", size,
                       minNewPageSize, maxPageSize);
}

// Refuses a file that is not a regular file (a FIFO, a device, a directory),
// with ErrInvalid and the kind, and clears the O_NONBLOCK it was opened with.
Error checkRegularFile(File& f) {
  auto info = f.Stat();
  if (!info) return info.error();
  if (!S_ISREG(info->mode)) {
    const mode_t t = info->mode & S_IFMT;
    const char* kind = t == S_IFIFO    ? "a FIFO"
                       : t == S_IFCHR  ? "a character device"
                       : t == S_IFBLK  ? "a block device"
                       : t == S_IFDIR  ? "a directory"
                       : t == S_IFSOCK ? "a socket"
                                       : "of an unknown kind";
    return Error::WithCause(fmt::format("{}: not a regular file ({})", errors::ErrInvalid, kind),
                            errors::ErrInvalid);
  }
  return f.ClearNonblock();
}

// The error for a file of `size` bytes, too short for the two meta pages of
// `pageSize` bytes that every database file begins with.
Error tooShort(std::int64_t size, int pageSize) {
  return Error::WithCause(
      fmt::format("{}: the file's {} bytes are too few for two meta pages of {} bytes",
                  errors::ErrInvalid, size, pageSize),
      errors::ErrInvalid);
}

// A duration as text the way "1s", "500ms", "1.5s", "1m30s", "0s" read.
std::string durationString(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // Fraction of `v` over `unit` with trailing zeros dropped.
  auto frac = [](std::uint64_t v, std::uint64_t unit, int digits) {
    std::string whole = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest == 0) return whole;
    std::string f = fmt::format("{:0{}}", rest, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000;
  std::uint64_t sub = u % 1000000000;
  std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += frac(s * 1000000000 + sub, 1000000000, 9) + "s";
  return out;
}

// Permission bits as "-rw-------".
std::string modeString(mode_t mode) {
  std::string out = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out.push_back((mode & (0400 >> i)) ? rwx[i] : '-');
  return out;
}

// The address a function option stands for: its target when it is a plain
// function, otherwise the function object itself; 0x0 when absent.
std::string funcAddress(const OpenFileFunc& f) {
  using Plain = std::expected<std::unique_ptr<File>, Error> (*)(const std::string&, int, mode_t);
  if (!f) return "0x0";
  if (const Plain* p = f.target<Plain>()) {
    return fmt::format("{}", reinterpret_cast<const void*>(*p));
  }
  return fmt::format("{}", static_cast<const void*>(&f));
}

}  // namespace

// ---- Options ----------------------------------------------------------------

const Options DefaultOptions{};

std::string Options::String() const {
  return fmt::format(
      "{{Timeout: {}, NoGrowSync: {}, NoFreelistSync: {}, PreLoadFreelist: {}, FreelistType: {}, "
      "ReadOnly: {}, MmapFlags: {:x}, InitialMmapSize: {}, PageSize: {}, MaxSize: {}, NoSync: {}, "
      "OpenFile: {}, Mlock: {}, Logger: {}, NoStatistics: {}, MaxBatchSize: {}, "
      "MaxBatchDelay: {}}}",
      durationString(Timeout), NoGrowSync, NoFreelistSync, PreLoadFreelist, FreelistType, ReadOnly,
      MmapFlags, InitialMmapSize, PageSize, MaxSize, NoSync, funcAddress(OpenFile), Mlock,
      fmt::ptr(static_cast<const void*>(Logger)), NoStatistics, MaxBatchSize,
      durationString(MaxBatchDelay));
}

std::string OptionsString(const Options* options) {
  return options == nullptr ? "{}" : options->String();
}

// ---- Open and close -----------------------------------------------------------

DB::DB() = default;

DB::~DB() {
  if (opened) (void)Close();
}

std::expected<std::unique_ptr<DB>, Error> DB::Open(const std::string& path, mode_t mode,
                                                   const Options* options) {
  auto db = std::make_unique<DB>();
  db->opened = true;
  const Options& opts = options != nullptr ? *options : DefaultOptions;

  db->NoSync = opts.NoSync;
  db->NoGrowSync = opts.NoGrowSync;
  db->MmapFlags = opts.MmapFlags;
  db->NoFreelistSync = opts.NoFreelistSync;
  db->PreLoadFreelist = opts.PreLoadFreelist;
  db->FreelistType = opts.FreelistType;
  db->Mlock = opts.Mlock;
  db->MaxSize = opts.MaxSize;
  db->AllocSize = DefaultAllocSize;

  db->MaxBatchSize = opts.MaxBatchSize > 0 ? opts.MaxBatchSize : DefaultMaxBatchSize;
  db->MaxBatchDelay = std::max(opts.MaxBatchDelay, std::chrono::nanoseconds::zero());
  if (!opts.NoStatistics) db->stats = std::make_unique<tembra::Stats>();
  db->logger = opts.Logger != nullptr ? opts.Logger : getDiscardLogger();

  tembra::Logger* lg = db->logger;
  const bool logging = lg != getDiscardLogger();
  if (logging) {
    lg->Infof("Opening db file ({}) with mode {} and with options: {}", path, modeString(mode),
              OptionsString(options));
  }
  Error err;
  try {
    err = db->open(path, mode, opts);
  } catch (const common::FatalError& e) {
    // Damage met on the way (a free-page list that names a page twice, a tree
    // the free-page scan cannot walk, ...) is the caller's error to handle, not
    // a fatal one: no handle is handed out for such a file.
    err = errors::Wrapf(errors::ErrInvalid, "{}", e.what());
    (void)db->close();
  }
  if (logging) {
    if (err) {
      lg->Errorf("Opening tembra db ({}) failed: {}", path, err);
    } else {
      lg->Infof("Opening tembra db ({}) successfully", path);
    }
  }
  if (err) return std::unexpected(err);
  return db;
}

Error DB::open(const std::string& filePath, mode_t mode, const Options& opts) {
  tembra::Logger* lg = logger;

  // Checked before the file is opened, so that nothing is created for it.
  if (Error err = checkNewPageSize(opts.PageSize)) {
    (void)close();
    lg->Errorf("failed to open db file ({}): {}", filePath, err);
    return err;
  }

  // Open flags; a writable handle always loads the free-page list. With
  // O_NONBLOCK a FIFO or a device opens at once (and is refused below) rather
  // than blocking the open.
  int flags = O_RDONLY;
  if (opts.ReadOnly) {
    readOnly = true;
  } else {
    flags = O_RDWR;
    PreLoadFreelist = true;
  }
  flags |= O_CLOEXEC | O_NONBLOCK;
  openFile = opts.OpenFile ? opts.OpenFile : OpenFileFunc(OpenOsFile);
  // An existing file is opened as it is, also through a symbolic link; a
  // missing one is created only where nothing is, never through a link, so
  // that a link planted where the file is to be made creates nothing at its
  // target.
  auto f = openFile(filePath, flags, mode);
  if (!f && !readOnly && f.error().Is(ErrnoError(ENOENT))) {
    f = openFile(filePath, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  }
  if (!f) {
    (void)close();
    lg->Errorf("failed to open db file ({}): {}", filePath, f.error());
    return f.error();
  }
  file = std::move(*f);
  path = file->Name();

  if (Error err = checkRegularFile(*file)) {
    (void)close();
    lg->Errorf("failed to open db file ({}): {}", filePath, err);
    return err;
  }

  if (Error err = readOnly ? lockForReading(opts.Timeout) : flock(*this, true, opts.Timeout)) {
    (void)close();
    lg->Errorf("failed to lock db file ({}), readonly: {}, error: {}", filePath, readOnly, err);
    return err;
  }

  ops.writeAt = [this](std::string_view b, std::int64_t off) {
    return file->WriteAt(b.data(), b.size(), off);
  };
  ops.writevAt = [this](std::span<const std::string_view> parts, std::int64_t off) {
    return file->WriteVAt(parts, off);
  };

  pageSize = opts.PageSize != 0 ? static_cast<int>(opts.PageSize) : common::DefaultPageSize();

  auto info = file->Stat();
  if (!info) {
    Error err = info.error();
    (void)close();
    lg->Errorf("failed to get db file's stats ({}): {}", filePath, err);
    return err;
  }
  if (info->size == 0 && readOnly) {
    // Nothing to read, and a read-only handle writes nothing.
    Error err = Error::WithCause(fmt::format("{}: the file is empty", errors::ErrInvalid),
                                 errors::ErrInvalid);
    (void)close();
    lg->Errorf("failed to get page size from db file ({}): {}", filePath, err);
    return err;
  }
  if (!readOnly) {
    // The table of readers in other processes, beside the file.
    const std::string lockPath = LockFilePath(path);
    auto t = ReaderTable::OpenForWriter(openFile, lockPath, *info, info->mode & 0666);
    if (!t) {
      Error err = errors::Wrapf(t.error(), "lock file {}", lockPath);
      (void)close();
      lg->Errorf("failed to open the lock file ({}): {}", lockPath, t.error());
      return err;
    }
    readerTable = std::move(*t);
  }
  if (info->size == 0) {
    if (Error err = init()) {
      (void)close();
      lg->Errorf("failed to initialize db file ({}): {}", filePath, err);
      return err;
    }
  } else {
    auto ps = std::expected<int, Error>(std::unexpected(tooShort(info->size, minPageSize)));
    if (info->size >= 2 * static_cast<std::int64_t>(minPageSize)) ps = getPageSize();
    // Every offset follows from the page size the file states: it must leave
    // room for the page header and the meta record and keep offsets in range.
    if (ps && (*ps < minPageSize || *ps > maxPageSize)) ps = std::unexpected(errors::ErrInvalid);
    if (ps && info->size < 2 * static_cast<std::int64_t>(*ps)) {
      ps = std::unexpected(tooShort(info->size, *ps));
    }
    if (!ps) {
      (void)close();
      lg->Errorf("failed to get page size from db file ({}): {}", filePath, ps.error());
      return ps.error();
    }
    pageSize = *ps;
  }

  if (opts.MmapReserve != 0) {
    reserveWant = opts.MmapReserve;
  } else if (auto n = mmapSize(MaxSize); MaxSize > 0 && n) {
    reserveWant = *n;
  } else {
    reserveWant = DefaultMmapReserve;
  }
  if (Error err = mmap(opts.InitialMmapSize)) {
    (void)close();
    lg->Errorf("failed to map db file ({}): {}", filePath, err);
    return err;
  }

  // Readers of other processes that still read a snapshot older than the
  // last commit read pages that the stored free-page list gives as free: the
  // writer waits for them.
  if (!readOnly) {
    if (Error err = waitForOlderReaders(opts.Timeout)) {
      (void)close();
      lg->Errorf("failed to lock db file ({}), readonly: {}, error: {}", filePath, readOnly, err);
      return err;
    }
  }

  if (PreLoadFreelist) loadFreelist();

  if (readOnly) return {};

  // A file last committed without a stored free-page list gains one now.
  if (!NoFreelistSync && !hasSyncedFreelist()) {
    Error err;
    if (auto tx = Begin(true); !tx) {
      err = tx.error();
    } else {
      err = (*tx)->Commit();
    }
    if (err) {
      lg->Errorf("starting readwrite transaction failed: {}", err);
      (void)close();
      return err;
    }
  }
  return {};
}

Error DB::Close() {
  // A gathering batch holds the writer lock until it commits.
  endBatchGathering();
  closing = true;
  rwlock.wake();
  std::lock_guard<Mutex> rw(rwlock);
  std::lock_guard<RWMutex> mm(mmaplock);
  std::lock_guard<Mutex> meta(metalock);
  return close();
}

Error DB::close() {
  if (!opened) return {};
  opened = false;
  freelist.reset();
  ops.writeAt = nullptr;
  ops.writevAt = nullptr;

  Error first = munmap();
  if (file) {
    if (!readOnly) {
      if (Error err = funlock(*this); err && !first) {
        first = errors::Wrapf(err, "stovar.Close(): funlock error");
      }
    }
    if (Error err = file->Close(); err && !first) first = errors::Wrapf(err, "db file close");
    file.reset();
  }
  // Last: the marker (a writer's) or the slots (a reader's) go with it.
  readerTable.reset();
  beside = false;
  path.clear();
  return first;
}

std::string DB::String() const { return fmt::format("DB<{}>", common::Quote(path)); }

std::string DB::GoString() const { return fmt::format("stovar.DB{{path:{}}}", common::Quote(path)); }

tembra::Logger* DB::Logger() const { return logger != nullptr ? logger : getDiscardLogger(); }

tembra::Stats DB::Stats() {
  std::shared_lock<std::shared_mutex> g(statlock);
  return stats ? *stats : tembra::Stats{};
}

Error DB::Sync() {
  // metalock keeps Close (which takes it before closing the file) away.
  std::lock_guard<Mutex> g(metalock);
  if (!opened || file == nullptr) return ErrDatabaseNotOpen;
  return fdatasync(*this);
}

// ---- Readers in other processes -------------------------------------------------

Error DB::lockForReading(std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const Error wouldBlock = ErrnoError(EWOULDBLOCK);
  for (;;) {
    Error err = file->Flock(LOCK_SH | LOCK_NB);
    if (!err) return {};
    if (err != wouldBlock) return err;
    // Refused: a writer holds the file. One of this engine publishes a table
    // of readers, and this handle reads beside it without a file lock.
    if (auto info = file->Stat(); info) {
      readerTable = ReaderTable::AttachBesideWriter(openFile, LockFilePath(path), *info);
      if (readerTable) {
        beside = true;
        return {};
      }
    }
    if (timeout != std::chrono::nanoseconds::zero() &&
        std::chrono::steady_clock::now() - start > timeout - flockRetryTimeout) {
      return errors::ErrTimeout;
    }
    std::this_thread::sleep_for(flockRetryTimeout);
  }
}

Error DB::waitForOlderReaders(std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const common::Txid last = meta()->Txid();
  for (bool logged = false;; logged = true) {
    auto live = readerTable->LiveTxids();
    if (live && std::ranges::none_of(*live, [&](common::Txid t) { return t < last; })) return {};
    if (!logged) {
      logger->Infof("waiting for readers of other processes that read snapshots before {}", last);
    }
    if (timeout != std::chrono::nanoseconds::zero() &&
        std::chrono::steady_clock::now() - start > timeout - flockRetryTimeout) {
      return errors::ErrTimeout;
    }
    std::this_thread::sleep_for(flockRetryTimeout);
  }
}

bool DB::chooseSnapshot(int slot, Meta* out) {
  // The valid meta with the higher txid, read from copies (a writer of
  // another process may be writing one of the pages meanwhile).
  auto current = [this](Meta* dst) {
    Meta a, b;
    meta0->Copy(&a);
    meta1->Copy(&b);
    const bool va = !a.Validate(), vb = !b.Validate();
    if (!va && !vb) return false;
    if (va && (!vb || a.Txid() >= b.Txid())) {
      *dst = a;
    } else {
      *dst = b;
    }
    return true;
  };
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (!current(out)) {
      std::this_thread::yield();
      continue;
    }
    readerTable->Publish(slot, out->Txid());
    Meta again;
    if (current(&again) && again.Txid() == out->Txid()) return true;
  }
  return false;
}

// ---- A new file and an existing one's page size --------------------------------

Error DB::init() {
  std::vector<char> buf(static_cast<std::size_t>(pageSize) * 4, 0);
  for (Pgid i = 0; i < 2; ++i) {
    Page p = pageInBuffer(buf.data(), i);
    p.SetId(i);
    p.SetFlags(common::MetaPageFlag);
    Meta* m = p.Meta();
    m->SetMagic(common::Magic);
    m->SetVersion(common::Version);
    m->SetPageSize(static_cast<std::uint32_t>(pageSize));
    m->SetFreelist(2);
    m->SetRootBucket(common::InBucket(3, 0));
    m->SetPgid(4);
    m->SetTxid(i);
    m->SetChecksum(m->Sum64());
  }
  Page fl = pageInBuffer(buf.data(), 2);
  fl.SetId(2);
  fl.SetFlags(common::FreelistPageFlag);
  fl.SetCount(0);
  Page leaf = pageInBuffer(buf.data(), 3);
  leaf.SetId(3);
  leaf.SetFlags(common::LeafPageFlag);
  leaf.SetCount(0);

  if (auto r = ops.writeAt(std::string_view(buf.data(), buf.size()), 0); !r) {
    logger->Errorf("writeAt failed: {}", r.error());
    return r.error();
  }
  if (Error err = fdatasync(*this)) {
    logger->Errorf("[GOOS: {}, GOARCH: {}] fdatasync failed: {}", PlatformOS, PlatformArch, err);
    return err;
  }
  // The new file's directory entry must be durable too, or a crash could lose
  // the whole file after its first commit.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  auto d = openFile(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!d) {
    logger->Errorf("opening the db file's directory ({}) failed: {}", dir, d.error());
    return d.error();
  }
  Error err = (*d)->Sync();
  Error cerr = (*d)->Close();
  if (!err) err = cerr;
  if (err) {
    logger->Errorf("[GOOS: {}, GOARCH: {}] syncing the db file's directory ({}) failed: {}",
                   PlatformOS, PlatformArch, dir, err);
    return err;
  }
  return {};
}

DB::PageSizeProbe DB::getPageSizeFromFirstMeta() {
  PageSizeProbe out;
  std::vector<char> buf(4096);
  auto r = file->ReadAt(buf.data(), buf.size(), 0);
  // A short read ended at the end of the file: a file of small pages may be
  // shorter than 4096 bytes, and its meta counts when the read holds it.
  if (r && *r >= metaEnd) {
    out.metaCanRead = true;
    const Meta* m = reinterpret_cast<const Meta*>(buf.data() + common::PageHeaderSize);
    if (m->Validate().ok()) {
      out.pageSize = static_cast<int>(m->PageSize());
      return out;
    }
  }
  out.err = errors::ErrInvalid;
  return out;
}

DB::PageSizeProbe DB::getPageSizeFromSecondMeta() {
  PageSizeProbe out;
  auto info = file->Stat();
  if (!info) {
    out.err = info.error();
    return out;
  }
  const std::int64_t size = info->size;
  std::vector<char> buf(4096);
  // Every page size a new file may have, from the smallest up to 16 MiB.
  for (std::int64_t pos = minNewPageSize; pos <= (std::int64_t{1} << 24); pos *= 2) {
    if (pos + static_cast<std::int64_t>(metaEnd) > size) break;
    auto r = file->ReadAt(buf.data(), buf.size(), pos);
    if (!r) continue;
    const bool counts = *r == buf.size() || static_cast<std::int64_t>(*r) == size - pos;
    if (!counts) continue;
    out.metaCanRead = true;
    const Meta* m = reinterpret_cast<const Meta*>(buf.data() + common::PageHeaderSize);
    if (m->Validate().ok()) {
      out.pageSize = static_cast<int>(m->PageSize());
      return out;
    }
  }
  out.err = errors::ErrInvalid;
  return out;
}

std::expected<int, Error> DB::getPageSize() {
  PageSizeProbe first = getPageSizeFromFirstMeta();
  if (!first.err) return first.pageSize;
  PageSizeProbe second = getPageSizeFromSecondMeta();
  if (!second.err) return second.pageSize;
  // A readable but invalid meta: let the mapping step report which check failed.
  if (first.metaCanRead || second.metaCanRead) return pageSize;
  return std::unexpected(errors::ErrInvalid);
}

// ---- Mapping -------------------------------------------------------------------

std::expected<std::int64_t, Error> DB::fileSize() {
  auto info = file->Stat();
  if (!info) return std::unexpected(errors::Wrapf(info.error(), "file stat error"));
  if (info->size < 2 * static_cast<std::int64_t>(pageSize)) {
    return std::unexpected(Error::New(fmt::format("file size too small {}", info->size)));
  }
  return info->size;
}

std::expected<std::int64_t, Error> DB::mmapSize(std::int64_t size) const {
  for (int i = 15; i <= 30; ++i) {
    if (size <= (std::int64_t{1} << i)) return std::int64_t{1} << i;
  }
  if (size > MaxMapSize) return std::unexpected(errMmapTooLarge);
  std::int64_t sz = size;
  if (std::int64_t rem = sz % MaxMmapStep; rem > 0) sz += MaxMmapStep - rem;
  const std::int64_t ps = pageSize;
  if (sz % ps != 0) sz = (sz / ps + 1) * ps;
  return std::min(sz, MaxMapSize);
}

void DB::reserveFor(std::int64_t target) {
  if (reserveWant < 0 || reserved != nullptr) return;
  const std::int64_t sys = systemPageSize();
  // The first reservation is the one asked for; a later one (the mapping
  // outgrew the first) twice the mapping it must hold.
  std::int64_t size = std::max(reserveWant, reservedBefore ? 2 * target : target);
  reservedBefore = true;
  size = std::min(size, addressSpaceLeft() / 2);
  size -= size % sys;
  if (size < target) return;
  auto r = reserveAddressSpace(size);
  if (!r) {
    logger->Warningf("reserving {} bytes of address space for the mapping failed: {}", size,
                     r.error());
    return;
  }
  reserved = *r;
  reservedsz = size;
}

std::expected<std::pair<std::int64_t, std::int64_t>, Error> DB::mappingSizes(std::int64_t minsz) {
  auto fs = fileSize();
  if (!fs) {
    logger->Errorf("getting file size failed: {}", fs.error());
    return std::unexpected(fs.error());
  }
  auto target = mmapSize(std::max(*fs, minsz));
  if (!target) {
    logger->Errorf("getting map size failed: {}", target.error());
    return std::unexpected(target.error());
  }
  return std::pair{*fs, *target};
}

std::optional<Error> DB::mmapInPlace(std::int64_t minsz) {
  if (data == nullptr || reserved == nullptr) return std::nullopt;
  auto sizes = mappingSizes(minsz);
  if (!sizes) return sizes.error();
  auto [fs, target] = *sizes;
  if (target <= datasz) return Error();
  if (target > reservedsz || datasz % systemPageSize() != 0) return std::nullopt;
  if (Error err = mmapGrow(*this, target)) {
    logger->Errorf("[GOOS: {}, GOARCH: {}] mmap failed, size: {}, error: {}", PlatformOS,
                   PlatformArch, target, err);
    return err;
  }
  if (Mlock) {
    if (Error err = mlock(fs)) return err;
  }
  return Error();
}

Error DB::mmap(std::int64_t minsz) {
  // Growth in place: the added range is mapped behind the current mapping,
  // inside its reservation. Nothing that readers view moves, so this waits
  // for none of them and the writer's nodes keep viewing the mapping.
  if (std::optional<Error> done = mmapInPlace(minsz)) return *done;
  if (data != nullptr && !remapLogged) {
    remapLogged = true;
    logger->Warningf(
        "the mapping cannot grow in place (reserved: {} bytes); it is remapped, which waits for "
        "every read-only transaction",
        reservedsz);
  }
  // The remap waits for every read-only transaction: one that this thread
  // began would never end, and a Batch caller that holds one stops waiting
  // for the writer lock (see beginRWTx).
  {
    std::lock_guard<Mutex> g(metalock);
    if (readerThreads.contains(std::this_thread::get_id())) {
      logger->Errorf("remapping failed: {}", ErrRemapWaitsForOwnReader);
      return ErrRemapWaitsForOwnReader;
    }
  }
  readersAwaited = true;
  rwlock.wake();
  std::lock_guard<RWMutex> g(mmaplock);
  readersAwaited = false;

  auto sizes = mappingSizes(minsz);
  if (!sizes) return sizes.error();
  auto [fs, target] = *sizes;
  if (Mlock) {
    if (Error err = munlock(fs)) return err;
  }
  // The writer's nodes must not view the mapping that is about to go.
  if (rwtx != nullptr && rwtx->root) rwtx->root->dereference();

  if (Error err = munmap()) return err;
  reserveFor(target);
  if (Error err = tembra::mmap(*this, target)) {
    if (reserved != nullptr) {
      releaseAddressSpace(reserved, reservedsz);
      reserved = nullptr;
      reservedsz = 0;
    }
    logger->Errorf("[GOOS: {}, GOARCH: {}] mmap failed, size: {}, error: {}", PlatformOS,
                   PlatformArch, target, err);
    return err;
  }
  // Any error from here releases the new mapping first.
  auto fail = [this](Error err) {
    if (Error u = munmap()) {
      return Error::WithCause(fmt::format("{}; rollback unmap also failed: {}", err, u), err);
    }
    return err;
  };
  if (Mlock) {
    if (Error err = mlock(fs)) return fail(err);
  }
  meta0 = page(0).Meta();
  meta1 = page(1).Meta();
  Error err0 = meta0->Validate();
  Error err1 = meta1->Validate();
  if (err0 && err1) {
    logger->Errorf("both meta pages are invalid, meta0: {}, meta1: {}", err0, err1);
    return fail(err0);
  }
  // A file shorter than its meta's used part would be read past its end.
  const Pgid hwm = meta()->Pgid();
  // Beside a writer the file may have grown, and a commit been made, since
  // its size was read.
  if (beside) {
    if (auto now = fileSize()) fs = *now;
  }
  if (hwm > static_cast<std::uint64_t>(fs) / static_cast<std::uint64_t>(pageSize)) {
    logger->Errorf("db file is truncated: size {} is below the high-water mark {} x page size {}",
                   fs, hwm, pageSize);
    return fail(errors::ErrInvalid);
  }
  return {};
}

Error DB::munmap() {
  const std::int64_t sz = datasz;
  Error err = tembra::munmap(*this);
  invalidate();
  if (err) {
    logger->Errorf("[GOOS: {}, GOARCH: {}] munmap failed, db.datasz: {}, error: {}", PlatformOS,
                   PlatformArch, sz, err);
    return errors::Wrapf(err, "unmap error");
  }
  return {};
}

void DB::invalidate() {
  dataref = nullptr;
  data = nullptr;
  datasz = 0;
  meta0 = nullptr;
  meta1 = nullptr;
}

Meta* DB::meta() {
  Meta* a = meta0;
  Meta* b = meta1;
  if (meta1->Txid() > meta0->Txid()) std::swap(a, b);
  if (a->Validate().ok()) return a;
  if (b->Validate().ok()) return b;
  common::Panic("stovar.DB.meta(): invalid meta pages");
}

bool DB::hasSyncedFreelist() { return meta()->Freelist() != common::PgidNoFreelist; }

// ---- Free-page list ------------------------------------------------------------

void DB::loadFreelist() {
  std::call_once(freelistLoad, [this] {
    freelist = freelist::newFreelist(FreelistType);
    if (!hasSyncedFreelist()) {
      freelist->Init(freepages());
    } else if (beside) {
      // Read in a transaction whose snapshot holds a slot, so that the writer
      // of the other process does not reuse the list's page meanwhile.
      auto tx = beginTx();
      if (!tx) common::Panicf("loading the free-page list: {}", tx.error());
      const Pgid id = (*tx)->meta->Freelist();
      if (id != common::PgidNoFreelist) readFreelist(id, (*tx)->meta->Pgid(), false);
      (void)(*tx)->Rollback();
      if (id == common::PgidNoFreelist) freelist->Init(freepages());
    } else {
      readFreelist(meta()->Freelist(), meta()->Pgid(), false);
    }
    if (stats) {
      std::lock_guard<std::shared_mutex> g(statlock);
      stats->FreePageN = static_cast<std::int64_t>(freelist->FreeCount());
    }
  });
}

std::vector<Pgid> DB::freepages() {
  auto tx = beginTx();
  if (!tx) common::Panic("freepages: failed to open read only tx");
  // The reachability walk of the consistency check; its task has ended (and
  // the map is complete) once the queue is closed.
  ReachableMap reachable;
  std::optional<std::string> failure;
  {
    CheckQueue findings = checkBucketReachability(**tx, *(*tx)->root, reachable);
    try {
      if (std::optional<Error> err = findings.Receive()) failure = err->Message();
    } catch (const common::FatalError& e) {
      // Damage that stops the walk is raised in its task and met here.
      failure = e.what();
    }
  }
  if (failure) common::Panicf("freepages: failed to get all reachable pages ({})", *failure);
  const Pgid hwm = (*tx)->meta->Pgid();
  if ((*tx)->Rollback()) common::Panic("freepages: failed to rollback tx");
  std::vector<Pgid> ids;
  for (Pgid i = 2; i < hwm; ++i) {
    if (!reachable.contains(i)) ids.push_back(i);
  }
  return ids;
}

// ---- Allocation and growth -------------------------------------------------------

PageBuffer DB::getPoolPage() {
  {
    std::lock_guard<std::mutex> g(pagePoolMu);
    if (!pagePool.empty()) {
      PageBuffer b = std::move(pagePool.back());
      pagePool.pop_back();
      return b;
    }
  }
  return std::make_unique<char[]>(static_cast<std::size_t>(pageSize));
}

void DB::putPoolPage(PageBuffer buf) {
  std::lock_guard<std::mutex> g(pagePoolMu);
  pagePool.push_back(std::move(buf));
}

std::expected<PageBuffer, Error> DB::allocate(common::Txid txid, int count) {
  PageBuffer buf = count == 1 ? getPoolPage()
                              : std::make_unique<char[]>(static_cast<std::size_t>(count) *
                                                         static_cast<std::size_t>(pageSize));
  Page p(buf.get());
  p.SetOverflow(static_cast<std::uint32_t>(count - 1));

  if (Pgid id = freelist->Allocate(txid, count); id != 0) {
    p.SetId(id);
    return buf;
  }

  const Pgid hwm = rwtx->meta->Pgid();
  p.SetId(hwm);
  const std::int64_t minsz = static_cast<std::int64_t>(hwm + static_cast<Pgid>(count) + 1) *
                             static_cast<std::int64_t>(pageSize);
  if (MaxSize > 0) {
    auto n = mmapSize(minsz);
    if (!n) return std::unexpected(errors::Wrapf(n.error(), "mmap size calculation error"));
    const std::int64_t next = growSize(*n, minsz);
    if (next > MaxSize) {
      logger->Errorf(
          "[GOOS: {}, GOARCH: {}] maximum db size reached, minSize: {} (allocSize: {}), "
          "db.MaxSize: {}",
          PlatformOS, PlatformArch, minsz, next, MaxSize);
      return std::unexpected(errors::ErrMaxSizeReached);
    }
  }
  if (minsz >= datasz) {
    if (Error err = mmap(minsz)) {
      if (err == errors::ErrMaxSizeReached) return std::unexpected(err);
      return std::unexpected(Error::WithCause(fmt::format("mmap allocate error: {}", err), err));
    }
  }
  rwtx->meta->SetPgid(hwm + static_cast<Pgid>(count));
  return buf;
}

std::int64_t DB::growSize(std::int64_t mmapSz, std::int64_t growSz) const {
  return mmapSz <= AllocSize ? mmapSz : growSz + AllocSize;
}

Error DB::grow(std::int64_t sz) {
  auto fs = fileSize();
  if (!fs) {
    logger->Errorf("getting file size failed: {}", fs.error());
    return fs.error();
  }
  if (*fs >= sz) return {};
  std::int64_t newSize = growSize(datasz, sz);
  // The growth step follows the mapping, which InitialMmapSize may make larger
  // than MaxSize allows: the file itself never grows past MaxSize.
  if (MaxSize > 0 && newSize > MaxSize) {
    if (sz > MaxSize) {
      logger->Errorf("[GOOS: {}, GOARCH: {}] maximum db size reached, size: {}, db.MaxSize: {}",
                     PlatformOS, PlatformArch, sz, MaxSize);
      return errors::ErrMaxSizeReached;
    }
    newSize = MaxSize;
  }
  if (NoGrowSync || readOnly) return {};

  if (Error err = file->Truncate(newSize)) {
    logger->Errorf(
        "[GOOS: {}, GOARCH: {}] truncating file failed, size: {}, db.datasz: {}, error: {}",
        PlatformOS, PlatformArch, newSize, datasz, err);
    return Error::WithCause(fmt::format("file resize error: {}", err), err);
  }
  if (Error err = file->Sync()) {
    logger->Errorf("[GOOS: {}, GOARCH: {}] syncing file failed, db.datasz: {}, error: {}",
                   PlatformOS, PlatformArch, datasz, err);
    return Error::WithCause(fmt::format("file sync error: {}", err), err);
  }
  if (Mlock) {
    if (Error err = mrelock(*fs, newSize)) {
      return Error::WithCause(fmt::format("mlock/munlock error: {}", err), err);
    }
  }
  return {};
}

Error DB::mlock(std::int64_t fileSize) {
  if (Error err = tembra::mlock(*this, fileSize)) {
    logger->Errorf("[GOOS: {}, GOARCH: {}] mlock failed, fileSize: {}, db.datasz: {}, error: {}",
                   PlatformOS, PlatformArch, fileSize, datasz, err);
    return errors::Wrapf(err, "mlock error");
  }
  return {};
}

Error DB::munlock(std::int64_t fileSize) {
  if (Error err = tembra::munlock(*this, fileSize)) {
    logger->Errorf("[GOOS: {}, GOARCH: {}] munlock failed, fileSize: {}, db.datasz: {}, error: {}",
                   PlatformOS, PlatformArch, fileSize, datasz, err);
    return errors::Wrapf(err, "munlock error");
  }
  return {};
}

Error DB::mrelock(std::int64_t fileSizeFrom, std::int64_t fileSizeTo) {
  if (Error err = munlock(fileSizeFrom)) return err;
  return mlock(fileSizeTo);
}

Page DB::page(Pgid id) { return Page(data + id * static_cast<std::uint64_t>(pageSize)); }

Page DB::pageWithin(Pgid id, Pgid hwm) {
  const std::uint64_t ps = static_cast<std::uint64_t>(pageSize);
  // The page lies within the mapping when its last byte does; the division
  // that names the mapped page count is left to the failure.
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(id + 1, ps, &end) || id + 1 == 0 ||
      end > static_cast<std::uint64_t>(mappedSize())) [[unlikely]] {
    const std::uint64_t mapped = static_cast<std::uint64_t>(mappedSize()) / ps;
    common::Panicf("page {} is beyond the mapped size: {} pages of {} bytes", id, mapped, ps);
  }
  if (id >= hwm) [[unlikely]] {
    common::Panicf("page {} is beyond the high-water mark {}", id, hwm);
  }
  Page p = page(id);
  p.FastCheck(id);
  // The mapping covers the file up to at least the high-water mark.
  const std::uint64_t run = std::uint64_t{p.Overflow()} + 1;
  if (run > hwm - id) {
    common::Panicf("page {}: its {} overflow pages pass the high-water mark {}", id, p.Overflow(),
                   hwm);
  }
  p.CheckExtent(run * ps);
  return p;
}

void DB::readFreelist(Pgid id, Pgid hwm, bool reload) {
  Page p = pageWithin(id, hwm);
  if (p.IsFreelistPage()) {
    // Stored ascending; a list in another order is checked in sorted order.
    common::PgidsView view = p.FreelistPageIds();
    std::vector<Pgid> sorted;
    if (!std::is_sorted(view.begin(), view.end())) {
      sorted = view.ToPgids();
      std::sort(sorted.begin(), sorted.end());
      view = common::PgidsView(reinterpret_cast<const char*>(sorted.data()), sorted.size());
    }
    Pgid prev = 0;
    for (Pgid fid : view) {
      if (fid < 2 || fid >= hwm) {
        common::Panicf("freelist page {}: page id {} is outside [2, {})", id, fid, hwm);
      }
      if (fid == prev) common::Panicf("freelist page {}: page id {} is listed twice", id, fid);
      prev = fid;
    }
  }
  // Read reports a page of another kind.
  if (reload) {
    freelist->Reload(p);
  } else {
    freelist->Read(p);
  }
}

Page DB::pageInBuffer(char* buf, Pgid id) const {
  return Page(buf + id * static_cast<std::uint64_t>(pageSize));
}

// ---- Transactions -----------------------------------------------------------------

std::expected<std::unique_ptr<Tx>, Error> DB::Begin(bool writable) {
  tembra::Logger* lg = Logger();
  const bool logging = lg != getDiscardLogger();
  if (logging) lg->Debugf("Starting a new transaction [writable: {}]", writable);
  auto tx = writable ? beginRWTx() : beginTx();
  if (logging) {
    if (!tx) {
      lg->Errorf("Starting a new transaction [writable: {}] failed: {}", writable, tx.error());
    } else {
      lg->Debugf("Starting a new transaction [writable: {}] successfully", writable);
    }
  }
  return tx;
}

std::expected<std::unique_ptr<Tx>, Error> DB::beginTx() {
  // The mapping lock first: while a remap waits for it, this admission waits
  // holding nothing that Sync, removeTx or the commit need.
  std::shared_lock<RWMutex> mm(mmaplock);
  std::unique_lock<Mutex> meta(metalock);
  if (!opened) return std::unexpected(errors::ErrDatabaseNotOpen);
  if (data == nullptr) return std::unexpected(errors::ErrInvalidMapping);
  if (reopenRequired) return std::unexpected(reopenRequired);

  // Beside a writer of another process: the snapshot is published in a slot
  // of the table first, and the mapping made to hold all of it.
  Meta snapshot;
  int slot = -1;
  for (int attempt = 0; beside; ++attempt) {
    auto s = readerTable->AcquireSlot();
    if (!s) return std::unexpected(s.error());
    slot = *s;
    if (!chooseSnapshot(slot, &snapshot)) {
      readerTable->ReleaseSlot(slot);
      return std::unexpected(
          errors::Wrapf(errors::ErrInvalid, "no stable meta page beside the writer"));
    }
    const std::int64_t need = static_cast<std::int64_t>(snapshot.Pgid()) * pageSize;
    if (need <= mappedSize()) break;
    if (std::optional<Error> grown = mmapInPlace(need)) {
      if (!*grown) break;
      readerTable->ReleaseSlot(slot);
      return std::unexpected(*grown);
    }
    // No room in place: a full remap, which waits for this handle's readers.
    readerTable->ReleaseSlot(slot);
    slot = -1;
    meta.unlock();
    mm.unlock();
    if (attempt >= 3) return std::unexpected(errors::ErrInvalidMapping);
    if (Error err = mmap(need)) return std::unexpected(err);
    mm.lock();
    meta.lock();
    if (!opened) return std::unexpected(errors::ErrDatabaseNotOpen);
    if (data == nullptr) return std::unexpected(errors::ErrInvalidMapping);
  }

  auto tx = std::make_unique<Tx>();
  tx->writable = false;
  tx->init(this, slot >= 0 ? &snapshot : nullptr);
  tx->readerSlot = slot;
  tx->mmapHold = std::move(mm);
  if (freelist) freelist->AddReadonlyTXID(tx->meta->Txid());
  tx->beganOn = std::this_thread::get_id();
  ++readerThreads[tx->beganOn];
  meta.unlock();

  if (stats) {
    std::lock_guard<std::shared_mutex> g(statlock);
    stats->TxN++;
    stats->OpenTxN++;
  }
  return tx;
}

std::expected<std::unique_ptr<Tx>, Error> DB::beginRWTx(bool yieldToReaderWait) {
  if (readOnly) return std::unexpected(errors::ErrDatabaseReadOnly);

  std::unique_lock<Mutex> rw(rwlock, std::defer_lock);
  if (!yieldToReaderWait) {
    rw.lock();
  } else if (rwlock.lockUnless([this] { return readersAwaited || closing; })) {
    rw = std::unique_lock<Mutex>(rwlock, std::adopt_lock);
  } else {
    return std::unexpected(closing ? errors::ErrDatabaseNotOpen : ErrRemapWaitsForOwnReader);
  }
  std::lock_guard<Mutex> meta(metalock);
  if (!opened) return std::unexpected(errors::ErrDatabaseNotOpen);
  if (data == nullptr) return std::unexpected(errors::ErrInvalidMapping);
  if (reopenRequired) return std::unexpected(reopenRequired);

  auto tx = std::make_unique<Tx>();
  tx->writable = true;
  tx->init(this);
  tx->rwHold = std::move(rw);
  rwtx = tx.get();
  // The readers of other processes count as the handle's own; when their
  // table cannot be read, nothing is released this time.
  if (!readerTable) {
    freelist->ReleasePendingPages();
  } else if (auto outside = readerTable->LiveTxids()) {
    for (common::Txid t : *outside) freelist->AddReadonlyTXID(t);
    freelist->ReleasePendingPages();
    for (common::Txid t : *outside) freelist->RemoveReadonlyTXID(t);
  }
  return tx;
}

void DB::removeTx(Tx* tx) {
  if (tx->mmapHold.owns_lock()) tx->mmapHold.unlock();
  {
    std::lock_guard<Mutex> g(metalock);
    if (freelist) freelist->RemoveReadonlyTXID(tx->meta->Txid());
    if (tx->readerSlot >= 0 && readerTable) readerTable->ReleaseSlot(tx->readerSlot);
    tx->readerSlot = -1;
    if (auto it = readerThreads.find(tx->beganOn); it != readerThreads.end() && --it->second == 0) {
      readerThreads.erase(it);
    }
  }
  if (stats) {
    std::lock_guard<std::shared_mutex> g(statlock);
    stats->OpenTxN--;
    stats->TxStats.add(tx->stats);
  }
}

namespace {

// Rolls a managed transaction back when its scope is left while it is open,
// also during unwinding; a failure of that rollback while another exception is
// already in flight is dropped.
class ManagedScope {
 public:
  explicit ManagedScope(Tx* tx) : tx_(tx), uncaught_(std::uncaught_exceptions()) {}
  ~ManagedScope() noexcept(false) {
    if (internals(*tx_).db() == nullptr) return;
    internals(*tx_).managed() = false;
    if (std::uncaught_exceptions() > uncaught_) {
      try {
        internals(*tx_).rollback();
      } catch (...) {
      }
    } else {
      internals(*tx_).rollback();
    }
  }
  ManagedScope(const ManagedScope&) = delete;
  ManagedScope& operator=(const ManagedScope&) = delete;

 private:
  Tx* tx_;
  int uncaught_;
};

}  // namespace

namespace {

// Runs `fn` in the managed transaction `begun` of `db`: rolled back when `fn`
// errs (its error is returned) or throws; otherwise committed (writable) or
// rolled back.
Error runManaged(bool writable, std::expected<std::unique_ptr<Tx>, Error> begun,
                 const std::function<Error(Tx&)>& fn) {
  if (!begun) return begun.error();
  std::unique_ptr<Tx> tx = std::move(*begun);
  ManagedScope scope(tx.get());

  internals(*tx).managed() = true;
  Error err = fn(*tx);
  internals(*tx).managed() = false;
  if (err) {
    (void)tx->Rollback();
    return err;
  }
  return writable ? tx->Commit() : tx->Rollback();
}

}  // namespace

Error DB::Update(const std::function<Error(Tx&)>& fn) { return runManaged(true, Begin(true), fn); }

Error DB::View(const std::function<Error(Tx&)>& fn) { return runManaged(false, Begin(false), fn); }

// ---- Group commit ---------------------------------------------------------------

namespace {

// How long a batch's leader watches for calls to join before it sleeps.
constexpr std::chrono::microseconds batchSpin{500};

// A hint to the processor that this thread is waiting in a loop.
inline void pauseCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

// One call of Batch, owned by its caller's stack until `done`.
struct DB::batchCall {
  const std::function<Error(Tx&)>* fn = nullptr;
  Error err;                   // the result, unless `alone` or `thrown`
  std::exception_ptr thrown;   // raised by the shared commit
  bool alone = false;          // failed beside others: the caller runs it alone
};

// Calls gathered into one transaction. The first caller leads it: it takes
// the writer lock, runs the functions of the calls as they join, commits once
// the batch is ready and hands out the results.
struct DB::batch {
  std::chrono::steady_clock::time_point start;
  std::vector<batchCall*> calls;       // in arrival order. Guarded by DB::batchMu.
  bool closed = false;                 // no call joins any more. Guarded by DB::batchMu.
  std::size_t expect = 0;              // as many calls as the last one took: ready then
  std::atomic<std::size_t> count{0};   // calls.size(), for the leader to watch unlocked
  std::condition_variable joined;      // the leader waits for calls to join
  // Full, or as big as the last one. Needs DB::batchMu.
  bool ready() const { return closed || calls.size() >= expect; }
  // Set once every call has its result; the other callers wait on it without
  // a lock, so that they all wake at once and none touches a call after that.
  std::atomic<bool> done{false};
};

Error DB::Batch(const std::function<Error(Tx&)>& fn) {
  // A caller that holds a read-only transaction would wait for a batch whose
  // remap waits for that transaction: it runs alone, and stops waiting for
  // the writer lock when a remap waits for the readers.
  bool holdsReader;
  {
    std::lock_guard<Mutex> g(metalock);
    holdsReader = readerThreads.contains(std::this_thread::get_id());
  }
  if (holdsReader) return runManaged(true, beginRWTx(/*yieldToReaderWait=*/true), fn);

  batchCall me;
  me.fn = &fn;
  std::shared_ptr<batch> b;
  bool leader = false;
  {
    std::unique_lock<std::mutex> g(batchMu);
    if (!batchOpen) {
      batchOpen = std::make_shared<batch>();
      batchOpen->start = std::chrono::steady_clock::now();
      batchOpen->expect = batchLast > 0 ? batchLast : static_cast<std::size_t>(MaxBatchSize);
      leader = true;
    }
    b = batchOpen;
    b->calls.push_back(&me);
    b->count.store(b->calls.size(), std::memory_order_relaxed);
    if (b->calls.size() >= static_cast<std::size_t>(MaxBatchSize)) {
      b->closed = true;
      batchOpen.reset();
    }
    // Only the call that makes the batch ready wakes the leader: a wake-up per
    // call would cost the leader as many sleeps and the last one's latency.
    if (!leader && b->ready()) b->joined.notify_one();
  }
  if (leader) {
    runBatch(*b);
  } else {
    b->done.wait(false, std::memory_order_acquire);
  }
  if (me.thrown) std::rethrow_exception(me.thrown);
  if (me.alone) return Update(fn);
  return me.err;
}

void DB::endBatchGathering() {
  std::lock_guard<std::mutex> g(batchMu);
  batchClosing = true;
  if (batchOpen) batchOpen->joined.notify_all();
}

void DB::runBatch(batch& b) {
  // The calls of the transaction: those taken so far while it gathers, then
  // all of them, then those left after failures.
  std::vector<batchCall*> run;
  // Every call gets its result, whatever happens here.
  struct Deliver {
    batch& b;
    ~Deliver() {
      b.done.store(true, std::memory_order_release);
      b.done.notify_all();
    }
  } deliver{b};

  // The first call's arrival plus the delay, saturated at the clock's end (a
  // delay of nanoseconds::max() waits without end).
  const auto latest = std::chrono::steady_clock::time_point::max();
  const auto deadline = MaxBatchDelay >= latest - b.start ? latest : b.start + MaxBatchDelay;
  bool closed = false;
  // Ends the gathering: no call joins any more, and `run` holds every call.
  auto close = [&] {
    std::lock_guard<std::mutex> g(batchMu);
    b.closed = true;
    if (batchOpen.get() == &b) batchOpen.reset();
    run = b.calls;
    batchLast = run.size();
    closed = true;
  };
  // Adds the calls that joined since to `run`; true once the batch is ready:
  // full, as big as the last one, or old enough.
  auto take = [&] {
    std::lock_guard<std::mutex> g(batchMu);
    run.insert(run.end(), b.calls.begin() + static_cast<std::ptrdiff_t>(run.size()),
               b.calls.end());
    return b.ready() || batchClosing || std::chrono::steady_clock::now() >= deadline;
  };

  // The writer lock first: calls join while it is awaited, and while the
  // functions of the calls that joined already run.
  std::expected<std::unique_ptr<Tx>, Error> begun = std::unexpected(Error());
  std::exception_ptr beginThrew;
  try {
    begun = Begin(true);
  } catch (...) {
    beginThrew = std::current_exception();
  }

  try {
    if (beginThrew) std::rethrow_exception(beginThrew);
    for (;;) {
      if (!begun) {
        if (!closed) close();
        for (batchCall* c : run) c->err = begun.error();
        return;
      }
      std::unique_ptr<Tx> tx = std::move(*begun);
      ManagedScope scope(tx.get());
      bool failed = false;
      bool threw = false;
      std::size_t ran = 0;
      // Runs the functions of run[ran, end). A failing call goes back to its
      // caller; the functions after it still run, so that one more round
      // without every call that failed in this one usually commits. A
      // function that throws may leave the transaction broken: nothing runs
      // after it.
      auto runTo = [&](std::size_t end) {
        for (; ran < end && !threw; ++ran) {
          tx->managed = true;
          Error err;
          try {
            err = (*run[ran]->fn)(*tx);
          } catch (...) {
            threw = true;
          }
          tx->managed = false;
          if (err || threw) {
            run[ran]->alone = true;
            failed = true;
          }
        }
      };
      if (!closed) {
        // Gathering. The callers of the last batch are waking up now; the
        // leader runs their functions as they join for a short while, then
        // sleeps until the batch is ready, so that neither its own wake-up
        // nor the functions delay the commit. A failed function stops the
        // running, not the gathering: the batch holds the same calls.
        const auto spinUntil = std::min(deadline, std::chrono::steady_clock::now() + batchSpin);
        bool ready = take();
        runTo(run.size());
        while (!ready && std::chrono::steady_clock::now() < spinUntil) {
          if (b.count.load(std::memory_order_relaxed) > run.size()) {
            ready = take();
            runTo(run.size());
          } else {
            pauseCpu();
          }
        }
        if (!ready) {
          std::unique_lock<std::mutex> g(batchMu);
          b.joined.wait_until(g, deadline, [&] { return b.ready() || batchClosing; });
        }
        close();
      }
      runTo(run.size());
      if (!failed) {
        Error err = tx->Commit();
        for (batchCall* c : run) c->err = err;
        return;
      }
      // The failed calls go back to their callers; the others run again
      // without them.
      std::erase_if(run, [](const batchCall* c) { return c->alone; });
      if (threw) {
        tx->rollback();
      } else {
        (void)tx->Rollback();
      }
      if (run.empty()) return;
      begun = Begin(true);
    }
  } catch (...) {
    std::exception_ptr ep = std::current_exception();
    if (!closed) close();
    for (batchCall* c : run) c->thrown = ep;
  }
}

}  // namespace tembra
