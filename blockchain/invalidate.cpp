// Changes to the chain made on request rather than on a block's arrival: marking a
// block invalid or valid again, the start-up prune, rolling the unspent set back
// for inspection, and rebuilding it from the stored blocks.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/log.h"

namespace blockchain {

namespace {

base::Result<std::shared_ptr<vornutil::Block>> fetchBlock(database::DB& db,
                                                          const blockNode& node) {
    std::shared_ptr<vornutil::Block> block;
    auto err = db.View([&](database::Tx& dbTx) -> base::Error {
        auto b = dbFetchBlockByNode(dbTx, node);
        if (!b) return b.error();
        block = std::move(*b);
        return {};
    });
    if (err) return base::Fail(err);
    return block;
}

bool descendsFrom(const blockNode* node, const blockNode* ancestor) {
    return node->height > ancestor->height && node->Ancestor(ancestor->height) == ancestor;
}

}  // namespace

base::Error BlockChain::invalidateBlock(notifyingOperation& op, const chainhash::Hash& hash) {
    blockNode* node = index.LookupNode(hash);
    if (!node) return base::Errorf("block {} is not known", hash);
    if (KnownInvalid(index.NodeStatus(node))) return base::Errorf("block {} is already invalid", hash);
    if (!node->parent) return base::Errorf("block {} has no parent", hash);

    index.SetStatusFlags(node, statusValidateFailed);
    index.UnsetStatusFlags(node, statusValid);

    // Off the best chain the mark alone is enough: a reorganisation that meets the
    // block's descendants marks them then.
    if (!bestChain.contains(node)) {
        flushIndexOrWarn();
        return {};
    }

    auto [detach, attach] = getReorganizeNodes(node->parent);
    if (auto err = reorganizeChain(op, detach, attach)) return err;
    for (blockNode* n : detach) {
        index.SetStatusFlags(n, statusInvalidAncestor);
        index.UnsetStatusFlags(n, statusValid);
    }
    flushIndexOrWarn();
    return {};
}

base::Error BlockChain::InvalidateBlock(const chainhash::Hash& hash) {
    notifyingOperation op(*this);
    return invalidateBlock(op, hash);
}

base::Error BlockChain::reconsiderBlock(notifyingOperation& op, const chainhash::Hash& hash) {
    blockNode* node = index.LookupNode(hash);
    if (!node) return base::Errorf("block {} is not known", hash);
    if (KnownValid(index.NodeStatus(node))) return base::Errorf("block {} is already valid", hash);

    // The block and its invalid ancestors lose their marks; the node stays the one
    // the blocks above it point at.
    blockNode* lowest = node;
    for (blockNode* n = node; n && KnownInvalid(index.NodeStatus(n)); n = n->parent) {
        index.UnsetStatusFlags(n, statusValidateFailed | statusInvalidAncestor);
        lowest = n;
    }

    // Descendants marked only because of the cleared blocks lose their mark too;
    // one that failed itself, or has another failed ancestor, keeps it.
    std::vector<blockNode*> marked;
    index.forEachNode([&](blockNode* n, blockStatus status) {
        if (KnownInvalid(status)) marked.push_back(n);
    });
    for (blockNode* n : marked) {
        blockStatus status = index.NodeStatus(n);
        if ((status & statusValidateFailed) || !descendsFrom(n, lowest)) continue;
        bool otherFailure = false;
        for (blockNode* a = n->parent; a != lowest; a = a->parent) {
            if (index.NodeStatus(a) & statusValidateFailed) {
                otherFailure = true;
                break;
            }
        }
        if (!otherFailure) index.UnsetStatusFlags(n, statusInvalidAncestor);
    }

    // Move to the branch of most work whose blocks are all stored and not known
    // invalid, trying the next one when a block of it fails its checks.
    base::Error ruleFailure;
    for (;;) {
        blockNode* tip = bestChain.tip();
        std::vector<blockNode*> candidates;
        index.forEachNode([&](blockNode* n, blockStatus status) {
            if (HaveData(status) && !KnownInvalid(status) && n->workSum > tip->workSum) {
                candidates.push_back(n);
            }
        });
        std::sort(candidates.begin(), candidates.end(),
                  [](const blockNode* a, const blockNode* b) { return a->workSum > b->workSum; });
        blockNode* best = nullptr;
        for (blockNode* c : candidates) {
            bool usable = true;
            for (blockNode* n = c; n && !bestChain.contains(n); n = n->parent) {
                blockStatus status = index.NodeStatus(n);
                if (!HaveData(status) || KnownInvalid(status)) {
                    usable = false;
                    break;
                }
            }
            if (usable) {
                best = c;
                break;
            }
        }
        if (!best) break;

        auto [detach, attach] = getReorganizeNodes(best);
        if (attach.empty()) continue;  // it was marked on the way; look again
        auto err = reorganizeChain(op, detach, attach);
        if (!err) {
            ruleFailure = {};
            break;
        }
        if (!err.As<RuleError>()) {
            flushIndexOrWarn();
            return err;
        }
        // The failing block is marked now, so the next round skips its branch.
        ruleFailure = err;
    }
    flushIndexOrWarn();
    return ruleFailure;
}

base::Error BlockChain::ReconsiderBlock(const chainhash::Hash& hash) {
    notifyingOperation op(*this);
    return reconsiderBlock(op, hash);
}

base::Error BlockChain::Prune() {
    std::unique_lock lk(chainLock);
    return db->Update([&](database::Tx& dbTx) { return prune(dbTx); });
}

base::Result<UtxoViewpoint> BlockChain::RollbackUtxoSet(int32_t height) {
    std::unique_lock lk(chainLock);
    blockNode* tip = bestChain.tip();
    if (height > tip->height) {
        return base::Fail(assertErrorf("requested rollback height {} is greater than chain tip of {}",
                                       height, tip->height));
    }
    UtxoViewpoint view;
    if (height == tip->height) return view;

    log().Infof("Rolling back {} blocks", tip->height - height);
    for (blockNode* n = tip; n->height > height; n = n->parent) {
        auto block = fetchBlock(*db, *n);
        if (!block) return base::Fail(block.error());
        if ((*block)->Hash() != n->hash) {
            return base::Fail(assertErrorf(
                "detach block node hash {} (height {}) does not match previous parent block "
                "hash {}",
                n->hash, n->height, (*block)->Hash()));
        }
        if (auto err = view.addInputUtxos(*utxoCache, **block, true)) return base::Fail(err);
        std::vector<SpentTxOut> stxos;
        auto err = db->View([&](database::Tx& dbTx) -> base::Error {
            auto s = dbFetchSpendJournalEntry(dbTx, **block);
            if (!s) return s.error();
            stxos = std::move(*s);
            return {};
        });
        if (err) return base::Fail(err);
        if (auto err = disconnectTransactions(view, **block, stxos)) return base::Fail(err);
    }
    log().Infof("Finished rolling back blocks");
    return view;
}

base::Error BlockChain::ReIndexChainState() {
    std::unique_lock lk(chainLock);
    const chainhash::Hash& genesis = chainParams->GenesisHash;

    log().Infof("Deleting UTXO database bucket...");
    // The emptied set is the set at the genesis block, recorded as such in the same
    // update: the last flush's block is no longer what the store holds.
    auto err = db->Update([&](database::Tx& dbTx) -> base::Error {
        base::ByteSpan name = base::AsBytes(utxoSetBucketName);
        if (auto err = dbTx.Metadata()->DeleteBucket(name)) return err;
        if (auto b = dbTx.Metadata()->CreateBucket(name); !b) return b.error();
        return dbPutUtxoStateConsistency(dbTx, ucsConsistent, genesis);
    });
    if (err) return err;
    {
        std::lock_guard cacheLock(utxoCache->mtx);
        utxoCache->countSetChange();
        utxoCache->cachedEntries.clear();
        utxoCache->totalEntryMemory = 0;
        utxoCache->lastFlushHash = genesis;
    }
    log().Infof("Deletion complete. Re-indexing UTXO set...");

    const int32_t tipHeight = bestChain.height();
    std::atomic<int32_t> currentHeight{1};
    std::mutex reporterMu;
    std::condition_variable_any reporterCv;
    std::jthread reporter([&](std::stop_token stop) {
        std::unique_lock rl(reporterMu);
        while (!reporterCv.wait_for(rl, stop, std::chrono::seconds(300), [] { return false; })) {
            if (stop.stop_requested()) return;
            double total = double(tipHeight) + 1;
            double progress = std::min(double(currentHeight.load()) / total, 1.0) * 100;
            log().Infof("Re-index progress: processed {}",
                        fmt::format("{}/{} ({:.2f}%)", currentHeight.load(), tipHeight + 1,
                                    progress));
        }
    });

    for (int32_t h = 1; h <= tipHeight; h++) {
        currentHeight.store(h);
        blockNode* node = bestChain.nodeByHeight(h);
        auto block = fetchBlock(*db, *node);
        if (!block) return block.error();
        UtxoViewpoint view;
        bool ignoreOutOfOrder = h < chainParams->MagneticAnonomalyForkHeight;
        if (auto err = view.addInputUtxos(*utxoCache, **block, ignoreOutOfOrder)) return err;
        if (auto err = connectTransactions(view, **block, nullptr, false)) return err;
        std::unique_lock sl(stateLock);
        if (auto err = utxoCache->Commit(view)) return err;
        BestState state{node->hash, node->height, node->bits, 0, 0, 0, {}};
        if (auto err = utxoCache->Flush(FlushIfNeeded, state)) return err;
    }
    return {};
}

}  // namespace blockchain
