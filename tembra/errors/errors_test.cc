// Tests of the engine's error values: messages, identity and wrapping.
#include "tembra/errors/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace tembra::errors {
namespace {

// The tests pin down how error values print, compare and chain. The first runs through the fixed
// values, checking text and pairwise distinctness; the others cover identity against equal text,
// the empty error, and causes reached through several layers of wrapping. They share no state
// beyond the fixed values, which they only read, so their order doesn't matter.
TEST(ErrorsTest, TableMessages) {
  struct Case {
    // A pointer rather than a copy, so the nested loop can tell by address whether two rows name
    // the same variable.
    const Error* err;
    std::string message;
  };
  const Case cases[] = {
      {&ErrDatabaseNotOpen, "database not open"},
      {&ErrInvalid, "invalid database"},
      {&ErrInvalidMapping, "database isn't correctly mapped"},
      {&ErrVersionMismatch, "version mismatch"},
      {&ErrChecksum, "checksum error"},
      {&ErrTimeout, "timeout"},
      {&ErrTxNotWritable, "tx not writable"},
      {&ErrTxClosed, "tx closed"},
      {&ErrDatabaseReadOnly, "database is in read-only mode"},
      {&ErrFreePagesNotLoaded, "free pages are not pre-loaded"},
      {&ErrBucketNotFound, "bucket not found"},
      {&ErrBucketExists, "bucket already exists"},
      {&ErrBucketNameRequired, "bucket name required"},
      {&ErrKeyRequired, "key required"},
      {&ErrKeyTooLarge, "key too large"},
      {&ErrValueTooLarge, "value too large"},
      {&ErrMaxSizeReached, "database reached maximum size"},
      {&ErrIncompatibleValue, "incompatible value"},
      {&ErrNestingTooDeep, "buckets nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err->Message(), c.message);
    EXPECT_TRUE(static_cast<bool>(*c.err));
    EXPECT_EQ(fmt::format("{}", *c.err), c.message);
    // Each value is distinct from every other.
    for (const Case& d : cases) EXPECT_EQ(*c.err == *d.err, c.err == d.err) << c.message;
  }
}

TEST(ErrorsTest, IdentityNotMessage) {
  // Same text as ErrTimeout but a separate record, so neither == nor Is may match.
  const Error same = Error::New("timeout");
  EXPECT_FALSE(same == ErrTimeout);
  EXPECT_FALSE(same.Is(ErrTimeout));
  // Copying shares the record, so identity survives the copy.
  const Error copy = ErrTimeout;
  EXPECT_TRUE(copy == ErrTimeout);
}

TEST(ErrorsTest, EmptyError) {
  const Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.Message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  EXPECT_TRUE(none == Error());
  EXPECT_FALSE(none.Is(ErrTimeout));
  // The empty error ends every cause chain, yet it must not count as a cause.
  EXPECT_FALSE(ErrTimeout.Is(none));
  EXPECT_TRUE(Error::Wrap("context", none).ok());
}

TEST(ErrorsTest, WrappingKeepsTheCause) {
  const Error inner = Wrapf(ErrChecksum, "meta page {}", 1);
  // Builds a three-record chain: outer, inner, ErrChecksum.
  const Error outer = Error::Wrap("open", inner);
  EXPECT_EQ(inner.Message(), "meta page 1: checksum error");
  EXPECT_EQ(outer.Message(), "open: meta page 1: checksum error");
  // Equality looks at the outermost record only; finding the cause takes Is.
  EXPECT_FALSE(outer == ErrChecksum);
  EXPECT_TRUE(outer.Is(ErrChecksum));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(outer.Is(ErrInvalid));
  EXPECT_TRUE(outer.Cause() == inner);
  EXPECT_TRUE(inner.Cause() == ErrChecksum);
  // A value made by New has no cause, so the chain stops here.
  EXPECT_TRUE(ErrChecksum.Cause().ok());

  // The cause's text sits mid-message, which Wrap can't produce, and the message is kept exactly
  // as given.
  const Error custom = Error::WithCause("unmap error: checksum error (retry)", ErrChecksum);
  EXPECT_EQ(custom.Message(), "unmap error: checksum error (retry)");
  EXPECT_TRUE(custom.Is(ErrChecksum));
}

}  // namespace
}  // namespace tembra::errors
