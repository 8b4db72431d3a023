#pragma once

// Loading an unspent-output snapshot into the cache, proven by its multiset hash.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"

namespace blockchain {

class utxoCache;

// Longest script a snapshot record may carry.
inline constexpr uint32_t maxSnapshotScriptLen = 1000000;

// Streams the snapshot file at path into cache on workers tasks and returns the
// multiset hash of all its records. Reading stops at the first failure (of the
// reader or of any worker); every worker is joined before it returns, and the
// first failure is the one reported. bytesRead counts the bytes read so far.
base::Result<chainhash::Hash> loadUtxoSnapshot(utxoCache& cache, const std::string& path,
                                               int workers, std::atomic<uint64_t>& bytesRead);

// "%d/%d MiB (%.2f%%)" of the verification progress line, counting from 1.
std::string verificationProgressText(uint64_t bytesRead, uint32_t expectedSize);

}  // namespace blockchain
