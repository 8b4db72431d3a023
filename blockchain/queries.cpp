// The read-only questions the node asks the chain: known blocks, headers and
// hashes, ranges, locators and the answers to a peer's locator, and relative lock
// times.
#include <mutex>

#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/dberrors.h"
#include "blockchain/validate.h"
#include "wire/msgheaders.h"

namespace blockchain {

// The index answers without touching the database; only a miss opens a read transaction. There a
// block counts as existing when it is both stored and has a main chain height, so a false result
// is an ordinary answer and an error means the database itself failed.
base::Result<bool> BlockChain::blockExists(const chainhash::Hash& hash) {
    if (index.HaveBlock(hash)) return true;
    bool exists = false;
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto has = dbTx.HasBlock(hash);
        // A failed lookup is passed on, while an absent block ends the view without error and
        // leaves exists false.
        if (!has || !*has) return has ? base::Error() : has.error();
        // A stored block neither indexed nor on the main chain counts as missing.
        auto height = dbFetchHeightByHash(dbTx, hash);
        // The not-in-main-chain error is just the answer no here; every other error is a real
        // failure and must reach the caller.
        if (!height) return isNotInMainChainErr(height.error()) ? base::Error() : height.error();
        exists = true;
        return {};
    });
    if (err) return base::Fail(err);
    return exists;
}

// Orphans count as had, although they are not in the index. A database error is returned before
// the orphan pool is asked, so it is never mistaken for "not there".
base::Result<bool> BlockChain::HaveBlock(const chainhash::Hash& hash) {
    auto exists = blockExists(hash);
    if (!exists) return exists;
    return *exists || IsKnownOrphan(hash);
}

// Finds any indexed block, on a side chain too, unlike HeaderByHeight, which sees the best chain
// alone.
base::Result<wire::BlockHeader> BlockChain::HeaderByHash(const chainhash::Hash& hash) {
    blockNode* node = index.LookupNode(hash);
    if (!node) return base::Fail(base::Errorf("block {} is not known", hash));
    return node->Header();
}

base::Result<wire::BlockHeader> BlockChain::HeaderByHeight(int32_t height) {
    blockNode* node = bestChain.NodeByHeight(height);
    if (!node) return base::Fail(base::Errorf("header at height {} is not known", height));
    return node->Header();
}

bool BlockChain::MainChainHasBlock(const chainhash::Hash& hash) {
    blockNode* node = index.LookupNode(hash);
    return node && bestChain.Contains(node);
}

// An unknown hash and a side chain block give the same error, so a caller cannot tell the two
// apart from it.
base::Result<int32_t> BlockChain::BlockHeightByHash(const chainhash::Hash& hash) {
    blockNode* node = index.LookupNode(hash);
    if (!node || !bestChain.Contains(node)) {
        return base::Fail(notInMainChainf("block {} is not in the main chain", hash));
    }
    return node->height;
}

base::Result<chainhash::Hash> BlockChain::BlockHashByHeight(int32_t height) {
    blockNode* node = bestChain.NodeByHeight(height);
    if (!node) return base::Fail(notInMainChainf("no block at height {} exists", height));
    return node->hash;
}

// Side chain blocks are answered too, since the median is worked out from the node found in the
// index, with no check of the best chain.
base::Result<std::chrono::sys_seconds> BlockChain::MedianTimeByHash(const chainhash::Hash& hash) {
    blockNode* node = index.LookupNode(hash);
    if (!node) return base::Fail(base::Errorf("no block with hash {} exists", hash));
    return node->CalcPastMedianTime();
}

// The range is half open: startHeight is included and endHeight is not. With the tip at 12, 0 to 3
// gives heights 0, 1 and 2, and 10 to 100 gives 10, 11 and 12. Equal bounds, or a start above the
// tip, give an empty list and no error.
base::Result<std::vector<chainhash::Hash>> BlockChain::HeightRange(int32_t startHeight,
                                                                   int32_t endHeight) {
    if (startHeight < 0) {
        return base::Fail(base::Errorf(
            "start height of fetch range must not be less than zero - got {}", startHeight));
    }
    if (endHeight < startHeight) {
        return base::Fail(
            base::Errorf("end height of fetch range must not be less than the start height - "
                         "got start {}, end {}",
                         startHeight, endHeight));
    }
    std::vector<chainhash::Hash> hashes;
    if (startHeight == endHeight) return hashes;

    // Held from reading the tip to the last lookup, so that all hashes come from one chain. If the
    // chain could get shorter in between, nodeByHeight might have no node for a height below the
    // clamped end.
    std::lock_guard lk(bestChain.Mutex());
    int32_t tipHeight = bestChain.height();
    // This must come before the clamp: with the tip at 12, a start of 14 and an end of 20 would
    // become 13 - 14 = -1, which the cast below turns into a huge reserve.
    if (startHeight > tipHeight) return hashes;
    // The end is exclusive, so the tip itself is kept by clamping to one above it.
    endHeight = std::min(endHeight, tipHeight + 1);
    hashes.reserve(static_cast<size_t>(endHeight - startHeight));
    for (int32_t h = startHeight; h < endHeight; h++) {
        hashes.push_back(bestChain.nodeByHeight(h)->hash);
    }
    return hashes;
}

