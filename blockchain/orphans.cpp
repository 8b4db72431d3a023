// Blocks whose parent is unknown, kept in memory for an hour at most, and the
// header-only import that fast sync uses.
#include <mutex>

#include "blockchain/chain.h"
#include "blockchain/chainio.h"
#include "blockchain/chainstateio.h"
#include "blockchain/log.h"

namespace blockchain {

namespace {

constexpr size_t maxOrphanBlocks = 100;
constexpr auto maxOrphanBlockAge = std::chrono::hours(1);

}  // namespace

void BlockChain::removeOrphanBlock(const orphanBlock& orphan) {
    // The record may be owned only by the containers below: copy what is needed.
    const chainhash::Hash hash = orphan.block->Hash();
    const chainhash::Hash prevHash = orphan.block->MsgBlock()->Header.PrevBlock;

    std::unique_lock lk(orphanLock);
    if (oldestOrphan && oldestOrphan->block->Hash() == hash) oldestOrphan.reset();
    orphans.erase(hash);
    auto it = prevOrphans.find(prevHash);
    if (it == prevOrphans.end()) return;
    auto& list = it->second;
    std::erase_if(list, [&](const std::shared_ptr<orphanBlock>& o) {
        return o->block->Hash() == hash;
    });
    if (list.empty()) prevOrphans.erase(it);
}

void BlockChain::addOrphanBlock(std::shared_ptr<vornutil::Block> block) {
    auto now = std::chrono::system_clock::now();
    // Expired orphans leave first, so that the oldest one is chosen among those
    // that stay (a removed one is also forgotten as the oldest).
    std::vector<std::shared_ptr<orphanBlock>> expired;
    for (const auto& [hash, orphan] : orphans) {
        if (orphan->expiration < now) expired.push_back(orphan);
    }
    for (const auto& orphan : expired) removeOrphanBlock(*orphan);
    for (const auto& [hash, orphan] : orphans) {
        if (!oldestOrphan || orphan->expiration < oldestOrphan->expiration) oldestOrphan = orphan;
    }

    if (orphans.size() + 1 > maxOrphanBlocks && oldestOrphan) {
        auto victim = oldestOrphan;
        removeOrphanBlock(*victim);
    }

    auto orphan = std::make_shared<orphanBlock>(orphanBlock{block, now + maxOrphanBlockAge});
    std::unique_lock lk(orphanLock);
    orphans[block->Hash()] = orphan;
    prevOrphans[block->MsgBlock()->Header.PrevBlock].push_back(std::move(orphan));
}

bool BlockChain::IsKnownOrphan(const chainhash::Hash& hash) {
    std::shared_lock lk(orphanLock);
    return orphans.contains(hash);
}

chainhash::Hash BlockChain::GetOrphanRoot(const chainhash::Hash& hash) {
    std::shared_lock lk(orphanLock);
    chainhash::Hash orphanRoot = hash;
    chainhash::Hash prevHash = hash;
    for (;;) {
        auto it = orphans.find(prevHash);
        if (it == orphans.end()) break;
        orphanRoot = prevHash;
        prevHash = it->second->block->MsgBlock()->Header.PrevBlock;
    }
    return orphanRoot;
}

base::Error BlockChain::AddHeader(const wire::BlockHeader& header) {
    std::unique_lock lk(chainLock);
    blockNode* tip = bestChain.Tip();

    // One node per hash: a header already indexed keeps its node.
    blockNode* existing = index.LookupNode(header.BlockHash());
    std::unique_ptr<blockNode> fresh = newBlockNode(header, existing ? existing->parent : tip);
    fresh->status = statusValid;
    if (existing) fresh->status |= index.NodeStatus(existing);
    const blockNode& row = *fresh;

    auto snapshot = newBestState(row, 0, 0, 0, row.CalcPastMedianTime());
    auto headerBlock = vornutil::NewBlock(std::make_shared<wire::MsgBlock>());
    headerBlock->MsgBlock()->Header = header;
    headerBlock->SetHeight(row.height);

    // The row, the chain state and the main-chain entries in one update, and memory
    // only once it has committed: a crash in between cannot leave a stored tip
    // whose node has no row.
    auto err = db->Update([&](database::Tx& dbTx) -> base::Error {
        if (auto err = dbStoreBlockNode(dbTx, row)) return err;
        if (auto err = dbPutBestState(dbTx, *snapshot, row.workSum)) return err;
        if (indexManager) {
            if (auto err = indexManager->ConnectBlock(dbTx, *headerBlock, {})) return err;
        }
        return dbPutBlockIndex(dbTx, row.hash, row.height);
    });
    if (err) return err;

    blockNode* node;
    if (existing) {
        node = existing;
        index.SetStatusFlags(node, statusValid);
    } else {
        node = index.addNode(std::move(fresh));
    }
    bestChain.SetTip(node);
    setBestSnapshot(snapshot);
    return index.flushToDB();
}

}  // namespace blockchain
