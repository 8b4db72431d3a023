// The index manager: the chain's one way to the optional indexes. It keeps every
// enabled index in step with the main chain, block by block inside the chain's own
// database updates, and at start-up finishes interrupted drops, creates, migrates,
// rewinds and catches up the indexes, each step an update of its own so that an
// interruption leaves a state the next start resumes from.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "blockchain/chain.h"
#include "blockchain/indexers/common.h"

namespace indexers {

// Tip records go before the index is called, so a block never lands twice.
base::Error dbIndexConnectBlock(database::Tx& dbTx, Indexer& indexer, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>& stxos);
base::Error dbIndexDisconnectBlock(database::Tx& dbTx, Indexer& indexer,
                                   const vornutil::Block& block,
                                   const std::vector<blockchain::SpentTxOut>& stxos);

// What the start-up work reads of the chain.
class chainSource {
  public:
    virtual ~chainSource() = default;
    virtual bool MainChainHasBlock(const chainhash::Hash& hash) = 0;
    virtual int32_t BestHeight() = 0;
    // The main-chain block at the height, its height set.
    virtual base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t height) = 0;
    // One spent output per input of every transaction but the coinbase, in block order.
    virtual base::Result<std::vector<blockchain::SpentTxOut>> FetchSpendJournal(
        const vornutil::Block& block) = 0;
};

// Offered by an index whose ConnectBlock has work that needs the block alone.
class ConnectPreparer {
  public:
    virtual ~ConnectPreparer() = default;
    // Starts that work on the workers; a ConnectBlock of the same block takes it.
    virtual void Prepare(const std::shared_ptr<vornutil::Block>& block) = 0;
    // Waits for the work, if any is left, and drops it.
    virtual void EndPrepared() = 0;
};

// The catch-up connects up to this many blocks, or blocks until they hold this many
// transactions, in one update.
inline constexpr size_t catchUpBatchBlocks = 2000;
inline constexpr size_t catchUpBatchTxs = 50000;
// When every index behind can stage its rows, a batch is smaller: its update is written
// while the next one is made, so the last write is all that is left to wait for.
inline constexpr size_t catchUpStagedBatchTxs = 5000;
// The first batch is smaller, so that the store has work early.
inline constexpr size_t catchUpFirstBatchTxs = 1250;

class Manager final : public blockchain::IndexManager {
  public:
    // The indexes in the order the node's start-up lists them.
    Manager(database::DB* db, std::vector<std::shared_ptr<Indexer>> enabledIndexes)
        : db(db),
          enabledIndexes(std::move(enabledIndexes)),
          stagedBatchTxs(catchUpStagedBatchTxs) {}

    // Every enabled index in order; the first error ends the call, and the chain's
    // update then fails as a whole.
    base::Error ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>& stxos) override;
    base::Error DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>& stxos) override;
    void PrepareConnect(const std::shared_ptr<vornutil::Block>& block) override;
    void EndPrepared() override;
    // The start-up work; runs once while the chain is built, before any other task
    // uses the chain or the indexes.
    base::Error Init(blockchain::BlockChain& chain,
                     const blockchain::InterruptChan& interrupt) override;
    base::Error initWith(chainSource& chain, const InterruptChan& interrupt);

    database::DB* db;
    std::vector<std::shared_ptr<Indexer>> enabledIndexes;
    // Transactions per update of a staged catch-up.
    size_t stagedBatchTxs;

  private:
    base::Error maybeFinishDrops(const InterruptChan& interrupt);
    base::Error maybeCreateIndexes(database::Tx& dbTx);
    base::Error rewind(Indexer& indexer, chainSource& chain, const InterruptChan& interrupt);
    base::Error catchUp(chainSource& chain, const InterruptChan& interrupt);
    struct catchUpState;
    base::Error catchUpStaged(catchUpState& st, const std::vector<BatchStager*>& stagers);
};

std::shared_ptr<Manager> NewManager(database::DB* db,
                                    std::vector<std::shared_ptr<Indexer>> enabledIndexes);

// Keys deleted per update by a drop, bounding the size of one write transaction.
inline constexpr int maxDeletionsPerUpdate = 2000000;

// Deletes every entry of the index, then its buckets and tip record, in resumable
// steps behind a drop marker. An index without tip record is left alone.
base::Error dropIndex(database::DB& db, std::string_view idxKey, std::string_view idxName,
                      const InterruptChan& interrupt);

namespace internal {
// dropIndex with another bound on the keys deleted per update.
base::Error dropIndex(database::DB& db, std::string_view idxKey, std::string_view idxName,
                      const InterruptChan& interrupt, int deletionsPerUpdate);
}  // namespace internal

}  // namespace indexers
