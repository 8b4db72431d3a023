// The pairwise merkle node hash, kept apart from the chain package so that merkle
// proofs can use it without linking the chain.
#pragma once

#include "chaincfg/chainhash/chainhash.h"

namespace blockchain {

// Double SHA-256 of left's 32 bytes followed by right's, both in internal order.
// Pass the same hash twice for a node without a right child.
chainhash::Hash HashMerkleBranches(const chainhash::Hash& left, const chainhash::Hash& right);

}  // namespace blockchain
