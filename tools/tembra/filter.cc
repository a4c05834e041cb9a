// The selection of a bucket's elements (see filter.h).
#include "tools/tembra/filter.h"

#include <algorithm>

namespace tembra::cli {

errors::Error ForEachSelected(Bucket& b, const KeyFilter& filter,
                              const std::function<errors::Error(const CursorEntry&)>& fn,
                              WalkGuard* guard) {
  std::int64_t left = filter.limit.value_or(-1);
  if (left == 0) return {};
  std::string_view start = filter.prefix;
  if (filter.from && *filter.from > start) start = *filter.from;
  tembra::Cursor c = guard != nullptr ? guard->Enter(b) : b.Cursor();
  errors::Error err;
  for (auto e = start.empty() ? c.First() : c.Seek(start); e; e = c.Next()) {
    // Keys come in order: the first one outside the prefix or at `to` ends
    // the selection.
    if (!e->Key.starts_with(filter.prefix)) break;
    if (filter.to && e->Key >= std::string_view(*filter.to)) break;
    if ((err = fn(*e))) break;
    if (left > 0 && --left == 0) break;
  }
  if (guard != nullptr) guard->Leave();
  return err;
}

}  // namespace tembra::cli
