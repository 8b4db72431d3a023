/*
 * Checks blocks against a list of known heights and hashes, follows the last of them the chain has
 * passed, judges whether a block could join the list, and decides whether the chain is up to date.
 * findPreviousCheckpoint keeps its place between calls in checkpointNode and nextCheckpoint.
 * IsCheckpointCandidate and IsCurrent take the chain lock as readers; the other methods do not
 * take it themselves.
 */
#include <chrono>
#include <shared_mutex>

#include "blockchain/chain.h"
#include "blockchain/log.h"
#include "txscript/standard.h"

namespace blockchain {

const chaincfg::Checkpoint* BlockChain::LatestCheckpoint() const {
    return checkpoints.empty() ? nullptr : &checkpoints.back();
}

bool BlockChain::verifyCheckpoint(int32_t height, const chainhash::Hash& hash) const {
    if (!checkpointsByHeight) return true;
    auto it = checkpointsByHeight->find(height);
    // True means no objection: a height without a checkpoint passes with whatever hash it has.
    if (it == checkpointsByHeight->end()) return true;
    if (!it->second->Hash.IsEqual(hash)) return false;
    log().Infof("Verified checkpoint at height {}/block {}", it->second->Height, it->second->Hash);
    return true;
}

base::Result<blockNode*> BlockChain::findPreviousCheckpoint() {
    if (checkpoints.empty()) return nullptr;

    // First use: the last checkpoint the main chain already holds.
    if (!checkpointNode && !nextCheckpoint) {
        // Runs from the last checkpoint down. With checkpoints at 5, 10 and 40 and the tip at 30,
        // it settles on 10 and makes 40 the next.
        for (size_t i = checkpoints.size(); i-- > 0;) {
            blockNode* node = index.LookupNode(checkpoints[i].Hash);
            if (!node || !bestChain.Contains(node)) continue;
            checkpointNode = node;
            if (i + 1 < checkpoints.size()) nextCheckpoint = &checkpoints[i + 1];
            return checkpointNode;
        }
        // Setting this also marks the first use as done, so later calls skip the search.
        nextCheckpoint = &checkpoints.front();
        return nullptr;
    }

    // Every checkpoint has been passed.
    if (!nextCheckpoint) return checkpointNode;

    blockNode* tip = bestChain.Tip();
    if (!tip || tip->height < nextCheckpoint->Height) return checkpointNode;

    blockNode* node = index.LookupNode(nextCheckpoint->Hash);
    if (!node) {
        return base::Fail(
            assertErrorf("findPreviousCheckpoint failed lookup of known good block node {}",
                         nextCheckpoint->Hash));
    }
    checkpointNode = node;

    // Cleared first, so that after the last checkpoint, which the loop leaves out, it stays null
    // and means that none is left.
    nextCheckpoint = nullptr;
    for (size_t i = 0; i + 1 < checkpoints.size(); i++) {
        if (checkpoints[i].Hash == node->hash) {
            nextCheckpoint = &checkpoints[i + 1];
            break;
        }
    }
    return checkpointNode;
}

bool isNonstandardTransaction(const vornutil::Tx& tx) {
    for (const auto& out : tx.MsgTx()->TxOut) {
        if (txscript::GetScriptClass(out.PkScript) == txscript::NonStandardTy) return true;
    }
    return false;
}

base::Result<bool> BlockChain::IsCheckpointCandidate(const vornutil::Block& block) {
    std::shared_lock lk(chainLock);

    blockNode* node = index.LookupNode(block.Hash());
    if (!node || !bestChain.Contains(node)) return false;

    // A block outside the main chain is merely no candidate, but a wrong height on one inside it
    // is an error.
    if (node->height != block.Height()) {
        return base::Fail(
            base::Errorf("passed block height of {} does not match the main chain height of {}",
                         block.Height(), node->height));
    }

    // Deep enough below the tip that a reorganisation past it is implausible.
    blockNode* tip = bestChain.Tip();
    // A block exactly CheckpointConfirmations below the tip still qualifies.
    if (node->height > tip->height - CheckpointConfirmations) return false;

    blockNode* nextNode = bestChain.Next(node);
    if (!nextNode) return false;
    blockNode* prevNode = node->parent;
    // The genesis block has no parent and so never qualifies.
    if (!prevNode) return false;

    // Timestamps in order on both sides.
    if (prevNode->timestamp > node->timestamp) return false;
    if (nextNode->timestamp < node->timestamp) return false;

    for (const auto& tx : block.Transactions()) {
        if (isNonstandardTransaction(*tx)) return false;
    }
    return true;
}

bool BlockChain::isCurrent() const {
    blockNode* tip = bestChain.Tip();
    const chaincfg::Checkpoint* checkpoint = LatestCheckpoint();
    if (checkpoint && (!tip || tip->height < checkpoint->Height)) return false;
    if (!tip) return false;

    auto minus24Hours = timeSource->AdjustedTime() - std::chrono::hours(24);
    // A tip exactly 24 hours old still counts as current.
    return tip->timestamp >= minus24Hours.time_since_epoch().count();
}

bool BlockChain::IsCurrent() {
    std::shared_lock lk(chainLock);
    return isCurrent();
}

std::optional<chainhash::Hash> newHashFromStr(std::string_view hexStr) {
    chainhash::Hash hash;
    // Decode returns an error, so a true value means the text was refused.
    if (chainhash::Decode(hash, hexStr)) return std::nullopt;
    return hash;
}

}  // namespace blockchain
