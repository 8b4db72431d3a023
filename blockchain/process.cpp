// The chain's entry for every block handed to it, the acceptance of the orphans
// that a block unlocks, and the scripts of blocks checked ahead of their turn.
#include <boost/unordered/unordered_flat_map.hpp>
#include <mutex>

#include "blockchain/chain.h"
#include "blockchain/log.h"
#include "blockchain/scriptval.h"
#include "blockchain/validate.h"

namespace blockchain {

namespace {

// The fork flags a block at this height is checked with, the caller's other flags
// kept.
BehaviorFlags withForkFlags(BehaviorFlags flags, int32_t height, const chaincfg::Params& params) {
    if (height > params.MagneticAnonomalyForkHeight) flags |= BFMagneticAnomaly;
    if (height > params.Upgrade9ForkHeight) flags |= BFUpgrade9;
    return flags;
}

// The flags the checks after the header's in checkBlockSanity depend on.
constexpr BehaviorFlags bodySanityFlags = BFMagneticAnomaly | BFUpgrade9;

// checkBlockSanity. Where the checks after the header's already passed on this
// block under the same flags (they need nothing but the block) only the header's
// run again, as they come first and depend on the clock and the caller's flags.
base::Error checkSanity(const vornutil::Block& block, const chaincfg::Params& params,
                        const MedianTimeSource& timeSource, BehaviorFlags flags) {
    if (block.Passed(flags & bodySanityFlags))
        return checkBlockHeaderSanity(block.MsgBlock()->Header, params.PowLimit, timeSource, flags);
    return checkBlockSanity(block, params.PowLimit, timeSource, flags);
}

}  // namespace

base::Error BlockChain::processOrphans(notifyingOperation& op, const chainhash::Hash& hash,
                                       BehaviorFlags flags) {
    // An orphan was checked when it came, at an unknown height and so without the
    // fork rules; it is checked again with those of its own height.
    const BehaviorFlags baseFlags = flags & ~(BFMagneticAnomaly | BFUpgrade9);
    std::vector<chainhash::Hash> processHashes{hash};
    while (!processHashes.empty()) {
        chainhash::Hash processHash = processHashes.back();
        processHashes.pop_back();
        // The list shrinks as its orphans leave the pool.
        for (;;) {
            auto it = prevOrphans.find(processHash);
            if (it == prevOrphans.end() || it->second.empty()) break;
            std::shared_ptr<orphanBlock> orphan = it->second.front();
            removeOrphanBlock(*orphan);

            const std::shared_ptr<vornutil::Block>& block = orphan->block;
            blockNode* parent = index.LookupNode(block->MsgBlock()->Header.PrevBlock);
            if (parent) block->SetHeight(parent->height + 1);
            BehaviorFlags orphanFlags = withForkFlags(baseFlags, block->Height(), *chainParams);

            // A failing orphan is dropped; its siblings and the block that unlocked
            // it are not affected.
            auto err = checkSanity(*block, *chainParams, *timeSource, orphanFlags);
            if (!err) {
                auto accepted = maybeAcceptBlock(op, block, parent, orphanFlags);
                if (!accepted) err = accepted.error();
            }
            if (err) {
                log().Warnf("Dropped orphan block {}: {}", block->Hash(), err.Message());
                continue;
            }
            processHashes.push_back(block->Hash());
        }
    }
    return {};
}

base::Result<ProcessBlockResult> BlockChain::ProcessBlock(std::shared_ptr<vornutil::Block> block,
                                                          BehaviorFlags flags) {
    // A check of its scripts ahead, racing this one over the same signatures, stops.
    block->MarkTaken();
    notifyingOperation op(*this);
    const chainhash::Hash& blockHash = block->Hash();
    log().Tracef("Processing block {}", blockHash);

    if (!HasFlag(flags, BFNoDupBlockCheck)) {
        auto exists = blockExists(blockHash);
        if (!exists) return base::Fail(exists.error());
        if (*exists)
            return base::Fail(ruleErrorf(ErrDuplicateBlock, "already have block {}", blockHash));
        if (orphans.contains(blockHash)) {
            return base::Fail(
                ruleErrorf(ErrDuplicateBlock, "already have block (orphan) {}", blockHash));
        }
    }

    const chainhash::Hash& prevHash = block->MsgBlock()->Header.PrevBlock;
    blockNode* parent = index.LookupNode(prevHash);
    if (parent) block->SetHeight(parent->height + 1);
    flags = withForkFlags(flags, block->Height(), *chainParams);

    if (auto err = checkSanity(*block, *chainParams, *timeSource, flags)) {
        return base::Fail(err);
    }

    auto prevExists = blockExists(prevHash);
    if (!prevExists) return base::Fail(prevExists.error());
    if (!*prevExists) {
        log().Infof("Adding orphan block {} with parent {}", blockHash, prevHash);
        addOrphanBlock(block);
        return ProcessBlockResult{false, true};
    }

    auto isMainChain = maybeAcceptBlock(op, block, parent, flags);
    if (!isMainChain) return base::Fail(isMainChain.error());
    if (auto err = processOrphans(op, blockHash, flags)) return base::Fail(err);

    log().Debugf("Accepted block {}", blockHash);
    return ProcessBlockResult{*isMainChain, false};
}

void BlockChain::CheckScriptsAhead(const vornutil::Block& block,
                                   std::span<const std::shared_ptr<vornutil::Block>> before,
                                   txscript::SigCache* into) {
    // A block the index holds has been checked or is being connected.
    if (!sigCache || block.Taken().load(std::memory_order_relaxed) ||
        index.LookupNode(block.Hash()))
        return;
    // The blocks of `before` that lead to it, from its nearest block in the index.
    chainhash::Hash prev = block.MsgBlock()->Header.PrevBlock;
    size_t first = before.size();
    while (first > 0 && before[first - 1]->Hash() == prev) {
        first--;
        prev = before[first]->MsgBlock()->Header.PrevBlock;
    }
    const blockNode* known = index.LookupNode(prev);
    if (!known) return;
    // Work the connection would refuse to start is not done here either: the block
    // must carry nearly the chain's proof of work (not just the bits' own) and the
    // transactions its header commits to.
    const auto& header = block.MsgBlock()->Header;
    if (auto bits = CompactToUint256(header.Bits), knownBits = CompactToUint256(known->bits);
        bits && knownBits) {
        // Twice the known target, unless that is 2^256 or more, which no target passes.
        if (!(knownBits->limbs[3] >> 63)) {
            Uint256 twice;
            for (size_t i = 4; i-- > 0;) {
                twice.limbs[i] = knownBits->limbs[i] << 1 | (i ? knownBits->limbs[i - 1] >> 63 : 0);
            }
            if (*bits > twice) return;
        }
    } else if (CompactToBig(header.Bits) > CompactToBig(known->bits) * 2) {
        return;
    }
    const auto ancestors = before.subspan(first);
    const int32_t height = known->height + int32_t(ancestors.size()) + 1;
    // The block's own checks, which its processing then need not run again.
    const BehaviorFlags forks = withForkFlags(BFNone, height, *chainParams);
    if (checkBlockSanityInOrder(block, chainParams->PowLimit, *timeSource, forks)) return;
    block.MarkPassed(forks);
    const auto& txs = block.Transactions();

    // Only the outputs the block spends: from the blocks before it and its own
    // transactions (the later one of a repeated id), else from the unspent set.
    boost::unordered_flat_map<chainhash::Hash, std::pair<const vornutil::Tx*, int32_t>,
                              chainhash::Hasher>
        made;
    size_t numTxs = txs.size();
    for (const auto& b : ancestors) numTxs += b->Transactions().size();
    made.reserve(numTxs);
    int32_t h = known->height;
    for (const auto& b : ancestors) {
        h++;
        for (const auto& tx : b->Transactions())
            made.insert_or_assign(tx->Hash(), std::pair{tx.get(), h});
    }
    for (const auto& tx : txs) made.insert_or_assign(tx->Hash(), std::pair{tx.get(), height});
    UtxoViewpoint view;
    auto fetched = utxoCache->WithLookups([&](utxoCache::Lookups& lookups) -> base::Error {
        for (size_t i = 1; i < txs.size(); i++) {
            for (const auto& in : txs[i]->MsgTx()->TxIn) {
                const wire::OutPoint& prev = in.PreviousOutPoint;
                if (view.Entries().contains(prev)) continue;
                if (auto it = made.find(prev.Hash); it != made.end()) {
                    view.AddTxOut(*it->second.first, prev.Index, it->second.second);
                    if (view.Entries().contains(prev)) continue;
                }
                auto entry = lookups.Get(prev);
                if (!entry) return entry.error();
                if (*entry) (void)view.addEntry(prev, (*entry)->Clone(), true);
            }
        }
        return {};
    });
    if (fetched) return;

    // The known block's median time stands in for the parent's, and the sequence
    // locks count as active: a flag wrong here only changes which scripts pass,
    // while every cache entry is a signature that verified over its digest.
    const int64_t timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(header.Timestamp.time_since_epoch())
            .count();
    auto flags = blockScriptFlags(*chainParams, height, header.Version, timestamp,
                                  known->CalcPastMedianTime()) |
                 txscript::ScriptVerifyCheckSequenceVerify;
    // Only a help: the blocks being connected come first on the workers.
    (void)checkBlockScriptsYielding(block, view, flags, into ? into : sigCache.get(),
                                    chainParams->Upgrade9ForkHeight);
}

}  // namespace blockchain
