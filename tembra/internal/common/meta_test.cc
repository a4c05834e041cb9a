// Tests of the meta record: field layout, checksum, validation order and the
// write into a page buffer.
#include "tembra/internal/common/meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tembra/internal/common/verify.h"
#include "tembra/testutil/fatal.h"

namespace tembra::common {
namespace {

using testutil::PanicText;

// The meta of a new file's page 1: root 3, free list 2, high-water mark 4.
Meta NewFileMeta() {
  Meta m;
  m.SetMagic(Magic);
  m.SetVersion(Version);
  m.SetPageSize(4096);
  m.SetRootBucket(InBucket(3, 0));
  m.SetFreelist(2);
  m.SetPgid(4);
  m.SetTxid(1);
  // Computed after the other setters, because the sum covers the fields they fill. A test that
  // changes a covered field afterwards leaves this checksum stale until it sets a new one or calls
  // Write.
  m.SetChecksum(m.Sum64());
  return m;
}

TEST(MetaTest, FieldsSitAtTheirPageOffsets) {
  std::vector<char> buf(4096, 0);
  Page p(buf.data());
  Meta m = NewFileMeta();
  // This leaves the checksum from NewFileMeta out of date. Write recomputes it in m itself, which
  // is why the table below can take its last expected value from m.Sum64().
  m.SetRootBucket(InBucket(3, 0x77));
  m.Write(p);
  struct Field {
    std::size_t pageOffset;
    std::size_t width;
    std::uint64_t want;
  };
  // Page offsets are record offsets plus the 16-byte page header: the checksum at page offset 72
  // is byte 56 of the record.
  const Field fields[] = {
      {16, 4, 0xED0CDAED}, {20, 4, 2}, {24, 4, 4096}, {28, 4, 0}, {32, 8, 3},
      {40, 8, 0x77},       {48, 8, 2}, {56, 8, 4},    {64, 8, 1}, {72, 8, m.Sum64()},
  };
  for (const Field& f : fields) {
    // Zeroed for each field because a 4-byte field fills only the low half of got on a
    // little-endian machine; leftover high bytes would spoil the comparison.
    std::uint64_t got = 0;
    std::memcpy(&got, buf.data() + f.pageOffset, f.width);
    EXPECT_EQ(got, f.want) << "page offset " << f.pageOffset;
  }
  // The record is read in place from the page.
  const Meta* in = p.Meta();
  EXPECT_EQ(reinterpret_cast<const char*>(in), buf.data() + 16);
  EXPECT_EQ(in->Txid(), 1u);
  EXPECT_EQ(in->RootBucket(), InBucket(3, 0x77));
  EXPECT_EQ(in->Validate(), errors::Error());
}

TEST(MetaTest, Sum64IsFnv1aOverTheFirst56Bytes) {
  EXPECT_EQ(Meta().Sum64(), 0x8ac123d6f7dce585ull);  // 56 zero bytes
  Meta m = NewFileMeta();
  m.SetTxid(1);
  EXPECT_EQ(m.Sum64(), 0x264c351a5179480full);
  m.SetChecksum(12345);  // the checksum itself is not covered
  EXPECT_EQ(m.Sum64(), 0x264c351a5179480full);
}

// Cases with two faults pin the order of the checks. A wrong magic with version 1 reports
// ErrInvalid, so magic comes before version; version 1 with a bad checksum reports
// ErrVersionMismatch, so version comes before the checksum.
TEST(MetaTest, ValidateOrder) {
  struct Case {
    std::string name;
    std::uint32_t magic, version;
    bool goodChecksum;
    errors::Error want;
  };
  const Case cases[] = {
      {"valid", Magic, 2, true, errors::Error()},
      {"magic and version wrong", 0xDEADBEEF, 1, true, errors::ErrInvalid},
      {"magic wrong, checksum wrong", 0, 2, false, errors::ErrInvalid},
      {"version 1, checksum wrong", Magic, 1, false, errors::ErrVersionMismatch},
      {"version 3", Magic, 3, true, errors::ErrVersionMismatch},
      {"checksum wrong", Magic, 2, false, errors::ErrChecksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta m = NewFileMeta();
    m.SetMagic(c.magic);
    m.SetVersion(c.version);
    // Summed after magic and version are in place, so a good checksum matches the altered record
    // and only the intended field is at fault. Flipping one bit of the sum is certain to give a
    // mismatch.
    m.SetChecksum(c.goodChecksum ? m.Sum64() : m.Sum64() ^ 1);
    EXPECT_EQ(m.Validate(), c.want) << m.Validate().Message();
  }
}

TEST(MetaTest, EveryByteOfTheRecordIsChecked) {
  for (std::size_t i = 0; i < Meta::Size; ++i) {
    Meta m = NewFileMeta();
    // The checksum is deliberately not refreshed. A flip in bytes 8 to 55 changes the computed
    // sum, and one in bytes 56 to 63 changes the stored sum, so both end as ErrChecksum.
    m.Data()[i] ^= 0x40;
    const errors::Error want = i < 4   ? errors::ErrInvalid
                               : i < 8 ? errors::ErrVersionMismatch
                                       : errors::ErrChecksum;  // flags and checksum included
    EXPECT_EQ(m.Validate(), want) << "byte " << i;
  }
  // Page bytes after the record do not take part.
  std::vector<char> buf(4096, 0);
  Meta m = NewFileMeta();
  m.Write(Page(buf.data()));
  // The header takes 16 bytes and the record 64, so byte 80 is the first one past the record.
  buf[80] = 1;
  buf[4095] = 1;
  EXPECT_EQ(Page(buf.data()).Meta()->Validate(), errors::Error());
}

// An odd txid goes to page 1 and an even one to page 0: txid 7 gives id 1 and txid 8 gives id 0.
// Consecutive transactions therefore alternate between the two meta pages.
TEST(MetaTest, WritePicksThePageByParityAndSetsTheKind) {
  struct Case {
    Txid txid;
    Pgid wantId;
  };
  for (const Case c : {Case{7, 1}, Case{8, 0}, Case{0, 0}, Case{1, 1}}) {
    std::vector<char> buf(4096, 0);
    Page p(buf.data());
    p.SetFlags(FreelistPageFlag);  // replaced, not combined
    // Neither 0 nor 1, so the id check below can pass only if Write stored the id.
    p.SetId(55);
    Meta m = NewFileMeta();
    m.SetTxid(c.txid);
    // A zero checksum makes the final Validate depend on Write having computed the sum.
    m.SetChecksum(0);
    m.Write(p);
    EXPECT_EQ(p.Id(), c.wantId) << c.txid;
    EXPECT_EQ(p.Flags(), MetaPageFlag);
    EXPECT_EQ(p.Count(), 0);
    EXPECT_EQ(p.Overflow(), 0u);
    EXPECT_EQ(m.Checksum(), m.Sum64());  // the record keeps its new checksum
    EXPECT_EQ(std::memcmp(buf.data() + 16, m.Data(), 64), 0);
    EXPECT_EQ(p.Meta()->Validate(), errors::Error());
  }
}

// Root and free-list ids must be strictly below the high-water mark, so an id equal to it already
// panics. PgidNoFreelist is exempt although it is the largest possible id.
TEST(MetaTest, WriteChecksTheHighWaterMark) {
  struct Case {
    Pgid root, freelist, pgid;
    std::string panic;
  };
  const Case cases[] = {
      {3, PgidNoFreelist, 4, "<none>"},
      {3, 2, 4, "<none>"},
      {3, 4, 4, "freelist pgid (4) above high water mark (4)"},
      {4, 2, 4, "root bucket pgid (4) above high water mark (4)"},
      {4, 4, 4, "root bucket pgid (4) above high water mark (4)"},  // root wins
      {9, 10, 4, "root bucket pgid (9) above high water mark (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    std::vector<char> buf(4096, 0);
    Meta m = NewFileMeta();
    m.SetRootBucket(InBucket(c.root, 0));
    m.SetFreelist(c.freelist);
    m.SetPgid(c.pgid);
    EXPECT_EQ(PanicText([&] { m.Write(Page(buf.data())); }), c.panic);
  }
}

TEST(MetaTest, AccessorsAndCopy) {
  Meta m = NewFileMeta();
  m.IncTxid();
  EXPECT_EQ(m.Txid(), 2u);
  m.DecTxid();
  // The second decrement takes the txid below its starting value: 1 to 2, back to 1, then 0.
  m.DecTxid();
  EXPECT_EQ(m.Txid(), 0u);
  EXPECT_TRUE(m.IsFreelistPersisted());
  m.SetFreelist(PgidNoFreelist);
  EXPECT_FALSE(m.IsFreelistPersisted());
  Meta dest;
  m.Copy(&dest);
  EXPECT_EQ(std::memcmp(dest.Data(), m.Data(), 64), 0);
  EXPECT_EQ(dest.PageSize(), 4096u);
  EXPECT_EQ(dest.Pgid(), 4u);
}

}  // namespace
}  // namespace tembra::common