namespace {

// The end node of a range query: known and fully validated.
base::Result<blockNode*> validatedEndNode(blockIndex& index, const chainhash::Hash& endHash) {
    blockNode* node = index.LookupNode(endHash);
    if (!node) return base::Fail(base::Errorf("no known block header with hash {}", endHash));
    // Validation is the only demand on the end node. It may lie on a side chain, and both callers
    // have to cope with that.
    if (!KnownValid(index.NodeStatus(node))) {
        return base::Fail(base::Errorf("block {} is not yet validated", endHash));
    }
    return node;
}

}  // namespace

// Both ends are included here, unlike in HeightRange. The walk follows parent links from the end
// block, so it returns that block's own ancestors even when it is off the best chain, and it needs
// no lock on bestChain.
base::Result<std::vector<chainhash::Hash>> BlockChain::HeightToHashRange(
    int32_t startHeight, const chainhash::Hash& endHash, int maxResults) {
    auto endNode = validatedEndNode(index, endHash);
    if (!endNode) return base::Fail(endNode.error());
    int32_t endHeight = (*endNode)->height;
    if (startHeight < 0) {
        return base::Fail(base::Errorf("start height ({}) is below 0", startHeight));
    }
    if (startHeight > endHeight) {
        return base::Fail(
            base::Errorf("start height ({}) is past end height ({})", startHeight, endHeight));
    }
    // Counted in 64 bits so the + 1 cannot overflow. Heights 0 to 12 are 13 results, which a
    // maxResults of 12 refuses outright instead of cutting the list short.
    int64_t resultsLength = int64_t(endHeight) - startHeight + 1;
    if (resultsLength > maxResults) {
        return base::Fail(base::Errorf("number of results ({}) would exceed max ({})",
                                       resultsLength, maxResults));
    }
    std::vector<chainhash::Hash> hashes(static_cast<size_t>(resultsLength));
    blockNode* node = *endNode;
    // Nodes are reached from child to parent, so the list is filled from the back and comes out in
    // ascending height.
    for (int64_t i = resultsLength - 1; i >= 0; i--) {
        hashes[static_cast<size_t>(i)] = node->hash;
        node = node->parent;
    }
    return hashes;
}

// Returns the hashes at interval, 2 * interval and so on, up to the end block's height. Genesis is
// never among them, and an end lower than the interval gives an empty list.
base::Result<std::vector<chainhash::Hash>> BlockChain::IntervalBlockHashes(
    const chainhash::Hash& endHash, int interval) {
    auto endNode = validatedEndNode(index, endHash);
    if (!endNode) return base::Fail(endNode.error());
    // Callers pass a positive interval; anything else would divide by zero below.
    if (interval <= 0) {
        return base::Fail(base::Errorf("interval must be positive - got {}", interval));
    }
    int32_t endHeight = (*endNode)->height;
    // Rounds down: an end at 12 with an interval of 5 gives 2 results, for heights 5 and 10.
    int32_t resultsLength = endHeight / interval;
    std::vector<chainhash::Hash> hashes(static_cast<size_t>(resultsLength));

    std::lock_guard lk(bestChain.Mutex());
    blockNode* node = *endNode;
    for (int32_t i = resultsLength - 1; i >= 0; i--) {
        int32_t height = (i + 1) * interval;
        // Heights fall with each pass, so the wanted block is always node or one of its ancestors.
        // While node is on a side chain the search continues from the last block found; once it is
        // on the best chain, every lower height is a direct lookup.
        if (bestChain.contains(node)) {
            node = bestChain.nodeByHeight(height);
        } else {
            node = node->Ancestor(height);
        }
        hashes[static_cast<size_t>(i)] = node->hash;
    }
    return hashes;
}

