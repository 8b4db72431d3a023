// Building the chain object at start-up.
#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/fastsync.h"
#include "blockchain/log.h"

namespace blockchain {

// Builds the chain in a fixed order: the stored state is loaded first because the later steps work
// from its tip, and the first step that fails ends the start with its error. config is an output
// too, as FastSync is overwritten with the mode really taken.
base::Result<std::shared_ptr<BlockChain>> New(Config& config) {
    auto made = newBlockChain(config);
    if (!made) return made;
    std::shared_ptr<BlockChain> chain = std::move(*made);
    chain->utxoCache = newUtxoCache(config.DB, config.UtxoCacheMaxSize);

    if (auto err = chain->initChainState(config.FastSync)) return base::Fail(err);

    blockNode* tip = chain->bestChain.Tip();
    const chaincfg::Checkpoint* last = chain->LatestCheckpoint();
    // Fast sync applies only while the tip is not past the latest checkpoint: with a checkpoint at
    // height 100, a tip at 100 still qualifies and one at 101 does not.
    bool fastSync = config.FastSync && last && last->Height >= tip->height;
    config.FastSync = fastSync;
    // Refused before the stored set is emptied and the chain marked pruned, so that
    // the node still starts without the option.
    if (fastSync &&
        (!last->UtxoSetHash || last->UtxoSetSources.empty() || last->UtxoSetSize == 0)) {
        return base::Fail(assertErrorf("chain with {} params does not support fastsync mode",
                                       chain->chainParams->Name));
    }

    if (auto err =
            chain->utxoCache->InitConsistentState(tip, &chain->index, fastSync, config.Interrupt)) {
        return base::Fail(err);
    }
    if (auto err = chain->maybeUpgradeDbBuckets(config.Interrupt)) return base::Fail(err);

    // The mark is stored as well as set in memory, so a later start without either option finds it
    // in the other branch and still treats the chain as pruned.
    if (config.Prune || fastSync) {
        auto err = config.DB->Update([](database::Tx& dbTx) {
            return dbPutBlockchainType(dbTx, base::AsBytes(prunedBlockchainEntryValue));
        });
        if (err) return base::Fail(err);
        chain->isPruned = true;
    } else {
        auto err = config.DB->View([&](database::Tx& dbTx) -> base::Error {
            auto type = dbFetchBlockchainType(dbTx);
            if (!type) return type.error();
            // With no stored type, or a different one, isPruned is left as it was.
            if (*type && std::string_view(reinterpret_cast<const char*>((*type)->data()),
                                          (*type)->size()) == prunedBlockchainEntryValue) {
                chain->isPruned = true;
            }
            return {};
        });
        if (err) return base::Fail(err);
    }

    // The indexes are neither built nor kept on a pruned chain.
    if (chain->isPruned) chain->indexManager.reset();
    if (chain->indexManager) {
        if (auto err = chain->indexManager->Init(*chain, config.Interrupt)) return base::Fail(err);
    }

    if (auto err = chain->initThresholdCaches()) return base::Fail(err);

    if (chain->pruneMode) {
        if (auto err = chain->Prune()) return base::Fail(err);
    }

    if (config.ReIndexChainState) {
        log().Infof("Re-indexing UTXO set from disk. This will take a while...");
        if (auto err = chain->ReIndexChainState()) return base::Fail(err);
        log().Infof("Re-indexing complete");
    }

    // last is not null here, since fastSync is true only when a checkpoint was found. The start
    // comes after every step that can return an error, so a failed New never leaves fast sync
    // running.
    if (fastSync) startFastSync(chain, *last, config.Proxy);

    // Read again so that the log shows the tip as the steps above left it, not the one read before
    // them.
    tip = chain->bestChain.Tip();
    log().Infof("Chain state (height {}, hash {}, totaltx {}, work {})", tip->height, tip->hash,
                chain->BestSnapshot()->TotalTxns, tip->workSum.str());
    return chain;
}

}  // namespace blockchain
