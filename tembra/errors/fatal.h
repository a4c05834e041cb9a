// The engine's fatal error: how damage and broken invariants surface.
//
// A page that does not identify itself, an element that points outside its
// page, keys out of order on a page the writer reads, a broken invariant of the
// engine's own: none of these is returned as an Error. The operation that meets
// one raises a FatalError carrying a message that names what was met (an
// assertion's message begins "assertion failed: "). Clean-ups arranged on the
// way still run: DB::Update rolls its transaction back and frees the writer
// lock before the exception leaves it. DB::Open never raises one (it returns
// an error wrapping ErrInvalid instead); Get, cursor moves, puts, deletes and
// commits may. Only the consistency check catches it, turning it into a
// finding; a program that does not catch it ends, and one that does should
// stop using the handle for writes.
//
//   try {
//     err = db->Update(fn);
//   } catch (const tembra::errors::FatalError& e) {
//     fmt::print(stderr, "panic: {}\n", e.what());
//     return 2;
//   }
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tembra::errors {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(std::string message) : std::runtime_error(std::move(message)) {}
};

// Raises a FatalError carrying `message` as it stands.
[[noreturn]] void Panic(std::string message);

// Raises a FatalError with the formatted message.
template <typename... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args) {
  Panic(fmt::format(format, std::forward<Args>(args)...));
}

// Assert(condition, format, args...): when `condition` is false, raises a
// FatalError whose message is "assertion failed: " followed by the formatted
// message. Formatting happens only on failure.
template <typename... Args>
inline void Assert(bool condition, fmt::format_string<Args...> format, Args&&... args) {
  if (!condition) [[unlikely]] {
    Panic("assertion failed: " + fmt::format(format, std::forward<Args>(args)...));
  }
}

// Bytes as a double-quoted text with backslash escapes, the "%q" of the
// engine's messages: printable characters stand as they are, the usual control
// escapes, \xNN for other bytes below 0x20, 0x7f and bytes that are not valid
// UTF-8, \u00NN for C1 controls.
std::string Quote(std::string_view s);

}  // namespace tembra::errors
