// The guard of a walk over a bucket and its nested buckets that must stay
// bounded by the file it reads (a dump, a compaction), however a damaged file
// links its pages.
#pragma once

#include <unordered_set>
#include <vector>

#include "tembra/cursor.h"
#include "tembra/internal/common/page.h"

namespace tembra {

class Bucket;

// One walk in key order over a bucket and, depth first, its nested buckets,
// each through a cursor from First with Next (Enter ... Leave around each
// bucket). The walk enters every page of the file at most once, so it is
// bounded by the file's size, not by the number of paths a damaged file's
// pages form:
//   - a page entered a second time, by any cursor of the walk, is fatal
//     ("page N: multiple references: ..."), whether a branch lists a page
//     another branch lists too or two buckets share a root;
//   - a bucket whose root page is that of a bucket on the walk's path is
//     fatal ("page N: bucket nested in itself (buckets: [...])"), a loop
//     that the walk would follow for ever;
//   - nesting deeper than MaxBucketDepth is fatal when the bucket is opened
//     (Bucket::openBucket), so a recursive walk recurses at most that deep.
// For read-only transactions, or buckets that do not change while walked.
class WalkGuard {
 public:
  // A cursor over `b`, which becomes the innermost bucket of the walk's
  // path. Fatal as above when `b`'s root is on the path.
  tembra::Cursor Enter(Bucket& b);
  // Ends the innermost bucket's walk.
  void Leave();

 private:
  std::unordered_set<common::Pgid> pages_;
  std::vector<common::Pgid> path_;  // root page ids, outermost first (0: inline)
};

}  // namespace tembra
