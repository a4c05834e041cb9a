// Platform glue of the handle: locking the mapped file into memory.
#include "tembra/mlock_unix.h"

#include <algorithm>

#include "tembra/db.h"
#include "tembra/internal/access.h"

namespace tembra {

errors::Error mlock(DB& db, std::int64_t fileSize) {
  // A mapping may extend past the end of the file: with 32768 bytes mapped and a 16384-byte file,
  // only 16384 are locked.
  const std::int64_t n = std::min(internals(db).datasz(), fileSize);
  // A negative length must stop here, since the cast below would turn it into a huge size.
  if (internals(db).dataref() == nullptr || n <= 0) return {};
  return internals(db).file()->Mlock(internals(db).dataref(), static_cast<std::size_t>(n));
}

errors::Error munlock(DB& db, std::int64_t fileSize) {
  if (internals(db).dataref() == nullptr) return {};
  // Uses the mapping as it is now, so unlock before a remap replaces it.
  const std::int64_t n = std::min(internals(db).datasz(), fileSize);
  if (n <= 0) return {};
  return internals(db).file()->Munlock(internals(db).dataref(), static_cast<std::size_t>(n));
}

}  // namespace tembra
