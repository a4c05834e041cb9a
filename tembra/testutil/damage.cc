// Page-level reads and writes of a closed database file, for damage tests.
#include "tembra/testutil/damage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tembra::testutil {
namespace {

using common::Meta;
using common::Page;
using common::Pgid;

// An open descriptor for the span of one helper call.
class Fd {
 public:
  // If open fails, the constructor throws and the destructor does not run, so close is not called
  // on a negative descriptor. O_CLOEXEC keeps the descriptor out of programs the test process may
  // exec.
  Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) fail("open " + path);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // Returns exactly `n` bytes or throws: a short pread resumes at `off + done`, and one
  // interrupted by a signal is retried.
  std::string Read(std::int64_t off, std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd_, out.data() + done, n - done, off + static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail("pread");
      // pread reports end of file as 0 without setting errno, so this case has its own message.
      // FilePageSize relies on the throw to end its probing.
      if (r == 0) throw std::runtime_error("damage helper: read past the end of the file");
      done += static_cast<std::size_t>(r);
    }
    return out;
  }

  // Continues after short writes and flushes before returning. Bytes of the file outside the given
  // range keep their content.
  void Write(std::int64_t off, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t r = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 off + static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) fail("pwrite");
      done += static_cast<std::size_t>(r);
    }
    if (::fsync(fd_) != 0) fail("fsync");
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error("damage helper: " + what + ": " + std::strerror(errno));
  }
  int fd_;
};

// `off` is the start of a page; the meta record lies behind the page header. The record is not
// validated here, so callers that need a good one check it themselves.
Meta metaAt(Fd& f, std::int64_t off) {
  const std::string b = f.Read(off + static_cast<std::int64_t>(common::PageHeaderSize), Meta::Size);
  Meta m;
  std::memcpy(m.Data(), b.data(), Meta::Size);
  return m;
}

std::int64_t pageOffset(const std::string& path, Pgid id) {
  return static_cast<std::int64_t>(id) * FilePageSize(path);
}

}  // namespace

int FilePageSize(const std::string& path) {
  Fd f(path, O_RDONLY);
  Meta m0 = metaAt(f, 0);
  // Validate() returns an error value, so `!` means the record is valid.
  if (!m0.Validate()) return static_cast<int>(m0.PageSize());
  // Meta page 1 sits one page further; try the usual page sizes.
  for (std::int64_t ps = 1024; ps <= 65536; ps *= 2) {
    try {
      Meta m1 = metaAt(f, ps);
      // Page 1 starts at an offset equal to the page size, so the right probe finds a record
      // naming its own offset. With 4096-byte pages, 1024 and 2048 land inside page 0 and 4096
      // matches.
      if (!m1.Validate() && m1.PageSize() == ps) return static_cast<int>(ps);
    } catch (const std::runtime_error&) {
      // If the file is too short for a record at this offset, it is too short at the larger ones
      // as well.
      break;
    }
  }
  throw std::runtime_error("damage helper: no valid meta page in " + path);
}

std::string ReadPage(const std::string& path, Pgid id, std::uint32_t count) {
  const int ps = FilePageSize(path);
  Fd f(path, O_RDONLY);
  const std::int64_t off = static_cast<std::int64_t>(id) * ps;
  // The length of the run is known only from its header, so the first page is read alone. With
  // overflow 2 and 4096-byte pages, `count` becomes 3 and the second read returns 12288 bytes from
  // the same offset.
  if (count == 0) {
    std::string head = f.Read(off, static_cast<std::size_t>(ps));
    const std::uint32_t overflow = Page(head.data()).Overflow();
    if (overflow == 0) return head;
    count = overflow + 1;
  }
  return f.Read(off, static_cast<std::size_t>(count) * ps);
}

void WritePage(const std::string& path, Pgid id, std::string_view bytes) {
  const std::int64_t off = pageOffset(path, id);
  Fd f(path, O_RDWR);
  f.Write(off, bytes);
}

void DamagePage(const std::string& path, Pgid id, const std::function<void(Page)>& damage) {
  std::string bytes = ReadPage(path, id);
  // The callback changes a copy in memory. If it throws, WritePage is not reached and the file
  // stays as it was; the checks inside OverwriteKey's callback depend on this.
  damage(Page(bytes.data()));
  WritePage(path, id, bytes);
}

