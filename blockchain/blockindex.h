// Every accepted header in memory as a node linked to its parent, and the index
// from block hash to node that remembers which nodes must be written back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/error.h"
#include "blockchain/difficulty.h"
#include "chaincfg/chainhash/chainhash.h"
#include "chaincfg/params.h"
#include "database/interface.h"
#include "wire/blockheader.h"

namespace blockchain {

// What is known of a block beyond its header; stored as the row's status byte.
using blockStatus = uint8_t;
inline constexpr blockStatus statusNone = 0;
inline constexpr blockStatus statusDataStored = 1 << 0;
inline constexpr blockStatus statusValid = 1 << 1;
inline constexpr blockStatus statusValidateFailed = 1 << 2;
inline constexpr blockStatus statusInvalidAncestor = 1 << 3;

inline bool HaveData(blockStatus s) { return (s & statusDataStored) != 0; }
inline bool KnownValid(blockStatus s) { return (s & statusValid) != 0; }
inline bool KnownInvalid(blockStatus s) {
    return (s & (statusValidateFailed | statusInvalidAncestor)) != 0;
}

// One accepted header. Everything but status is fixed when the node is made, so
// any task may read those fields without a lock; status belongs to the block
// index's lock. The header fields and the parent's hash give back the 80-byte
// header exactly.
struct blockNode {
    blockNode* parent = nullptr;
    chainhash::Hash hash;
    cpp_int workSum;
    int32_t height = 0;
    int32_t version = 0;
    uint32_t bits = 0;
    uint32_t nonce = 0;
    int64_t timestamp = 0;
    chainhash::Hash merkleRoot;
    blockStatus status = statusNone;
    // In the index's dirty list; guarded by the index's lock like status.
    bool dirty = false;

    // The header this node was made from.
    wire::BlockHeader Header() const;

    // The ancestor at the height, found by walking parent links; null when the
    // height is negative or above this node's. The node itself at its own height.
    blockNode* Ancestor(int32_t h);
    const blockNode* Ancestor(int32_t h) const;
    // The ancestor `distance` blocks below.
    blockNode* RelativeAncestor(int32_t distance) { return Ancestor(height - distance); }
    const blockNode* RelativeAncestor(int32_t distance) const {
        return Ancestor(height - distance);
    }

    // The median of the timestamps of this node and up to ten ancestors; with an
    // even count the upper of the two middle values.
    std::chrono::sys_seconds CalcPastMedianTime() const;
};

// Fills node from the header: hash, own work added to the parent's work sum,
// height one above the parent (0 without one).
void initBlockNode(blockNode& node, const wire::BlockHeader& header, blockNode* parent);

// A new node with status statusNone.
std::unique_ptr<blockNode> newBlockNode(const wire::BlockHeader& header, blockNode* parent);

// Block hash to node, open addressing with linear probing. Each slot keeps the
// hash's first eight bytes beside the node, so probing and growing touch only the
// table; a node is read only to confirm a match. Nothing is ever removed.
class blockNodeMap {
  public:
    blockNode* find(const chainhash::Hash& hash) const;
    // Puts the node under its hash, replacing any node already there.
    void insert(blockNode* node);
    size_t size() const { return size_; }

  private:
    struct slot {
        uint64_t tag = 0;
        blockNode* node = nullptr;
    };
    static uint64_t tagOf(const chainhash::Hash& hash);
    size_t home(uint64_t tag) const {
        // Fibonacci hashing: the top bits of the product pick the slot.
        return static_cast<size_t>((tag * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    void grow();

    std::vector<slot> slots_;
    int shift_ = 64;
    size_t size_ = 0;
};

// The map from block hash to node, and the set of nodes whose stored row is out of
// date. The index owns every node handed to it and keeps it until it is destroyed,
// so node pointers stay valid for the chain's life. Safe for concurrent use; the
// flush holds the lock as writer across its database update.
class blockIndex {
  public:
    // db may be null for an index that is never flushed.
    blockIndex(database::DB* db, const chaincfg::Params* params) : db_(db), chainParams_(params) {}
    blockIndex(const blockIndex&) = delete;
    blockIndex& operator=(const blockIndex&) = delete;

    bool HaveBlock(const chainhash::Hash& hash) const;
    blockNode* LookupNode(const chainhash::Hash& hash) const;

    // Puts the node under its hash and marks it dirty; returns the node.
    blockNode* AddNode(std::unique_ptr<blockNode> node);
    // The same without marking it dirty: for loading the stored index at start.
    blockNode* addNode(std::unique_ptr<blockNode> node);

    blockStatus NodeStatus(const blockNode* node) const;
    // status |= flags; the node is marked dirty even when nothing changed.
    void SetStatusFlags(blockNode* node, blockStatus flags);
    // status &= ~flags; the node is marked dirty.
    void UnsetStatusFlags(blockNode* node, blockStatus flags);

    // Calls fn with every node and its status, under the lock as reader; fn must
    // not call back into the index.
    void forEachNode(const std::function<void(blockNode*, blockStatus)>& fn) const;

    // Writes the row of every dirty node in one database update, taking the rows
    // under the lock and writing them after releasing it. A node changed meanwhile is
    // dirty again; on failure every node of the batch is marked dirty again, so the
    // next flush writes it.
    base::Error flushToDB();

    const chaincfg::Params* chainParams() const { return chainParams_; }

  private:
    blockNode* addLocked(std::unique_ptr<blockNode> node);
    void markDirty(blockNode* node) {
        if (!node->dirty) {
            node->dirty = true;
            dirty_.push_back(node);
        }
    }

    database::DB* db_;
    const chaincfg::Params* chainParams_;
    mutable std::shared_mutex mtx_;
    std::mutex flushMtx_;
    blockNodeMap index_;
    // The dirty set as a list; a node's dirty flag keeps it from entering twice.
    std::vector<blockNode*> dirty_;
    std::vector<std::unique_ptr<blockNode>> nodes_;
};

}  // namespace blockchain
