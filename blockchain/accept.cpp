// Accepting a block whose parent is known: the contextual checks, storing it,
// indexing its node and letting the best-chain selection decide what it does.
#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"

namespace blockchain {

base::Result<bool> BlockChain::maybeAcceptBlock(notifyingOperation& op,
                                                const std::shared_ptr<vornutil::Block>& block,
                                                blockNode* parent, BehaviorFlags flags) {
    const wire::BlockHeader& header = block->MsgBlock()->Header;
    if (!parent) {
        return base::Fail(
            ruleErrorf(ErrPreviousBlockUnknown, "previous block {} is unknown", header.PrevBlock));
    }
    if (KnownInvalid(index.NodeStatus(parent))) {
        return base::Fail(ruleErrorf(ErrInvalidAncestorBlock,
                                     "previous block {} is known to be invalid", parent->hash));
    }

    block->SetHeight(parent->height + 1);
    if (auto err = checkBlockContext(*block, parent, flags)) return base::Fail(err);

    if (auto err = db->Update([&](database::Tx& dbTx) { return dbStoreBlock(dbTx, *block); })) {
        return base::Fail(err);
    }

    // One node per hash: a block indexed already (by its header, or processed
    // again) keeps its node, which the blocks above it point at.
    blockNode* node = index.LookupNode(block->Hash());
    if (node) {
        index.SetStatusFlags(node, statusDataStored);
    } else {
        auto fresh = newBlockNode(header, parent);
        fresh->status = statusDataStored;
        node = index.AddNode(std::move(fresh));
    }
    if (auto err = index.flushToDB()) return base::Fail(err);

    auto isMainChain = connectBestChain(op, node, block, flags);
    if (!isMainChain) return isMainChain;

    op.deliver(NTBlockAccepted, block);
    return *isMainChain;
}

}  // namespace blockchain
