// One chain of the block index as an array indexed by height: the block at a
// height, membership and the next block in constant time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "blockchain/blockindex.h"
#include "chaincfg/chainhash/chainhash.h"

namespace blockchain {

// Block hashes from a node back to the genesis block, newest first: the last 12
// one by one, then in doubling steps, always ending with the genesis block.
using BlockLocator = std::vector<chainhash::Hash>;

// The capitalised operations take the view's mutex; their lower-case twins are for
// callers that already hold it, or that hold the chain lock as writer (every change
// of the best chain happens under it). Never hold this mutex and the block index's
// lock together.
class chainView {
  public:
    explicit chainView(blockNode* tip = nullptr) { setTip(tip); }
    chainView(const chainView&) = delete;
    chainView& operator=(const chainView&) = delete;

    blockNode* Genesis() const;
    blockNode* Tip() const;
    // Makes node the tip; null empties the view. Only the entries that differ from
    // the node's chain are rewritten.
    void SetTip(blockNode* node);
    int32_t Height() const;
    blockNode* NodeByHeight(int32_t height) const;
    // Same length and same tip; two empty views are equal.
    bool Equals(const chainView& other) const;
    bool Contains(const blockNode* node) const;
    // The block one above node in this view; null at the tip or for a node not in it.
    blockNode* Next(const blockNode* node) const;
    // The highest block of this view on node's chain, or null.
    blockNode* FindFork(blockNode* node) const;
    // The locator of node (the tip when null); empty for an empty view and no node.
    blockchain::BlockLocator BlockLocator(blockNode* node) const;

    blockNode* genesis() const { return nodes_.empty() ? nullptr : nodes_.front(); }
    blockNode* tip() const { return nodes_.empty() ? nullptr : nodes_.back(); }
    void setTip(blockNode* node);
    int32_t height() const { return static_cast<int32_t>(nodes_.size()) - 1; }
    blockNode* nodeByHeight(int32_t height) const {
        if (height < 0 || height >= static_cast<int32_t>(nodes_.size())) return nullptr;
        return nodes_[height];
    }
    bool contains(const blockNode* node) const {
        return node && nodeByHeight(node->height) == node;
    }
    blockNode* next(const blockNode* node) const {
        if (!contains(node)) return nullptr;
        return nodeByHeight(node->height + 1);
    }
    blockNode* findFork(blockNode* node) const;
    blockchain::BlockLocator blockLocator(blockNode* node) const;

    // The mutex, for callers that read several entries at once.
    std::mutex& Mutex() const { return mtx_; }

  private:
    // About a week of blocks of room, so the list is not regrown at every tip.
    static constexpr size_t approxNodesPerWeek = 6 * 24 * 7;

    mutable std::mutex mtx_;
    std::vector<blockNode*> nodes_;
};

}  // namespace blockchain
