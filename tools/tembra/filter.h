// The selection of a bucket's elements that `keys`, `dump` and the other
// listing subcommands take from --prefix, --from, --to and --limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/errors/errors.h"
#include "tembra/walk_guard.h"

namespace tembra::cli {

// The elements whose keys start with `prefix`, are not less than `from` and
// are less than `to`, in key order, at most `limit` of them. Every condition
// left empty selects everything; all of them combine.
struct KeyFilter {
  std::string prefix = {};
  std::optional<std::string> from = {};
  std::optional<std::string> to = {};
  std::optional<std::int64_t> limit = {};

  // True when the filter selects every element.
  bool Whole() const { return prefix.empty() && !from && !to && !limit; }
};

// Calls `fn` with every element of `b` that `filter` selects, in key order,
// and returns the first error of `fn`. The walk starts at the first key the
// filter can select and stops at the first one past it, or as soon as `fn` has
// been called `limit` times: pages beyond the selection are not read.
// `guard`, when given, is the bounded walk `b` is part of (walk_guard.h):
// `b` is entered into it for the walk and left afterwards.
errors::Error ForEachSelected(Bucket& b, const KeyFilter& filter,
                              const std::function<errors::Error(const CursorEntry&)>& fn,
                              WalkGuard* guard = nullptr);

}  // namespace tembra::cli
