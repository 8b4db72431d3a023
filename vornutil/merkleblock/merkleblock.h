// Merkle blocks: proofs that some transactions belong to a block, built for a set of
// transaction ids (transaction-output proofs) and checked when received.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chaincfg/chainhash/chainhash.h"
#include "vornutil/block.h"
#include "vornutil/merkleblock/partialtree.h"
#include "wire/msgmerkleblock.h"

namespace merkleblock {

// Hashes transaction ids that others chose (a request's list) with SipHash under a
// key drawn once per process, so that they cannot be picked to collide in a table.
struct KeyedHasher {
    size_t operator()(const chainhash::Hash& h) const;
};
using TxIDSet = std::unordered_set<chainhash::Hash, KeyedHasher>;

// The merkle block message of a built tree under the block's header.
wire::MsgMerkleBlock calcBlock(const wire::BlockHeader& header, const MerkleBlock& mb);

// The proof for the transactions whose ids are in txids, and their positions in
// ascending order. The block must hold at least one transaction.
std::pair<wire::MsgMerkleBlock, std::vector<uint32_t>> NewMerkleBlockWithTxnSet(
    const vornutil::Block& block, const std::vector<chainhash::Hash>& txids);

// True when every id of txids is a transaction of the block (txids holds no
// duplicates).
bool TxInSet(const std::vector<chainhash::Hash>& txids, const vornutil::Block& block);

// The reader of a received proof.
PartialBlock NewMerkleBlockFromMsg(const wire::MsgMerkleBlock& msg);

}  // namespace merkleblock
