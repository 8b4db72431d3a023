// What an accepted block does to the best chain: extend it, wait on a side chain,
// or make its side chain the best one. Each block moved is one database update;
// memory (the tip, the ABLA state, the cache and the snapshot) follows only once
// that update has committed.
#include <mutex>

#include "blockchain/chain.h"
#include "blockchain/chainio.h"
#include "blockchain/chainstateio.h"
#include "blockchain/dberrors.h"
#include "blockchain/log.h"
#include "blockchain/validate.h"

namespace blockchain {

namespace {

// Uses the length of the serialised bytes when the block can supply them, and otherwise the
// computed size. The result feeds both the snapshot and the next ABLA state.
uint64_t blockSize(const vornutil::Block& block) {
    auto bytes = block.Bytes();
    return bytes ? bytes->size() : static_cast<uint64_t>(block.MsgBlock()->SerializeSize());
}

// The callback can return only an error, so the block leaves through a captured local, which is
// read only after View has succeeded.
base::Result<std::shared_ptr<vornutil::Block>> fetchBlock(database::DB& db, const blockNode& node) {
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

base::Result<std::vector<SpentTxOut>> fetchSpendJournal(database::DB& db,
                                                        const vornutil::Block& block) {
    std::vector<SpentTxOut> stxos;
    auto err = db.View([&](database::Tx& dbTx) -> base::Error {
        auto s = dbFetchSpendJournalEntry(dbTx, block);
        if (!s) return s.error();
        stxos = std::move(*s);
        return {};
    });
    if (err) return base::Fail(err);
    return stxos;
}

}  // namespace

// For status marks that can be written again later: a failure is logged and the caller goes on.
// connectBlock and disconnectBlock call flushToDB directly instead, because they must not proceed
// without it.
void BlockChain::flushIndexOrWarn() {
    if (auto err = index.flushToDB()) {
        log().Warnf("Error flushing block index changes to disk: {}", err.Message());
    }
}

// Drops old blocks and their undo entries, counted from the current tip. With a pruneDepth of 288
// and the tip at 1000, DeleteBlocks gets 711, undo entries go from 711 downwards, and 712 is
// recorded as the new prune height. At height 288 or below nothing happens, which also keeps the
// height looked up from going negative.
base::Error BlockChain::prune(database::Tx& dbTx) {
    blockNode* tip = bestChain.tip();
    if (int64_t(pruneDepth) >= int64_t(tip->height)) return {};
    auto pruneHeight = dbFetchPruneHeight(dbTx);
    if (!pruneHeight) return pruneHeight.error();
    blockNode* node = bestChain.nodeByHeight(tip->height - static_cast<int32_t>(pruneDepth) - 1);
    if (auto err = dbTx.DeleteBlocks(static_cast<uint32_t>(node->height))) return err;
    // Stops at the recorded prune height, since the entries below it went in earlier calls.
    // Normally this is one step per connected block.
    for (blockNode* n = node; n && int64_t(n->height) >= int64_t(*pruneHeight); n = n->parent) {
        if (auto err = dbRemoveSpendJournalEntry(dbTx, n->hash)) return err;
    }
    return dbPutPruneHeight(dbTx, static_cast<uint32_t>(tip->height) - pruneDepth);
}

// Makes node the new tip. The caller has already applied the block to view and collected in stxos
// one entry per output it spends; this function writes the result and moves memory after it. With
// viewKept false the view goes to commitConsuming, so the caller must not count on its contents
// afterwards.
base::Error BlockChain::connectBlock(notifyingOperation& op, blockNode* node,
                                     const std::shared_ptr<vornutil::Block>& block,
                                     UtxoViewpoint& view, const std::vector<SpentTxOut>& stxos,
                                     bool viewKept) {
    if (block->MsgBlock()->Header.PrevBlock != bestChain.tip()->hash) {
        return assertError("connectBlock must be called with a block that extends the main chain");
    }
    if (stxos.size() != countSpentOutputs(*block)) {
        return assertError(
            "connectBlock called with inconsistent spent transaction out information");
    }

    if (isCurrent()) {
        if (auto err = warnUnknownRuleActivations(node)) return err;
        if (auto err = warnUnknownVersions(node)) return err;
    }
    // The index goes to disk before the update below names this node as the stored best block; if
    // that fails, nothing has moved yet.
    if (auto err = index.flushToDB()) return err;

    uint64_t size = blockSize(*block);
    uint64_t numTxns = block->MsgBlock()->Transactions.size();
    uint64_t prevTotal = BestSnapshot()->TotalTxns;
    auto state =
        newBestState(*node, size, numTxns, prevTotal + numTxns, node->CalcPastMedianTime());
    // Held in a local until the update commits, so that a failed update leaves ablaState at the
    // value for the parent.
    ABLAState nextABLA = nextABLAStateOn(ablaState, *node->parent, size);

    // Best state, ABLA row, block index, undo entry and optional indexes share one transaction: a
    // failure in one of them discards them together, and the stored tip cannot run ahead of its
    // undo data.
    auto err = db->Update([&](database::Tx& dbTx) -> base::Error {
        if (auto err = dbPutBestState(dbTx, *state, node->workSum)) return err;
        if (auto err = dbPutABLAStateIndex(dbTx, nextABLA, node->height)) return err;
        if (auto err = dbPutBlockIndex(dbTx, node->hash, node->height)) return err;
        if (auto err = dbPutSpendJournalEntry(dbTx, node->hash, stxos)) return err;
        if (indexManager) return indexManager->ConnectBlock(dbTx, *block, stxos);
        return {};
    });
    if (err) return err;

    ablaState = nextABLA;
    {
        std::unique_lock lk(stateLock);
        // An error here is logged, not returned: the database already records the block, so the
        // tip and snapshot still have to follow it.
        if (auto err = viewKept ? utxoCache->Commit(view) : utxoCache->commitConsuming(view)) {
            log().Errorf("error committing block {}({}) to utxo cache: {}", node->hash,
                         node->height, err.Message());
        }
    }
    bestChain.SetTip(node);
    setBestSnapshot(state);

    // Handed over between the two scopes of stateLock, so this function does not hold the lock
    // while delivering. The tip and snapshot are already the new ones.
    op.deliver(NTBlockConnected, block);

    // From here on the block is the tip, and an error from pruning or flushing reports a problem
    // without undoing the connection.
    std::unique_lock lk(stateLock);
    FlushMode mode = FlushIfNeeded;
    if (pruneMode) {
        if (auto err = db->Update([&](database::Tx& dbTx) { return prune(dbTx); })) return err;
        // The stored set must not lag behind the undo data that pruning removes.
        blockNode* lastFlush = index.LookupNode(utxoCache->LastFlushHash());
        // With a pruneDepth of 288 and node at height 1000, a last flush at 712 or lower forces a
        // flush now, just as pruning has removed undo entries up to 711. When the last flushed
        // hash is not in the index, the mode stays as it was.
        if (lastFlush && int64_t(lastFlush->height) <= int64_t(node->height) - pruneDepth) {
            mode = FlushRequired;
        }
    }
    // While catching up, the caches gather many blocks between flushes; at the tip
    // they keep only seconds of work, so that a crash loses no more than that and a
    // restart has little to replay.
    const bool current = isCurrent();
    if (current) {
        auto now = std::chrono::steady_clock::now();
        // Forces at most one flush per tipFlushDelay, however quickly blocks arrive. The time is
        // noted before the flush runs, so a failed one also waits out the delay.
        if (now - lastTipFlush >= tipFlushDelay) {
            mode = FlushRequired;
            lastTipFlush = now;
        }
    }
    auto flushErr = utxoCache->Flush(mode, *state);
    if (current) db->FlushWithin(tipFlushDelay);
    return flushErr;
}

// Moves the tip back to node's parent, mirroring connectBlock: database first, then ABLA state,
// cache, tip and snapshot. The caller must already have undone the block in view. The node needs a
// parent whose block can still be read, so the first block of the chain cannot be passed here.
base::Error BlockChain::disconnectBlock(notifyingOperation& op, blockNode* node,
                                        const std::shared_ptr<vornutil::Block>& block,
                                        UtxoViewpoint& view) {
    if (node != bestChain.tip()) {
        return assertError(
            "disconnectBlock must be called with the block at the end of the main chain");
    }
    blockNode* parent = node->parent;
    // The new snapshot describes the parent, and its size and transaction count come from the
    // parent's own block.
    auto parentBlock = fetchBlock(*db, *parent);
    if (!parentBlock) return parentBlock.error();
    if (auto err = index.flushToDB()) return err;

    uint64_t numTxns = block->MsgBlock()->Transactions.size();
    uint64_t prevTotal = BestSnapshot()->TotalTxns;
    auto state = newBestState(*parent, blockSize(**parentBlock),
                              (*parentBlock)->MsgBlock()->Transactions.size(), prevTotal - numTxns,
                              parent->CalcPastMedianTime());

    std::optional<ABLAState> parentABLA;
    auto err = db->Update([&](database::Tx& dbTx) -> base::Error {
        if (auto err = dbPutBestState(dbTx, *state, parent->workSum)) return err;
        if (auto err = dbRemoveABLAStateIndex(dbTx, node->height)) return err;
        // A missing row is accepted only when the parent is at or below ABLAForkHeight. Above it
        // the chain's state would be unknown, so the update fails; other read errors fail it as
        // well.
        auto row = dbFetchAblaStateByHeight(dbTx, parent->height);
        if (row) {
            parentABLA = *row;
        } else if (!isNotInMainChainErr(row.error())) {
            return row.error();
        } else if (parent->height > chainParams->ABLAForkHeight) {
            return assertErrorf(
                "disconnectBlock: cannot find ABLA state index for block at "
                "height: {}",
                parent->height);
        }
        if (auto err = dbRemoveBlockIndex(dbTx, node->hash, node->height)) return err;
        // The undo entry stays: after an unclean stop the stored unspent set, and an
        // index that was off meanwhile, are rolled back from it. Pruning removes it.
        auto stxos = dbFetchSpendJournalEntry(dbTx, *block);
        if (!stxos) return stxos.error();
        if (indexManager) return indexManager->DisconnectBlock(dbTx, *block, *stxos);
        return {};
    });
    if (err) return err;

    // Empty when the parent had no row, in which case ablaState keeps its value.
    if (parentABLA) ablaState = *parentABLA;
    {
        std::unique_lock lk(stateLock);
        // Commit rather than commitConsuming, because reorganizeChain carries the same view on to
        // the next block.
        if (auto err = utxoCache->Commit(view)) {
            log().Errorf("error committing disconnected block {}({}) to utxo cache: {}", node->hash,
                         node->height, err.Message());
        }
    }
    bestChain.SetTip(parent);
    setBestSnapshot(state);

    op.deliver(NTBlockDisconnected, block);

    std::unique_lock lk(stateLock);
    return utxoCache->Flush(FlushIfNeeded, *state);
}

// Returns the blocks to leave, tip first, and the blocks to join, lowest first; the fork point is
// in neither. With a fork at height 3, a tip 5a and a node 6b, that is {5a, 4a} and {4b, 5b, 6b}.
// If the branch holds a block known to be invalid, both lists are empty.
std::pair<std::vector<blockNode*>, std::vector<blockNode*>> BlockChain::getReorganizeNodes(
    blockNode* node) {
    std::vector<blockNode*> detach;
    std::vector<blockNode*> attach;
    if (node->parent && KnownInvalid(index.NodeStatus(node->parent))) {
        index.SetStatusFlags(node, statusInvalidAncestor);
        return {};
    }

    blockNode* fork = bestChain.findFork(node);
    for (blockNode* n = node; n && n != fork; n = n->parent) {
        if (KnownInvalid(index.NodeStatus(n))) {
            // The walk runs downwards, so attach holds just the descendants of the invalid block
            // n. They get the ancestor mark, while n keeps the status it has.
            for (blockNode* d : attach) index.SetStatusFlags(d, statusInvalidAncestor);
            return {};
        }
        attach.push_back(n);
    }
    // Collected from the top down, but a block can connect only after its parent.
    std::reverse(attach.begin(), attach.end());

    for (blockNode* n = bestChain.tip(); n && n != fork; n = n->parent) detach.push_back(n);
    return {std::move(detach), std::move(attach)};
}

// Moves the best chain along detach and then attach, in the order getReorganizeNodes gives. Either
// list may be empty: without detach the chain is only extended, without attach it is only rolled
// back. The trial pass reads and checks the blocks, and the real pass repeats the moves with the
// blocks it kept. A rule failure in the trial therefore leaves the old tip in place.
base::Error BlockChain::reorganizeChain(notifyingOperation& op,
                                        const std::vector<blockNode*>& detach,
                                        const std::vector<blockNode*>& attach) {
    if (detach.empty() && attach.empty()) return {};
    {
        std::unique_lock lk(stateLock);
        // The cache is written out at the current best block before anything moves; a failure ends
        // the call with the chain unchanged.
        if (auto err = utxoCache->Flush(FlushRequired, *BestSnapshot())) return err;
    }

    blockNode* oldBest = bestChain.tip();
    if (!detach.empty() && detach.front() != oldBest) {
        return assertErrorf(
            "reorganize nodes to detach are not for the current best chain -- first detach node "
            "{}, current chain {}",
            detach.front()->hash, oldBest->hash);
    }
    // Both branches must hang from the same parent. With detach empty this is not compared here,
    // and connectBlock refuses a first block that does not extend the tip.
    if (!detach.empty() && !attach.empty() &&
        attach.front()->parent->hash != detach.back()->parent->hash) {
        return assertErrorf(
            "reorganize nodes do not have the same fork point -- first attach parent {}, last "
            "detach parent {}",
            attach.front()->parent->hash, detach.back()->parent->hash);
    }

    // A trial run on a scratch view proves the new branch connects; nothing of the
    // chain changes in it but the status marks.
    std::vector<std::shared_ptr<vornutil::Block>> detachBlocks;
    // Kept in step with detachBlocks, index for index, so the real run undoes the same blocks
    // without reading them or their undo entries again.
    std::vector<std::vector<SpentTxOut>> detachSpentTxOuts;
    std::vector<std::shared_ptr<vornutil::Block>> attachBlocks;
    detachBlocks.reserve(detach.size());
    detachSpentTxOuts.reserve(detach.size());
    attachBlocks.reserve(attach.size());

    UtxoViewpoint view;
    blockNode* newBest = oldBest;
    for (blockNode* n : detach) {
        auto block = fetchBlock(*db, *n);
        if (!block) return block.error();
        if ((*block)->Hash() != n->hash) {
            return assertErrorf(
                "detach block node hash {} (height {}) does not match previous parent block "
                "hash {}",
                n->hash, n->height, (*block)->Hash());
        }
        if (auto err = view.addInputUtxos(*utxoCache, **block, true)) return err;
        auto stxos = fetchSpendJournal(*db, **block);
        if (!stxos) return stxos.error();
        if (auto err = disconnectTransactions(view, **block, *stxos)) return err;
        detachBlocks.push_back(std::move(*block));
        detachSpentTxOuts.push_back(std::move(*stxos));
        // Ends as the fork point. With nothing to detach it remains the old tip, which is then the
        // point the new blocks attach to.
        newBest = n->parent;
    }
    blockNode* forkNode = attach.empty() ? nullptr : newBest;

    // The limits of each attached block follow the state after its own parent.
    ABLAState abla;
    if (!attach.empty()) {
        // The member ablaState still belongs to the old tip during the trial, so the state is
        // taken for the fork point and advanced locally, block by block.
        auto state = ablaStateAfter(forkNode);
        if (!state) return state.error();
        abla = *state;
    }
    for (size_t i = 0; i < attach.size(); i++) {
        blockNode* n = attach[i];
        auto block = fetchBlock(*db, *n);
        if (!block) return block.error();
        // A block already proven valid skips the full check, but its changes still go into the
        // view, because later blocks may spend its outputs.
        if (KnownValid(index.NodeStatus(n))) {
            if (auto err = view.addInputUtxos(*utxoCache, **block, true)) return err;
            if (auto err = connectTransactions(view, **block, nullptr, true)) return err;
        } else if (auto err = checkConnectBlock(n, **block, view, nullptr, &abla)) {
            // Only a broken rule condemns a block; a read failure, say, returns without a mark. If
            // 5b breaks a rule in {4b, 5b, 6b}, then 4b stays valid, 5b is marked as failed and 6b
            // as having an invalid ancestor.
            if (!err.As<RuleError>()) return err;
            index.SetStatusFlags(n, statusValidateFailed);
            for (size_t j = i + 1; j < attach.size(); j++) {
                index.SetStatusFlags(attach[j], statusInvalidAncestor);
            }
            return err;
        } else {
            index.SetStatusFlags(n, statusValid);
        }
        abla = nextABLAStateOn(abla, *n->parent, blockSize(**block));
        attachBlocks.push_back(std::move(*block));
        newBest = n;
    }

    // The real run: every block moves in full (database, cache, view, snapshot,
    // notification) before the next.
    UtxoViewpoint realView;
    // The view must show the block undone before disconnectBlock commits it to the cache. An error
    // part way through returns with the blocks moved so far left in their new place.
    for (size_t i = 0; i < detach.size(); i++) {
        const auto& block = detachBlocks[i];
        if (auto err = realView.addInputUtxos(*utxoCache, *block, true)) return err;
        if (auto err = disconnectTransactions(realView, *block, detachSpentTxOuts[i])) return err;
        if (auto err = disconnectBlock(op, detach[i], block, realView)) return err;
    }
    for (size_t i = 0; i < attach.size(); i++) {
        const auto& block = attachBlocks[i];
        if (auto err = realView.addInputUtxos(*utxoCache, *block, true)) return err;
        // The trial passed no list for spent outputs, so they are gathered here; connectBlock
        // checks their number and stores them as the undo entry.
        std::vector<SpentTxOut> stxos;
        stxos.reserve(countSpentOutputs(*block));
        if (auto err = connectTransactions(realView, *block, &stxos, true)) return err;
        if (auto err = connectBlock(op, attach[i], block, realView, stxos)) return err;
        op.deliver(NTBlockAccepted, block);
    }

    if (forkNode) {
        log().Infof("REORGANIZE: Chain forks at {} (height {})", forkNode->hash, forkNode->height);
    }
    log().Infof("REORGANIZE: Old best chain head was {} (height {})", oldBest->hash,
                oldBest->height);
    blockNode* tip = bestChain.tip();
    log().Infof("REORGANIZE: New best chain head is {} (height {})", tip->hash, tip->height);
    return {};
}

// Returns true when the block ended up on the best chain and false when it waits on a side chain
// or its branch is invalid. A block on the tip is checked and connected directly; one with more
// work than the tip goes through a reorganize; the rest are only logged.
base::Result<bool> BlockChain::connectBestChain(notifyingOperation& op, blockNode* node,
                                                const std::shared_ptr<vornutil::Block>& block,
                                                BehaviorFlags flags) {
    bool fastAdd = HasFlag(flags, BFFastAdd);
    blockNode* tip = bestChain.tip();
    if (block->MsgBlock()->Header.PrevBlock == tip->hash) {
        bool alreadyValid = KnownValid(index.NodeStatus(node));
        // A block proven valid earlier is treated like a fast add: its transactions are applied
        // without running checkConnectBlock again.
        fastAdd = fastAdd || alreadyValid;

        // The indexes' work that needs the block alone (its filter) runs on a worker
        // while the block is checked; connectBlock's update takes it.
        struct endPrepared {
            IndexManager* manager;
            // Runs on the way out of this scope, error returns included, so prepared work does not
            // outlive the attempt. The manager is null when there are no indexes.
            ~endPrepared() {
                if (manager) manager->EndPrepared();
            }
        } prepared{indexManager.get()};
        if (indexManager) indexManager->PrepareConnect(block);

        // Sized up front for every input and output, so the view never rehashes.
        UtxoViewpoint view;
        size_t keys = 0;
        for (const auto& tx : block->MsgBlock()->Transactions)
            keys += tx->TxIn.size() + tx->TxOut.size();
        view.Entries().reserve(keys);
        std::vector<SpentTxOut> stxos;
        stxos.reserve(countSpentOutputs(*block));
        if (!fastAdd) {
            base::Error err = checkConnectBlock(node, *block, view, &stxos);
            if (!err) {
                index.SetStatusFlags(node, statusValid);
            } else if (err.As<RuleError>()) {
                index.SetStatusFlags(node, statusValidateFailed);
            } else {
                return base::Fail(err);
            }
            // Flushed before the error is returned, so that a failed mark is offered to the disk
            // too.
            flushIndexOrWarn();
            if (err) return base::Fail(err);
        } else {
            if (auto err = view.addInputUtxos(*utxoCache, *block, true)) return base::Fail(err);
            if (auto err = connectTransactions(view, *block, &stxos, false)) return base::Fail(err);
        }

        if (auto err = connectBlock(op, node, block, view, stxos, false)) {
            if (err.As<RuleError>()) index.SetStatusFlags(node, statusValidateFailed);
            flushIndexOrWarn();
            return base::Fail(err);
        }
        // The checked path has already set statusValid. A fast add gets its mark only here, once
        // the block has connected.
        if (fastAdd || !KnownValid(index.NodeStatus(node))) {
            index.SetStatusFlags(node, statusValid);
            flushIndexOrWarn();
        }
        return true;
    }

    if (fastAdd) log().Warnf("fastAdd set in the side chain case? {}\n", block->Hash());

    // Equal work never replaces the best chain.
    if (node->workSum <= tip->workSum) {
        blockNode* fork = bestChain.findFork(node);
        // With the fork at height 3, block 4b has the fork itself as parent and starts a branch;
        // 5b has 4b as parent and lengthens one.
        if (fork == node->parent) {
            log().Infof(
                "FORK: Block {} forks the chain at height {}/block {}, but does not cause a "
                "reorganize",
                node->hash, fork->height, fork->hash);
        } else {
            log().Infof(
                "EXTEND FORK: Block {} extends a side chain which forks the chain at height "
                "{}/block {}",
                node->hash, fork->height, fork->hash);
        }
        return false;
    }

    auto [detach, attach] = getReorganizeNodes(node);
    log().Infof("REORGANIZE: Block {} is causing a reorganize.", node->hash);
    auto err = reorganizeChain(op, detach, attach);
    // Comes before the error test because the trial run may have marked blocks valid or invalid
    // even when the reorganize fails.
    flushIndexOrWarn();
    if (err) return base::Fail(err);
    // A branch with an invalid block on it attaches nothing.
    return !attach.empty();
}

}  // namespace blockchain