// Returns the first block to send and how many follow from it, itself included; a null node with 0
// means nothing to send. The caller must hold chainLock, since the best chain is read in several
// separate steps here.
std::pair<blockNode*, uint32_t> BlockChain::locateInventory(const blockchain::BlockLocator& locator,
                                                            const chainhash::Hash& hashStop,
                                                            uint32_t maxEntries,
                                                            bool headersOnly) {
    blockNode* stopNode = index.LookupNode(hashStop);
    if (locator.empty()) {
        // With an empty locator the stop hash names the single block wanted. It need not be on the
        // best chain, and maxEntries is not applied.
        if (!stopNode) return {nullptr, 0};
        return {stopNode, 1};
    }

    // Genesis is the fallback when no locator hash is on the best chain. Otherwise the first match
    // wins, so the locator's order matters: newest first gives the highest common block.
    blockNode* startNode = bestChain.Genesis();
    for (const auto& hash : locator) {
        blockNode* node = index.LookupNode(hash);
        if (node && bestChain.Contains(node)) {
            startNode = node;
            break;
        }
    }

    // The blocks after a start this far down may be pruned.
    if (pruneMode && !headersOnly &&
        int64_t(startNode->height) < int64_t(bestChain.Height()) - int64_t(pruneDepth)) {
        // With a tip at 1000 and a depth of 300, starts below 700 get nothing, while 700 itself is
        // still answered. Header requests skip this because headers are built from index nodes,
        // not from stored blocks.
        return {nullptr, 0};
    }

    // The start block is one the peer already has, so sending begins after it. There is no next
    // block when the start is the tip.
    blockNode* first = bestChain.Next(startNode);
    if (!first) return {nullptr, 0};

    // Counts the blocks after the start up to the tip: a start at 9 under a tip at 12 gives 3.
    int64_t total = int64_t(bestChain.Tip()->height) - startNode->height;
    // The stop shortens the answer only if it is on the best chain and not below the first block.
    // An unknown, side chain or earlier stop is ignored and the answer runs on to the tip or the
    // cap.
    if (stopNode && bestChain.Contains(stopNode) && stopNode->height >= first->height) {
        total = int64_t(stopNode->height) - startNode->height;
    }
    total = std::min<int64_t>(total, maxEntries);
    return {first, static_cast<uint32_t>(total)};
}

// The caller must hold chainLock, so that the count and the walk along Next describe the same
// chain.
std::vector<chainhash::Hash> BlockChain::locateBlocks(const blockchain::BlockLocator& locator,
                                                      const chainhash::Hash& hashStop,
                                                      uint32_t maxHashes) {
    auto [node, total] = locateInventory(locator, hashStop, maxHashes, false);
    std::vector<chainhash::Hash> hashes;
    hashes.reserve(total);
    for (uint32_t i = 0; i < total && node; i++) {
        hashes.push_back(node->hash);
        node = bestChain.Next(node);
    }
    return hashes;
}

std::vector<wire::BlockHeader> BlockChain::locateHeaders(const blockchain::BlockLocator& locator,
                                                         const chainhash::Hash& hashStop,
                                                         uint32_t maxHeaders) {
    auto [node, total] = locateInventory(locator, hashStop, maxHeaders, true);
    std::vector<wire::BlockHeader> headers;
    headers.reserve(total);
    for (uint32_t i = 0; i < total && node; i++) {
        headers.push_back(node->Header());
        node = bestChain.Next(node);
    }
    return headers;
}

// The shared lock covers both finding the start and walking from it, so no reorganisation can fall
// between the two, and other readers are not held up.
std::vector<chainhash::Hash> BlockChain::LocateBlocks(const blockchain::BlockLocator& locator,
                                                      const chainhash::Hash& hashStop,
                                                      uint32_t maxHashes) {
    std::shared_lock lk(chainLock);
    return locateBlocks(locator, hashStop, maxHashes);
}

std::vector<wire::BlockHeader> BlockChain::LocateHeaders(const blockchain::BlockLocator& locator,
                                                         const chainhash::Hash& hashStop) {
    std::shared_lock lk(chainLock);
    return locateHeaders(locator, hashStop, wire::MaxBlockHeadersPerMsg);
}

