// Platform glue of the handle: locking the mapped file into memory.
#include "tembra/mlock_unix.h"

#include <algorithm>

#include "tembra/db.h"

namespace tembra {

errors::Error mlock(DB& db, std::int64_t fileSize) {
  const std::int64_t n = std::min(db.datasz, fileSize);
  if (db.dataref == nullptr || n <= 0) return {};
  return db.file->Mlock(db.dataref, static_cast<std::size_t>(n));
}

errors::Error munlock(DB& db, std::int64_t fileSize) {
  if (db.dataref == nullptr) return {};
  const std::int64_t n = std::min(db.datasz, fileSize);
  if (n <= 0) return {};
  return db.file->Munlock(db.dataref, static_cast<std::size_t>(n));
}

}  // namespace tembra
