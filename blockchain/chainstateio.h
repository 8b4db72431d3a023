// The chain's records in the metadata bucket of the block database, apart from the
// block-index rows: the best-chain state, the main-chain index by hash and by
// height, the adaptive block-size state per block, the undo journal, the
// unspent-output set with its version and consistency record, and the chain type
// and prune height. Every operation runs inside the caller's transaction (read-only
// for fetches) and returns the database's errors unchanged unless noted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "blockchain/abla_ewma_elastic_buffer.h"
#include "blockchain/blockindex.h"
#include "blockchain/difficulty.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"
#include "vornutil/block.h"

namespace blockchain {

struct BestState;

inline constexpr std::string_view chainStateKeyName = "chainstate";
inline constexpr std::string_view hashIndexBucketName = "hashidx";
inline constexpr std::string_view heightIndexBucketName = "heightidx";
inline constexpr std::string_view ablaStateIndexBucketName = "ablaidx";
inline constexpr std::string_view spendJournalBucketName = "spendjournal";
inline constexpr std::string_view spendJournalVersionKeyName = "spendjournalversion";
inline constexpr std::string_view utxoSetBucketName = "utxosetv2";
inline constexpr std::string_view utxoSetVersionKeyName = "utxosetversion";
inline constexpr std::string_view utxoStateConsistencyKeyName = "utxostateconsistency";
inline constexpr std::string_view blockchainTypeKeyName = "blockchaintype";
inline constexpr std::string_view prunedBlockchainEntryValue = "prunedblockchain";
inline constexpr std::string_view pruneHeightKeyName = "pruneheight";

inline constexpr uint32_t latestUtxoSetBucketVersion = 2;
inline constexpr uint32_t latestSpendJournalBucketVersion = 1;

// Status of the stored unspent-output set, byte 0 of the consistency record.
inline constexpr uint8_t ucsEmpty = 0;         // no record
inline constexpr uint8_t ucsConsistent = 1;    // exactly the set after the recorded block
inline constexpr uint8_t ucsFlushOngoing = 2;  // a flush from the recorded block began
inline constexpr uint8_t ucsNbCodes = 3;
inline constexpr size_t utxoStateConsistencySize = 1 + chainhash::HashSize;

// ---- Version keys: u32 LE.

// 0 when the key is absent; a value shorter than 4 bytes is ErrCorruption.
base::Result<uint32_t> dbFetchVersion(database::Tx& dbTx, std::string_view key);
base::Error dbPutVersion(database::Tx& dbTx, std::string_view key, uint32_t version);
// The stored version; an absent (or 0) one is stored as defaultVersion and returned.
base::Result<uint32_t> dbFetchOrCreateVersion(database::Tx& dbTx, std::string_view key,
                                              uint32_t defaultVersion);

// ---- Best-chain state: hash (32), height (u32 LE), total transactions (u64 LE),
// n (u32 LE), the work sum as n big-endian bytes without leading zeros.

struct bestChainState {
    chainhash::Hash hash;
    uint32_t height = 0;
    uint64_t totalTxns = 0;
    cpp_int workSum;
};

base::Bytes serializeBestChainState(const bestChainState& state);
// ErrCorruption "corrupt best chain state" for a short value.
base::Result<bestChainState> deserializeBestChainState(base::ByteSpan serialized);
base::Error dbPutBestState(database::Tx& dbTx, const BestState& snapshot, const cpp_int& workSum);

// ---- Main-chain index: "hashidx" maps hash to height (u32 LE), "heightidx" height
// (u32 LE) to hash.

base::Error dbPutBlockIndex(database::Tx& dbTx, const chainhash::Hash& hash, int32_t height);
base::Error dbRemoveBlockIndex(database::Tx& dbTx, const chainhash::Hash& hash, int32_t height);
// errNotInMainChain "block %s is not in the main chain" when absent.
base::Result<int32_t> dbFetchHeightByHash(database::Tx& dbTx, const chainhash::Hash& hash);

// ---- Adaptive block-size state after each main-chain block: 16 bytes under the
// height (u32 LE), control block size then elastic buffer size, u64 LE each.

base::Error dbPutABLAStateIndex(database::Tx& dbTx, const ABLAState& state, int32_t height);
base::Error dbRemoveABLAStateIndex(database::Tx& dbTx, int32_t height);
// errNotInMainChain "no ABLA state at height %d exists" when absent; ErrCorruption
// "corrupt ABLA state" for a row of another length.
base::Result<ABLAState> dbFetchAblaStateByHeight(database::Tx& dbTx, int32_t height);

// ---- Consistency record of the unspent-output set: status code, block hash.

struct utxoStateConsistency {
    uint8_t code = ucsEmpty;
    std::optional<chainhash::Hash> hash;  // none for ucsEmpty
};

base::Error dbPutUtxoStateConsistency(database::Tx& dbTx, uint8_t code,
                                      const chainhash::Hash& hash);
base::Result<utxoStateConsistency> deserializeUtxoStateConsistency(base::ByteSpan serialized);
// Code ucsEmpty and no hash when there is no record.
base::Result<utxoStateConsistency> dbFetchUtxoStateConsistency(database::Tx& dbTx);

// ---- Chain type and prune height.

base::Error dbPutBlockchainType(database::Tx& dbTx, base::ByteSpan value);
base::Result<std::optional<base::Bytes>> dbFetchBlockchainType(database::Tx& dbTx);
base::Error dbPutPruneHeight(database::Tx& dbTx, uint32_t height);
// 0 when absent; a value shorter than 4 bytes is ErrCorruption.
base::Result<uint32_t> dbFetchPruneHeight(database::Tx& dbTx);

// ---- The unspent-output set ("utxosetv2").

// The stored output, or none. A value that does not decode is ErrCorruption
// "corrupt utxo entry for %v: %v".
base::Result<UtxoEntryRef> dbFetchUtxoEntry(database::Tx& dbTx, const wire::OutPoint& outpoint);
// The set's bucket, for many reads through one transaction; it must not outlive the
// transaction. Fails as dbFetchUtxoEntry does when the bucket is missing.
base::Result<std::unique_ptr<database::Bucket>> dbUtxoSetBucket(database::Tx& dbTx);
// dbFetchUtxoEntry through the bucket dbUtxoSetBucket gave.
base::Result<UtxoEntryRef> dbFetchUtxoEntry(database::Bucket& utxoSet,
                                            const wire::OutPoint& outpoint);
// dbFetchUtxoEntry of each outpoint, in order, each failure its own, the bucket's
// reads made in one pass.
std::vector<base::Result<UtxoEntryRef>> dbFetchUtxoEntries(
    database::Bucket& utxoSet, std::span<const wire::OutPoint> outpoints);
// Stores every entry; a missing or spent one fails the whole call with an
// AssertError (the caller's update then rolls back).
base::Error dbPutUtxoEntries(database::Tx& dbTx, const utxoEntryMap& entries);
// The same for entries the caller picked out of a map.
base::Error dbPutUtxoEntries(database::Tx& dbTx,
                             std::span<const utxoEntryMap::value_type* const> entries);
// Deletes in list order; stops at the first failure.
base::Error dbDeleteUtxoEntries(database::Tx& dbTx, const std::vector<wire::OutPoint>& outpoints);

// ---- Undo journal ("spendjournal", keyed by block hash).

// The block's spent outputs in input order. A value that does not decode is
// ErrCorruption "corrupt spend information for %v: %v"; a missing value for a block
// whose transactions after the coinbase have inputs is an AssertError.
base::Result<std::vector<SpentTxOut>> dbFetchSpendJournalEntry(database::Tx& dbTx,
                                                               const vornutil::Block& block);
base::Error dbPutSpendJournalEntry(database::Tx& dbTx, const chainhash::Hash& blockHash,
                                   const std::vector<SpentTxOut>& stxos);
base::Error dbRemoveSpendJournalEntry(database::Tx& dbTx, const chainhash::Hash& blockHash);

// ---- Stored blocks.

// The stored block of the node's hash, its height set from the node.
base::Result<std::shared_ptr<vornutil::Block>> dbFetchBlockByNode(database::Tx& dbTx,
                                                                  const blockNode& node);
// Stores the block's bytes unless the block is stored already.
base::Error dbStoreBlock(database::Tx& dbTx, const vornutil::Block& block);

}  // namespace blockchain
