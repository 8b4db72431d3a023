// The merkle tree over a block's transactions, built whole into one flat array so
// that callers can take any branch from it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/workerpool.h"
#include "blockchain/merkle/merkle.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornutil/tx.h"

namespace blockchain {

// n itself when it is a power of two (or 0), else the next power of two above it.
int nextPowerOfTwo(int n);

// For n transactions and p = nextPowerOfTwo(n): 2p - 1 entries, the n transaction
// hashes first, empty entries up to p, then each level of parents in turn; the last
// entry is the root. An odd node is paired with itself; a pair whose left entry is
// empty gives an empty parent. No transactions give an empty array.
std::vector<std::optional<chainhash::Hash>> BuildMerkleTreeStore(
    const std::vector<std::shared_ptr<vornutil::Tx>>& transactions);

// The root BuildMerkleTreeStore ends with (zero for no transactions), its subtrees of
// chunk leaves (a power of two) hashed on the pool's workers.
chainhash::Hash MerkleRootOnWorkers(const std::vector<std::shared_ptr<vornutil::Tx>>& transactions,
                                    base::WorkerPool& pool = base::WorkerPool::Shared(),
                                    size_t chunk = 1024);

}  // namespace blockchain
