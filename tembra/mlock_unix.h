// Platform glue of the handle: locking the mapped file into memory.
#pragma once

#include <cstdint>

#include "tembra/errors/errors.h"

namespace tembra {

class DB;

// Locks the first min(db.datasz, fileSize) bytes of the current mapping into
// memory. Engine-internal.
errors::Error mlock(DB& db, std::int64_t fileSize);
// Unlocks the first min(db.datasz, fileSize) bytes of the current mapping;
// nothing without a mapping. Engine-internal.
errors::Error munlock(DB& db, std::int64_t fileSize);

}  // namespace tembra
