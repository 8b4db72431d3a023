#pragma once

#include <leveldb/env.h>

namespace ffldb {

// LevelDB keeps a block it read from a memory-mapped table out of its block cache, so
// each read of it checks the block's checksum again, in software. The files of this
// environment hand their bytes over in the caller's buffer instead, which LevelDB
// caches once the checksum has passed. It lives as long as the process.
leveldb::Env* CachedReadsEnv();

}  // namespace ffldb
