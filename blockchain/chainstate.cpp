// Creating the chain state of a new database, and loading an existing one: the
// block index and best chain from the block-index rows, the tip's adaptive
// block-size state and its best-state snapshot.
#include "base/bytes.h"
#include "blockchain/chain.h"
#include "blockchain/chainio.h"
#include "blockchain/chainstateio.h"
#include "blockchain/dberrors.h"
#include "blockchain/log.h"
#include "blockchain/upgrade.h"
#include "database/error.h"

namespace blockchain {

namespace {

base::ByteSpan name(std::string_view s) { return base::AsBytes(s); }

// Drops any fraction of a second, as the snapshot takes whole seconds.
std::chrono::sys_seconds headerTime(const wire::BlockHeader& h) {
    return std::chrono::sys_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(h.Timestamp.time_since_epoch()));
}

}  // namespace

// Sets up the genesis block as tip in memory first, then writes buckets, versions and rows in one
// Update. The best state is among them, and its key is what initChainState later takes as the sign
// of an initialized database.
base::Error BlockChain::createChainState() {
    // The block is copied, so the wrapper does not share the message held by the chain parameters.
    auto genesisBlock =
        vornutil::NewBlock(std::make_shared<wire::MsgBlock>(*chainParams->GenesisBlock));
    genesisBlock->SetHeight(0);
    const wire::BlockHeader& header = genesisBlock->MsgBlock()->Header;
    auto node = newBlockNode(header, nullptr);
    node->status = statusDataStored | statusValid;
    // The index takes over the node; from here on only the returned pointer may be used.
    blockNode* genesis = index.addNode(std::move(node));
    bestChain.SetTip(genesis);

    uint64_t numTxns = genesisBlock->MsgBlock()->Transactions.size();
    uint64_t blockSize = static_cast<uint64_t>(genesisBlock->MsgBlock()->SerializeSize());
    // The transaction count is passed twice because for the first block the block's count and the
    // chain's total are the same. Its own timestamp serves as median time, as there are no
    // ancestors.
    setBestSnapshot(newBestState(*genesis, blockSize, numTxns, numTxns, headerTime(header)));
    auto snapshot = BestSnapshot();

    return db->Update([&](database::Tx& dbTx) -> base::Error {
        auto* meta = dbTx.Metadata();
        for (std::string_view bucket :
             {blockIndexBucketName, hashIndexBucketName, heightIndexBucketName,
              ablaStateIndexBucketName, spendJournalBucketName}) {
            if (auto b = meta->CreateBucket(name(bucket)); !b) return b.error();
        }
        if (auto err = dbPutVersion(dbTx, utxoSetVersionKeyName, latestUtxoSetBucketVersion)) {
            return err;
        }
        if (auto b = meta->CreateBucket(name(utxoSetBucketName)); !b) return b.error();
        if (auto err =
                dbPutVersion(dbTx, spendJournalVersionKeyName, latestSpendJournalBucketVersion)) {
            return err;
        }
        // Written directly, since initChainState returns right after this function and does not
        // reach flushToDB on this path.
        if (auto err = dbStoreBlockNode(dbTx, *genesis)) return err;
        if (auto err = dbPutBlockIndex(dbTx, genesis->hash, 0)) return err;
        if (auto err = dbPutBestState(dbTx, *snapshot, genesis->workSum)) return err;
        // The block itself is stored, but its outputs are not added to the UTXO bucket, which
        // stays empty.
        return dbStoreBlock(dbTx, *genesisBlock);
    });
}

