// Conversions of stored data that older versions of the node wrote: the block index
// kept inside the block database's own rows, and the unspent-output set kept one row
// per transaction. Both run at start, before the chain is shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"

namespace blockchain {

// The block database's bucket of block locations; old versions put the header
// after the 12-byte location.
inline constexpr std::string_view v1BlockIndexBucketName = "ffldb-blockidx";
inline constexpr size_t blockHdrOffset = 12;
inline constexpr size_t v1BlockIndexRowSize = blockHdrOffset + 80;
// The version-1 unspent-output set: one row per transaction.
inline constexpr std::string_view v1UtxoSetBucketName = "utxoset";

// One block met while converting the old block index.
struct blockChainContext {
    std::optional<chainhash::Hash> parent;
    std::vector<chainhash::Hash> children;
    int32_t height = -1;
    bool mainChain = false;
};

using blockTree = std::unordered_map<chainhash::Hash, blockChainContext, chainhash::Hasher>;

// Rewrites the old block index as "blockheaderidx" rows (status 3 on the main chain,
// 1 elsewhere) and cuts the old rows to their locations, in one update: all or
// nothing.
base::Error migrateBlockIndex(database::DB& db);
// A context for every row's block and for every previous-block hash named.
base::Result<blockTree> readBlockTree(database::Bucket& v1BlockIdxBucket);
// Heights from the genesis block (the child of the zero hash) outwards.
base::Error determineBlockHeights(blockTree& blocks);
// Marks the blocks from the tip down to the genesis block.
base::Error determineMainChainBlocks(blockTree& blocks, const chainhash::Hash& tip);

// The outputs of one version-1 row by index, each entry carrying only the coinbase
// flag. Fails with a deserialisation error.
base::Result<std::map<uint32_t, UtxoEntryRef>> deserializeUtxoEntryV0(base::ByteSpan serialized);

// Converts the version-1 set in batches of about 200,000 outputs, each batch one
// update that also deletes the converted rows, so an interrupted run resumes where
// it stopped. errInterruptRequested when interrupted.
base::Error upgradeUtxoSetToV2(database::DB& db, const base::ChanPtr<std::monostate>& interrupt);

}  // namespace blockchain
