// Platform glue of the handle specific to Linux: the data-only flush.
#include "tembra/stovar_linux.h"

#include "tembra/db.h"

namespace tembra {

errors::Error fdatasync(DB& db) { return db.file->Datasync(); }

}  // namespace tembra
