// The assertion routine and the verification switch, and the engine's fatal
// error: a broken invariant or a page that does not
// identify itself. It is thrown, never returned; clean-ups run through RAII.
// Only the consistency check catches it (turning it into a finding); at the top
// of a program it ends the process with "panic: <message>" and exit status 2.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace tembra::common {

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

}  // namespace tembra::common
