// The consistency check: a walk over the database as one transaction sees it
// that reports every structural fault it finds, and never changes anything.
//
// Faults reported, one error each:
//   - a page id held twice by the free-page list          "page N: already freed"
//   - a page both reachable from a tree and free           "page N: reachable freed"
//   - a page reached twice                                 "page N: multiple references ..."
//     (the walk does not enter it again)
//   - a bucket whose root is on the path of buckets walked  "page N: bucket nested in itself ..."
//   - a branch path deeper than 64 pages                    "page N: tree deeper than 64 levels ..."
//   - buckets nested deeper than MaxBucketDepth             "page N: bucket K: buckets nested ..."
//   - a page beyond the high-water mark                    "page N: out of bounds: ..."
//   - a meta or free-list page inside a tree               "page N: invalid type: ..."
//   - a page neither reachable nor free                    "page N: unreachable unfreed"
//   - keys out of order within a page, across siblings, or against the parent's
//     separator keys                                       "...key[i]=(hex)..."
// A fatal engine error met during the walk (a page that does not identify
// itself, for example) ends the walk and arrives as one panicked finding.
//
// The free-page list compared with: the writer's is the handle's list; a
// reader's is the free-list page stored in its own snapshot. A reader of a
// file that stores no list compares with the handle's list only while that
// list is its snapshot's (no writer open, nothing committed since it began);
// otherwise, and always on a read-only handle, the pages no tree reaches are
// its free pages, and the three free-list findings cannot arise.
//
// The walk runs in a task of its own and hands the findings over through a
// channel without room (tembra/chan.h), closed after the last one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tembra/chan.h"
#include "tembra/errors/errors.h"
#include "tembra/internal/common/page.h"

namespace tembra {

class Tx;
class Bucket;

// Renders keys (and values) in the check's messages.
class KVStringer {
 public:
  virtual ~KVStringer() = default;
  virtual std::string KeyToString(std::string_view key) const = 0;
  virtual std::string ValueToString(std::string_view value) const = 0;
};

// The default renderer: every byte as two lower-case hexadecimal digits, high
// half first, nothing in between; an empty key renders as "". Stateless.
class hexKvStringer final : public KVStringer {
 public:
  std::string KeyToString(std::string_view key) const override;
  std::string ValueToString(std::string_view value) const override;
};

// The shared instance of hexKvStringer.
std::shared_ptr<const KVStringer> HexKVStringer();

// The settings of one check.
struct checkConfig {
  // Renders keys in the messages; never null once the defaults are set.
  std::shared_ptr<const KVStringer> kvStringer = HexKVStringer();
  // 0: the whole database; otherwise only the subtree under this page and the
  // buckets found in it.
  common::Pgid pageId = 0;
  // When set, raised by the number of pages (overflow pages included) each
  // tree page reached adds, as the walk reaches it; other threads may read it
  // while the check runs.
  std::shared_ptr<std::atomic<std::int64_t>> pagesReached;
  // false: a fatal error met in the walk (a page that fails its self-check,
  // an element outside its page) ends the check as one panicked finding.
  // true: such an error is a panicked finding of its own (each message once),
  // the subtree behind it is skipped, and the walk goes on with the others,
  // so that every damaged page it can reach is reported.
  bool all = false;
};

// Changes a checkConfig; Tx::Check applies its options in order after the defaults.
using CheckOption = std::function<void(checkConfig&)>;

// Renders keys with `kv` (shared with the check's task, which may outlive the caller's copy).
CheckOption WithKVStringer(std::shared_ptr<const KVStringer> kv);
// Checks only the subtree under page `id`.
CheckOption WithPageId(common::Pgid id);
// Goes on past damaged pages, reporting each (checkConfig::all).
CheckOption WithAllDamage();
// Counts the tree pages the walk reaches into `n` (shared with the check's
// task), for showing the progress of a long check.
CheckOption WithPagesReached(std::shared_ptr<std::atomic<std::int64_t>> n);

// A fatal error caught by the check. `reason` is what it was raised with: a
// text (a FatalError's message) or an error value.
struct panicked {
  std::variant<std::string, errors::Error> reason;

  // An error reason's own message; otherwise "panic: " followed by the text.
  std::string Error() const;
  // The finding as an error value with the message Error(), recognised by
  // IsPanicked().
  errors::Error AsError() const;
};

// True for the findings made by panicked::AsError.
bool IsPanicked(const errors::Error& err);

// The queue of one check's findings.
using CheckQueue = Chan<errors::Error>;

// Page ids reached by the walk, each mapped to the id of the page (first page
// of a run) that covers it.
using ReachableMap = std::unordered_map<common::Pgid, common::Pgid>;

// Runs the reachability and key-order walk of the bucket tree under `bucket`
// (nested buckets included) in a task of its own, with an empty freed set and
// hexadecimal key rendering, entering every page it reaches into `reachable`.
// Returns the queue of its findings; a fatal error in the walk is rethrown by
// the queue's Receive after the findings. `reachable` must outlive the queue
// and may be read once the queue is closed. `tx` must stay open until then.
CheckQueue checkBucketReachability(Tx& tx, Bucket& bucket, ReachableMap& reachable);

}  // namespace tembra
