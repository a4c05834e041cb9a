// The verification switch and the renderings of values in the engine's
// messages; the fatal error, Assert and Quote (tembra/errors/fatal.h) are
// available here under tembra::common as well.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tembra/errors/fatal.h"

namespace tembra::common {

// The fatal error and its routines live in the public header of the error
// unit; the engine's code names them here as well.
using errors::Assert;
using errors::FatalError;
using errors::Panic;
using errors::Panicf;
using errors::Quote;

// The verification switch. The environment variable TEMBRA_VERIFY, lower-cased,
// turns on extra consistency checks: "all" enables every kind, otherwise only
// the kind it names. It is read anew on every call, never cached.
using VerificationType = std::string_view;
inline constexpr std::string_view ENV_VERIFY = "TEMBRA_VERIFY";
inline constexpr VerificationType ENV_VERIFY_ALL = "all";
inline constexpr VerificationType ENV_VERIFY_ASSERT = "assert";

// The value of TEMBRA_VERIFY, lower-cased; empty when unset.
std::string getEnvVerify();

// True when TEMBRA_VERIFY is "all" or equals the lower-cased kind.
bool IsVerificationEnabled(VerificationType kind);

// Runs `check` only when the kind "assert" is enabled.
template <typename F>
inline void Verify(F&& check) {
  if (IsVerificationEnabled(ENV_VERIFY_ASSERT)) std::forward<F>(check)();
}

// Renderings of values as the engine's messages print them with "%v":
// numbers in decimal, lists as "[1 2 3]", maps as "map[k:v k:v]" in ascending
// key order, nested containers likewise. Text prints as it stands.
namespace vformat_internal {

template <typename T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::input_range<T>;

template <typename T>
concept ListLike = std::ranges::input_range<T> && !MapLike<T> &&
                   !std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void Append(std::string& out, const T& v);

template <typename R>
void AppendList(std::string& out, const R& r) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : r) {
    if (!first) out.push_back(' ');
    first = false;
    Append(out, e);
  }
  out.push_back(']');
}

template <typename M>
void AppendMap(std::string& out, const M& m) {
  using Entry = const std::ranges::range_value_t<M>*;
  std::vector<Entry> entries;
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](Entry x, Entry y) { return x->first < y->first; });
  out.append("map[");
  bool first = true;
  for (Entry e : entries) {
    if (!first) out.push_back(' ');
    first = false;
    Append(out, e->first);
    out.push_back(':');
    Append(out, e->second);
  }
  out.push_back(']');
}

template <typename T>
void Append(std::string& out, const T& v) {
  if constexpr (MapLike<T>) {
    AppendMap(out, v);
  } else if constexpr (ListLike<T>) {
    AppendList(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace vformat_internal

// "[e1 e2 ...]" for any range.
template <typename R>
std::string VList(const R& range) {
  std::string out;
  vformat_internal::AppendList(out, range);
  return out;
}

// "map[k1:v1 k2:v2]" with the entries in ascending key order, for any map.
template <typename M>
std::string VMap(const M& map) {
  std::string out;
  vformat_internal::AppendMap(out, map);
  return out;
}

}  // namespace tembra::common
