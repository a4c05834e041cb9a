// The engine's error type and its fixed error values.
//
// An Error is either empty (no error) or refers to one immutable record holding
// a message and an optional cause. Fixed values (ErrTimeout, ...) are distinct
// records created once; two Errors compare equal only when they refer to the
// same record, so callers compare with `err == errors::ErrTimeout`. Wrapping
// adds a context text in front of the cause's message and keeps the cause
// reachable through Cause() and Is().
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tembra::errors {

class [[nodiscard]] Error {
 public:
  // The empty error: "no error".
  Error() = default;

  // A new, distinct error value with the given message.
  static Error New(std::string message);

  // A new error whose message is `context + ": " + cause.Message()` and whose
  // cause is `cause` (the "%w" of a wrapped error). Wrapping an empty error
  // yields an empty error.
  static Error Wrap(std::string_view context, const Error& cause);

  // A new error with an already formatted message that keeps `cause` reachable,
  // for texts where the cause does not stand at the end.
  static Error WithCause(std::string message, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; "<nil>" for the empty error, as "%v" prints it.
  const std::string& Message() const;

  // The wrapped cause, or the empty error.
  Error Cause() const;

  // True when this error or any error in its cause chain is `target`.
  bool Is(const Error& target) const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Is(err, target): err or one of its causes is target.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Formats `format` with `args` and wraps `cause` under that context.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// The fixed error values of the engine.
extern const Error ErrDatabaseNotOpen;     // "database not open"
extern const Error ErrInvalid;             // "invalid database"
extern const Error ErrInvalidMapping;      // "database isn't correctly mapped"
extern const Error ErrVersionMismatch;     // "version mismatch"
extern const Error ErrChecksum;            // "checksum error"
extern const Error ErrTimeout;             // "timeout"
extern const Error ErrTxNotWritable;       // "tx not writable"
extern const Error ErrTxClosed;            // "tx closed"
extern const Error ErrDatabaseReadOnly;    // "database is in read-only mode"
extern const Error ErrFreePagesNotLoaded;  // "free pages are not pre-loaded"
extern const Error ErrBucketNotFound;      // "bucket not found"
extern const Error ErrBucketExists;        // "bucket already exists"
extern const Error ErrBucketNameRequired;  // "bucket name required"
extern const Error ErrKeyRequired;         // "key required"
extern const Error ErrKeyTooLarge;         // "key too large"
extern const Error ErrValueTooLarge;       // "value too large"
extern const Error ErrMaxSizeReached;      // "database reached maximum size"
extern const Error ErrIncompatibleValue;   // "incompatible value"
extern const Error ErrNestingTooDeep;      // "buckets nested deeper than 1000 levels"

}  // namespace tembra::errors

// "{}" prints an error's message ("<nil>" for the empty error).
template <>
struct fmt::formatter<tembra::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const tembra::errors::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
