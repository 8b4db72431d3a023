// The transaction index: every main-chain transaction by hash, as the region of its
// block it occupies. Blocks are named by 32-bit IDs kept in the block-ID buckets,
// which the address index reads as well.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "blockchain/indexers/common.h"

namespace indexers {

inline constexpr std::string_view idByHashIndexBucketName = "idbyhashidx";
inline constexpr std::string_view hashByIDIndexBucketName = "hashbyididx";
inline constexpr std::string_view txIndexKey = "txbyhashidx";
inline constexpr std::string_view txIndexName = "transaction index";

// Block ID, offset and length of a transaction, little-endian.
inline constexpr size_t txEntrySize = 12;

// "no entry in the block ID index".
extern const base::Error errNoBlockIDEntry;

class TxIndex final : public Indexer, public DeferredWriter, public BatchStager {
  public:
    explicit TxIndex(database::DB* db) : db_(db) {}

    base::Error ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>& stxos) override;
    base::Error Create(database::Tx& dbTx) override;
    base::Error DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>& stxos) override;
    // Finds the highest block ID in use.
    base::Error Init() override;
    std::string Key() const override { return std::string(txIndexKey); }
    base::Error Migrate(database::DB&, const InterruptChan&) override { return {}; }
    std::string Name() const override { return std::string(txIndexName); }
    StartBlockInfo StartBlock() const override { return {}; }

    // The region of the transaction in its block, in a read-only view of its own; none
    // for a hash without entry. Safe from any task.
    base::Result<std::optional<database::BlockRegion>> TxBlockRegion(const chainhash::Hash& hash);

    // The highest block ID in use by the committed state; 0 when no block is indexed.
    // Changes of a transaction count once it commits and are undone when it does not.
    uint32_t curBlockID() const { return curBlockID_; }

  private:
    // Moves the counter inside dbTx, remembering the committed value to go back to
    // should dbTx not commit.
    void setBlockID(database::Tx& dbTx, uint32_t id);

    database::DB* db_;
    uint32_t curBlockID_ = 0;
    database::Tx* pendingTx_ = nullptr;  // the transaction that moved the counter
    std::vector<wire::TxLoc> locs_;      // scratch of the chain's write path
    // While writes are deferred, the entries of the update's blocks, put at its end
    // in key order in one step rather than one by one into the pending rows.
    struct deferredEntry {
        chainhash::Hash hash;
        std::array<uint8_t, txEntrySize> entry;
    };
    database::Tx* deferTx_ = nullptr;
    std::vector<deferredEntry> deferred_;
    // The entries as rows in key order, the later of a hash given twice; sorts them.
    static std::vector<std::pair<base::ByteSpan, base::ByteSpan>> sortedRows(
        std::vector<deferredEntry>& entries);

    // A staged catch-up's entries and block IDs: those being made, and those of the
    // sealed batch that an update puts on another task.
    struct stagedRows {
        std::vector<deferredEntry> entries;
        std::vector<std::pair<chainhash::Hash, uint32_t>> ids;
        // The entries as rows, made when the batch is sealed.
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> rows;
    };
    uint32_t stagedNextID_ = 0;  // 0 when not staging
    stagedRows staged_, sealed_;
    stagedRows retired_;  // the batch stored last, freed while the next one is written

  public:
    void DeferWrites(database::Tx& dbTx) override;
    base::Error WriteDeferred(database::Tx& dbTx) override;
    base::Error StageBlocks(database::Tx& view, stagingContext& ctx,
                            std::span<const stagedBlock> blocks) override;
    void Seal() override;
    base::Error WriteSealed(database::Tx& dbTx) override;
    void EndSealed() override;
    void EndStaging() override;
};

std::shared_ptr<TxIndex> NewTxIndex(database::DB* db);

// Drops the address index and then, when that succeeded, the transaction index with
// the block-ID buckets. An index that does not exist is skipped.
base::Error DropTxIndex(database::DB& db, const InterruptChan& interrupt);

base::Error dbPutBlockIDIndexEntry(database::Tx& dbTx, const chainhash::Hash& hash, uint32_t id);
// Nothing to do, and no error, for a hash without ID.
base::Error dbRemoveBlockIDIndexEntry(database::Tx& dbTx, const chainhash::Hash& hash);
base::Result<uint32_t> dbFetchBlockIDByHash(database::Tx& dbTx, const chainhash::Hash& hash);
// The hash stored under the 4 stored bytes of an ID.
base::Result<chainhash::Hash> dbFetchBlockHashBySerializedID(database::Tx& dbTx,
                                                             base::ByteSpan serializedID);
base::Result<chainhash::Hash> dbFetchBlockHashByID(database::Tx& dbTx, uint32_t id);

// Fills 12 bytes with the ID and the location.
void putTxIndexEntry(uint8_t* target, uint32_t blockID, const wire::TxLoc& loc);
base::Error dbPutTxIndexEntry(database::Tx& dbTx, const chainhash::Hash& txHash,
                              base::ByteSpan serializedData);
// The region a stored entry names; ErrCorruption for one shorter than 12 bytes or
// whose block ID has no hash.
base::Result<database::BlockRegion> deserializeTxIndexEntry(
    const chainhash::Hash& txHash, base::ByteSpan entry,
    const std::function<base::Result<chainhash::Hash>(base::ByteSpan)>& fetchBlockHash);
base::Result<std::optional<database::BlockRegion>> dbFetchTxIndexEntry(
    database::Tx& dbTx, const chainhash::Hash& txHash);
base::Error dbAddTxIndexEntries(database::Tx& dbTx, const vornutil::Block& block, uint32_t blockID);
base::Error dbRemoveTxIndexEntry(database::Tx& dbTx, const chainhash::Hash& txHash);
base::Error dbRemoveTxIndexEntries(database::Tx& dbTx, const vornutil::Block& block);

// Deletes "idbyhashidx" and then "hashbyididx" in one update.
base::Error dropBlockIDIndex(database::DB& db);

}  // namespace indexers
