// Platform glue of the handle specific to Linux: the data-only flush and the
// early start of writing a range out.
#pragma once

#include <cstdint>

#include "tembra/errors/errors.h"

namespace tembra {

class DB;

// Flushes the file's data to stable storage (fdatasync) through the handle's
// file. Engine-internal.
errors::Error fdatasync(DB& db);
// Asks the storage to start writing [offset, offset + length) of the file out
// (File::StartWriteback); no flush. Engine-internal.
errors::Error startWriteback(DB& db, std::int64_t offset, std::int64_t length);

}  // namespace tembra
