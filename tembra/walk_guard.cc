// The guard of a bounded walk over nested buckets (see walk_guard.h).
#include "tembra/walk_guard.h"

#include <algorithm>

#include "tembra/bucket.h"
#include "tembra/internal/common/verify.h"

namespace tembra {

tembra::Cursor WalkGuard::Enter(Bucket& b) {
  const common::Pgid root = b.RootPage();
  // Inline buckets share root 0, so 0 is no repeat: with path 5, 0, 9, entering 5 is fatal and
  // lists 5, 9.
  if (root != 0 && std::find(path_.begin(), path_.end(), root) != path_.end()) {
    std::vector<common::Pgid> roots;
    std::copy_if(path_.begin(), path_.end(), std::back_inserter(roots),
                 [](common::Pgid id) { return id != 0; });
    common::Panicf("page {}: bucket nested in itself (buckets: {})", root, common::VList(roots));
  }
  // Pushed even when 0, so that each Leave pops its own Enter's entry.
  path_.push_back(root);
  tembra::Cursor c = b.Cursor();
  // One set serves every cursor, and Leave does not shrink it.
  c.RecordPages(&pages_);
  return c;
}

void WalkGuard::Leave() {
  if (!path_.empty()) path_.pop_back();
}

}  // namespace tembra