Meta ReadMeta(const std::string& path, int which) {
  const int ps = FilePageSize(path);
  Fd f(path, O_RDONLY);
  return metaAt(f, static_cast<std::int64_t>(which) * ps);
}

Meta CurrentMeta(const std::string& path) {
  const Meta m0 = ReadMeta(path, 0);
  const Meta m1 = ReadMeta(path, 1);
  const bool ok0 = !m0.Validate();
  const bool ok1 = !m1.Validate();
  // With txids 12 and 13 in pages 0 and 1, page 1 wins; on equal txids page 0 is taken.
  if (ok0 && ok1) return m1.Txid() > m0.Txid() ? m1 : m0;
  if (ok0) return m0;
  if (ok1) return m1;
  throw std::runtime_error("damage helper: no valid meta page in " + path);
}

common::Pgids StoredFreelist(const std::string& path) {
  const Meta m = CurrentMeta(path);
  if (!m.IsFreelistPersisted()) return {};
  std::string bytes = ReadPage(path, m.Freelist());
  return Page(bytes.data()).FreelistPageIds().ToPgids();
}

void RewriteFreelist(const std::string& path, const common::Pgids& ids) {
  const Meta m = CurrentMeta(path);
  if (!m.IsFreelistPersisted()) throw std::runtime_error("damage helper: no stored free list");
  DamagePage(path, m.Freelist(), [&](Page p) {
    std::size_t slot = 0;
    // Three ids give a header count of 3, with the ids directly behind the header. From the
    // sentinel value upwards, the count field holds the sentinel, the real count fills the first
    // slot, and the ids start one slot later. A size equal to the sentinel must take the second
    // form, or it would read as the marker.
    if (ids.size() < common::FreelistCountSentinel) {
      p.SetCount(static_cast<std::uint16_t>(ids.size()));
    } else {
      p.SetCount(common::FreelistCountSentinel);
      common::StoreAt<std::uint64_t>(p.Data() + common::PageHeaderSize, ids.size());
      slot = 1;
    }
    char* at = p.Data() + common::PageHeaderSize + slot * common::pgidSize;
    for (Pgid id : ids) {
      common::StoreAt(at, id);
      at += common::pgidSize;
    }
  });
}

std::vector<Element> PageElements(const std::string& path, Pgid id) {
  std::string bytes = ReadPage(path, id);
  const Page p(bytes.data());
  std::vector<Element> out;
  if (p.IsBranchPage()) {
    for (common::branchPageElement e : p.BranchPageElements()) {
      // Key and value are copied into strings because the page buffer is gone once this function
      // returns.
      out.push_back(Element{std::string(e.Key()), {}, 0, e.Pgid()});
    }
  } else if (p.IsLeafPage()) {
    for (common::leafPageElement e : p.LeafPageElements()) {
      out.push_back(Element{std::string(e.Key()), std::string(e.Value()), e.Flags(), 0});
    }
  } else {
    throw std::runtime_error("damage helper: page is neither branch nor leaf");
  }
  return out;
}

void OverwriteKey(const std::string& path, Pgid id, std::uint16_t index, std::string_view key) {
  DamagePage(path, id, [&](Page p) {
    if (index >= p.Count()) throw std::runtime_error("damage helper: no such element");
    char* at = nullptr;
    std::size_t size = 0;
    if (p.IsBranchPage()) {
      const common::branchPageElement e = p.BranchPageElement(index);
      // The key's position is counted from the element's own header, not from the start of the
      // page.
      at = e.Data() + e.Pos();
      size = e.Ksize();
    } else if (p.IsLeafPage()) {
      const common::leafPageElement e = p.LeafPageElement(index);
      at = e.Data() + e.Pos();
      size = e.Ksize();
    } else {
      throw std::runtime_error("damage helper: page is neither branch nor leaf");
    }
    // The stored key size and the positions of other data are not adjusted, so only a key of equal
    // length fits.
    if (size != key.size()) throw std::runtime_error("damage helper: key length differs");
    std::memcpy(at, key.data(), key.size());
  });
}

}  // namespace tembra::testutil
