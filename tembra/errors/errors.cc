// The engine's error type and the table of fixed error values.
#include "tembra/errors/errors.h"

namespace tembra::errors {

// Errors are handles to shared, immutable records, each holding a message and a cause that is
// itself an Error, so records form a singly linked chain ending in an empty one. New, Wrap and
// WithCause each allocate a fresh record, which gives every result its own identity. Is follows
// the chain comparing record addresses, and the fixed values below are such records, built once.
struct Error::Rep {
  std::string message;
  Error cause;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), Error()}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Lets callers wrap a result unconditionally: success stays success instead of becoming a
  // non-empty error.
  if (!cause) return Error();
  std::string message;
  // The 2 is for ": "; context "open" with a 27-character cause message reserves 33.
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  // Unlike Wrap, an empty cause still yields a non-empty error here.
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause}));
}

const std::string& Error::Message() const {
  // Static because the function returns a reference, which must outlive the call even without a
  // record.
  static const std::string nil = "<nil>";
  return rep_ ? rep_->message : nil;
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  // Reached when no record matched; two empty errors match, but an empty target never matches a
  // real error.
  return !rep_ && !target.rep_;
}

const Error ErrDatabaseNotOpen = Error::New("database not open");
const Error ErrInvalid = Error::New("invalid database");
const Error ErrInvalidMapping = Error::New("database isn't correctly mapped");
const Error ErrVersionMismatch = Error::New("version mismatch");
const Error ErrChecksum = Error::New("checksum error");
const Error ErrTimeout = Error::New("timeout");
const Error ErrTxNotWritable = Error::New("tx not writable");
const Error ErrTxClosed = Error::New("tx closed");
const Error ErrDatabaseReadOnly = Error::New("database is in read-only mode");
const Error ErrFreePagesNotLoaded = Error::New("free pages are not pre-loaded");
const Error ErrBucketNotFound = Error::New("bucket not found");
const Error ErrBucketExists = Error::New("bucket already exists");
const Error ErrBucketNameRequired = Error::New("bucket name required");
const Error ErrKeyRequired = Error::New("key required");
const Error ErrKeyTooLarge = Error::New("key too large");
const Error ErrValueTooLarge = Error::New("value too large");
const Error ErrMaxSizeReached = Error::New("database reached maximum size");
const Error ErrIncompatibleValue = Error::New("incompatible value");
const Error ErrNestingTooDeep = Error::New("buckets nested deeper than 1000 levels");

}  // namespace tembra::errors