// Works in up to three steps: a View to see what exists, a migration if the block index bucket is
// missing, and a second View that rebuilds the chain in memory. Status changes made during the
// load are written by the flush at the end. It expects a newly built chain, because rows are added
// to the index without checking for nodes already there.
base::Error BlockChain::initChainState(bool fastSync) {
    bool initialized = false;
    bool hasBlockIndex = false;
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto* meta = dbTx.Metadata();
        // Two levels are checked: the outer result tells of a failed read, the inner optional of
        // an absent key. Only the latter leads to creating a new state.
        auto state = meta->Get(name(chainStateKeyName));
        if (!state) return state.error();
        initialized = state->has_value();
        hasBlockIndex = meta->NestedBucket(name(blockIndexBucketName)) != nullptr;
        return {};
    });
    if (err) return err;

    if (!initialized) return createChainState();
    if (!hasBlockIndex) {
        // Runs between the two Views because it takes the database itself and not a transaction.
        if (auto err = migrateBlockIndex(*db)) return err;
    }

    err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto* meta = dbTx.Metadata();
        auto serialized = meta->Get(name(chainStateKeyName));
        if (!serialized) return serialized.error();
        base::Bytes stateBytes = serialized->value_or(base::Bytes{});
        log().Tracef("Serialized chain state: {}", base::HexEncode(stateBytes));
        auto state = deserializeBestChainState(stateBytes);
        if (!state) return state.error();

        log().Infof("Loading block index...");
        auto rows = meta->NestedBucket(name(blockIndexBucketName));
        if (!rows) {
            return database::MakeError(
                database::ErrBucketNotFound,
                fmt::format("bucket {} does not exist", blockIndexBucketName));
        }
        auto cursor = rows->Cursor();
        blockNode* lastNode = nullptr;
        for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
            auto value = cursor->Value();
            if (!value) break;  // nested buckets follow the rows
            auto row = deserializeBlockRow(*value);
            if (!row) return row.error();
            const auto& [header, status] = *row;

            // Rows come in height order, so the parent is usually the row before.
            blockNode* parent = nullptr;
            // Genesis has height 0, the smallest key, so a different first row means that the
            // index is damaged or belongs to another network.
            if (!lastNode) {
                chainhash::Hash hash = header.BlockHash();
                if (hash != chainParams->GenesisHash) {
                    return assertErrorf(
                        "initChainState: Expected first entry in block index to be genesis "
                        "block, found {}",
                        hash);
                }
            } else if (header.PrevBlock == lastNode->hash) {
                parent = lastNode;
            } else {
                // Needed where branches share a height. With rows 3a, 3b, 4a, the row before 4a is
                // 3b, so 3a has to be looked up. A parent is one lower than its child and so has
                // been loaded already; failing to find it means its row is missing.
                parent = index.LookupNode(header.PrevBlock);
                if (!parent) {
                    return assertErrorf("initChainState: Could not find parent for block {}",
                                        header.BlockHash());
                }
            }
            auto node = newBlockNode(header, parent);
            // Restores the status exactly as stored, before the index takes the node.
            node->status = status;
            lastNode = index.addNode(std::move(node));
        }
        // The loop ends in the same way at the last row and on a cursor failure; without this
        // check a partly read index would pass as complete.
        if (auto err = cursor->Err()) return err;
        log().Debugf("Done loading block index");

        // The tip comes from the stored best state and not from comparing work, so a side chain
        // with more work does not replace it here.
        blockNode* tip = index.LookupNode(state->hash);
        if (!tip) {
            return assertErrorf("initChainState: cannot find chain tip {} in block index",
                                state->hash);
        }
        bestChain.SetTip(tip);

        // A stored state replaces the one set at construction. If none is found, the initial state
        // stays in force up to and including the fork height: with a fork at 2, a tip at 2 loads,
        // but a tip at 3 is an error.
        auto abla = dbFetchAblaStateByHeight(dbTx, tip->height);
        if (abla) {
            ablaState = *abla;
        } else if (tip->height > chainParams->ABLAForkHeight) {
            return assertErrorf(
                "initChainState: cannot find ABLA state index for block at height: {}",
                tip->height);
        }

        // A fast sync that has not passed the last checkpoint may not have stored the
        // tip block yet.
        uint64_t blockSize = 0;
        uint64_t numTxns = 0;
        const chaincfg::Checkpoint* last = LatestCheckpoint();
        // With fastSync and a last checkpoint at 5, a tip at 2 is not read and its size and count
        // stay 0; a tip at 6 is. Having no checkpoint also skips the read. Without fastSync the
        // block must be present.
        if (!(fastSync && (!last || last->Height >= tip->height))) {
            auto bytes = dbTx.FetchBlock(tip->hash);
            if (!bytes) return bytes.error();
            wire::MsgBlock block;
            base::BytesReader r(*bytes);
            if (auto err = block.Deserialize(r)) return err;
            blockSize = bytes->size();
            numTxns = block.Transactions.size();
        }

        // Visits the whole chain down to genesis and does not stop at the first valid node,
        // because an unmarked one may lie below it.
        for (blockNode* n = tip; n; n = n->parent) {
            if (index.NodeStatus(n) & statusValid) continue;
            log().Infof(
                "Block {} (height={}) ancestor of chain tip not marked as valid, upgrading to "
                "valid for consistency",
                n->hash, n->height);
            // Changes only the index in memory, as a View cannot write; flushToDB stores it after
            // the View has ended.
            index.SetStatusFlags(n, statusValid);
        }

        // The chain's total transaction count comes from the stored state, so it is right even
        // when the tip block was not read.
        setBestSnapshot(
            newBestState(*tip, blockSize, numTxns, state->totalTxns, tip->CalcPastMedianTime()));
        return {};
    });
    if (err) return err;
    return index.flushToDB();
}

}  // namespace blockchain