// An unknown hash reaches BlockLocator as a null node, the same argument LatestBlockLocator
// passes, so it yields the locator of the tip instead of an error.
blockchain::BlockLocator BlockChain::BlockLocatorFromHash(const chainhash::Hash& hash) {
    std::shared_lock lk(chainLock);
    return bestChain.BlockLocator(index.LookupNode(hash));
}

base::Result<blockchain::BlockLocator> BlockChain::LatestBlockLocator() {
    std::shared_lock lk(chainLock);
    return bestChain.BlockLocator(nullptr);
}

// The result holds the last height and the last time at which the transaction is still locked,
// with -1 for no lock, and takes the strictest value over all inputs. The caller must hold
// chainLock, as the best chain is read here without its own mutex.
base::Result<SequenceLock> BlockChain::calcSequenceLock(blockNode* node, const vornutil::Tx& tx,
                                                        const UtxoViewpoint& view, bool mempool) {
    SequenceLock lock;
    const wire::MsgTx& msgTx = *tx.MsgTx();
    // The pool's case takes the deployment as active. A block's case asks, and before activation
    // returns the empty lock.
    if (!mempool) {
        auto [state, err] = deploymentState(node->parent, chaincfg::DeploymentCSV);
        if (err) return base::Fail(err);
        if (state != ThresholdActive) return lock;
    }
    // Leaving early for a coinbase is needed: its input refers to no real output, so the lookup
    // below would report it as missing.
    if (msgTx.Version < 2 || IsCoinBase(tx)) return lock;

    // The node's ancestors are best-chain nodes once the walk reaches the view.
    auto ancestor = [&](int32_t height) -> blockNode* {
        blockNode* n = node;
        while (n && n->height > height && !bestChain.contains(n)) n = n->parent;
        if (!n || n->height == height) return n;
        return bestChain.contains(n) ? bestChain.nodeByHeight(height) : n->Ancestor(height);
    };

    for (size_t i = 0; i < msgTx.TxIn.size(); i++) {
        const wire::TxIn& in = msgTx.TxIn[i];
        UtxoEntryRef entry = view.LookupEntry(in.PreviousOutPoint);
        // Checked before the disabled flag, so a missing output fails the call even when that
        // input sets no lock.
        if (!entry) {
            return base::Fail(ruleErrorf(ErrMissingTxOut,
                                         "output {} referenced from transaction {}:{} either does "
                                         "not exist or has already been spent",
                                         in.PreviousOutPoint.String(), tx.Hash(), i));
        }
        int32_t inputHeight = entry->BlockHeight();
        // An output still in the pool has no block yet; it is treated as if mined in the next one.
        if (inputHeight == mempoolHeight) inputHeight = node->height + 1;
        if (in.Sequence & wire::SequenceLockTimeDisabled) continue;
        int64_t relativeLock = in.Sequence & wire::SequenceLockTimeMask;
        if (in.Sequence & wire::SequenceLockTimeIsSeconds) {
            // Time locks count from the median time of the block before the one holding the
            // output: an output at height 10 uses block 9. The max keeps an output at height 0
            // from asking for height -1.
            blockNode* block = ancestor(std::max(inputHeight - 1, 0));
            int64_t medianTime = block->CalcPastMedianTime().time_since_epoch().count();
            // The shift turns the value into units of 512 seconds, and the - 1 gives the last
            // locked second: one unit is the median time plus 511.
            int64_t timeLock =
                medianTime + (relativeLock << wire::SequenceLockTimeGranularity) - 1;
            lock.Seconds = std::max(lock.Seconds, timeLock);
        } else {
            // An output at height 10 with a relative lock of 10 gives 19, so block 20 is the first
            // that may hold the spend.
            int64_t heightLock = int64_t(inputHeight) + relativeLock - 1;
            lock.BlockHeight = static_cast<int32_t>(std::max<int64_t>(lock.BlockHeight, heightLock));
        }
    }
    return lock;
}

base::Result<SequenceLock> BlockChain::CalcSequenceLock(const vornutil::Tx& tx,
                                                        const UtxoViewpoint& view, bool mempool) {
    // The pool's case reads the best chain and its nodes' heights, parents and times,
    // which change only under the lock as writer; a block's case asks the deployment
    // state, whose cache it fills.
    if (mempool) {
        std::shared_lock lk(chainLock);
        return calcSequenceLock(bestChain.Tip(), tx, view, true);
    }
    std::unique_lock lk(chainLock);
    return calcSequenceLock(bestChain.Tip(), tx, view, false);
}

}  // namespace blockchain
