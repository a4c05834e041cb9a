// The db command.
#include "tools/orvane-tool/db_command.h"

#include <chrono>
#include <memory>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/tx.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/flags.h"

namespace orvane {

using tembra::errors::Error;

namespace {

// Closes the database when the command returns normally; the result of
// closing is not looked at. A fatal line ends the process without it.
class CloseOnReturn {
 public:
  explicit CloseOnReturn(tembra::DB* db) : db_(db) {}
  ~CloseOnReturn() { (void)db_->Close(); }
  // A copy would close the same database a second time.
  CloseOnReturn(const CloseOnReturn&) = delete;
  CloseOnReturn& operator=(const CloseOnReturn&) = delete;

 private:
  tembra::DB* db_;
};

}  // namespace

std::optional<SetSpec> splitSetValue(std::string_view set) {
  size_t first = set.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  // A value ending at its first colon, such as "b:", searches from the end of the text and finds
  // nothing.
  size_t second = set.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // For "b:key:v" the colons are at 1 and 5, so the key has length 5 - 1 - 1 = 3. An empty part is
  // kept, as in "b:k:".
  return SetSpec{std::string(set.substr(0, first)),
                 std::string(set.substr(first + 1, second - first - 1)),
                 std::string(set.substr(second + 1))};
}

void runDB(const std::vector<std::string>& args) {
  FlagSet flags("db");
  std::string* dbPath = flags.String("db", "", "Path to StovarDB file");
  std::string* set = flags.String("set", "", "bucket:key:json-value");
  flags.Parse(args);

  // Both flag checks come before the open, so a bad call creates no file. An empty flag value
  // counts as missing.
  if (dbPath->empty() || set->empty()) fatalLine("--db and --set are required");
  std::optional<SetSpec> entry = splitSetValue(*set);
  if (!entry) fatalLine("Invalid --set format. Use bucket:key:json-value");

  tembra::Options options;
  // Bounds the wait for a file locked elsewhere; the open then fails.
  options.Timeout = std::chrono::seconds(1);
  auto opened = tembra::DB::Open(*dbPath, 0600, &options);
  if (!opened) fatalf("Failed to open StovarDB: {}", opened.error());
  std::unique_ptr<tembra::DB> db = std::move(*opened);
  // Declared after db, so it is destroyed first and closes the database while the object still
  // exists.
  CloseOnReturn closer(db.get());

  // Bucket creation and the write share one transaction: if Put refuses the key, as with "new::v",
  // the new bucket is not kept either.
  Error err = db->Update([&](tembra::Tx& tx) -> Error {
    auto bucket = tx.CreateBucketIfNotExists(entry->bucket);
    if (!bucket) return bucket.error();
    return (*bucket)->Put(entry->key, entry->value);
  });
  if (err) fatalf("Failed to write to StovarDB: {}", err);

  logf("[OK] Wrote {}:{} to {}", entry->bucket, entry->key, *dbPath);
}

}  // namespace orvane
