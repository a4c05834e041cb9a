// Platform glue of the handle specific to Linux: the data-only flush.
#pragma once

#include "tembra/errors/errors.h"

namespace tembra {

class DB;

// Flushes the file's data to stable storage (fdatasync) through the handle's
// file. Engine-internal.
errors::Error fdatasync(DB& db);

}  // namespace tembra
