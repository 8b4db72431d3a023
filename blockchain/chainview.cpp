/*
 * Keeps an array of block nodes, indexed by height, in step with a chosen tip, and answers
 * questions of membership, forks and locators from it. The capitalised methods lock the mutex and,
 * except for Equals, hand over to lower-case ones that take no lock. The mutex is not recursive,
 * so lower-case code must not call a capitalised method.
 */
#include "blockchain/chainview.h"

#include <bit>

namespace blockchain {

void chainView::setTip(blockNode* node) {
    if (!node) {
        nodes_.clear();
        return;
    }
    size_t needed = static_cast<size_t>(node->height) + 1;
    if (nodes_.capacity() < needed) nodes_.reserve(needed + approxNodesPerWeek);
    // Growing value-initialises the new entries, so a stale entry cannot stop the walk.
    nodes_.resize(needed);
    // Stops at the first entry that already holds the node: from there down the parents are the
    // same, so the entries are right.
    for (blockNode* n = node; n && nodes_[n->height] != n; n = n->parent) {
        nodes_[n->height] = n;
    }
}

blockNode* chainView::findFork(blockNode* node) const {
    if (!node) return nullptr;
    int32_t chainHeight = height();
    if (node->height > chainHeight) node = node->Ancestor(chainHeight);
    while (node && !contains(node)) node = node->parent;
    return node;
}

blockchain::BlockLocator chainView::blockLocator(blockNode* node) const {
    if (!node) node = tip();
    if (!node) return {};

    // Exactly the entries the loop below appends.
    size_t maxEntries;
    if (node->height <= 12) {
        maxEntries = static_cast<size_t>(node->height) + 1;
    } else {
        auto adjusted = static_cast<uint32_t>(node->height - 10);
        // For height 100, adjusted is 90 with bit width 7, giving 12 + 6 = 18 entries: 100 down to
        // 89, then 87, 83, 75, 59, 27 and 0.
        maxEntries = 12 + static_cast<size_t>(std::bit_width(adjusted) - 1);
    }
    blockchain::BlockLocator locator;
    locator.reserve(maxEntries);

    int32_t step = 1;
    while (node) {
        locator.push_back(node->hash);
        // Without this stop the clamped height 0 would yield the genesis block for ever.
        if (node->height == 0) break;
        int32_t h = node->height - step;
        if (h < 0) h = 0;
        // Inside the view the entry is one lookup; off it, walk the node's own chain.
        node = contains(node) ? nodes_[h] : node->Ancestor(h);
        if (locator.size() > 10) step *= 2;
    }
    return locator;
}

blockNode* chainView::Genesis() const {
    std::lock_guard lk(mtx_);
    return genesis();
}

blockNode* chainView::Tip() const {
    std::lock_guard lk(mtx_);
    return tip();
}

void chainView::SetTip(blockNode* node) {
    std::lock_guard lk(mtx_);
    setTip(node);
}

int32_t chainView::Height() const {
    std::lock_guard lk(mtx_);
    return height();
}

blockNode* chainView::NodeByHeight(int32_t h) const {
    std::lock_guard lk(mtx_);
    return nodeByHeight(h);
}

bool chainView::Equals(const chainView& other) const {
    // Must come first, as the lock below would otherwise take the same mutex twice.
    if (&other == this) return true;
    std::scoped_lock lk(mtx_, other.mtx_);
    return nodes_.size() == other.nodes_.size() && tip() == other.tip();
}

bool chainView::Contains(const blockNode* node) const {
    std::lock_guard lk(mtx_);
    return contains(node);
}

blockNode* chainView::Next(const blockNode* node) const {
    std::lock_guard lk(mtx_);
    return next(node);
}

blockNode* chainView::FindFork(blockNode* node) const {
    std::lock_guard lk(mtx_);
    return findFork(node);
}

blockchain::BlockLocator chainView::BlockLocator(blockNode* node) const {
    std::lock_guard lk(mtx_);
    return blockLocator(node);
}

}  // namespace blockchain
