// Platform glue of the handle specific to Linux: the data-only flush and the
// early start of writing a range out.
#include "tembra/stovar_linux.h"

#include "tembra/db.h"
#include "tembra/internal/access.h"

namespace tembra {

errors::Error fdatasync(DB& db) { return internals(db).file()->Datasync(); }

errors::Error startWriteback(DB& db, std::int64_t offset, std::int64_t length) {
  return internals(db).file()->StartWriteback(offset, length);
}

}  // namespace tembra
