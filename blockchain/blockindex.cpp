/*
 * Turns headers into linked nodes and keeps them findable by hash, with their changed rows on the
 * way to the database. initBlockNode derives height and total work from the parent, so a parent's
 * node has to be filled before its children. blockIndex owns the nodes in nodes_, finds them
 * through the hash table index_, and lists the ones to write in dirty_; mtx_ guards all three and
 * the status of the nodes. flushToDB copies the dirty rows under that lock, writes them without
 * it, and puts the nodes back on the list if the write fails.
 */
#include "blockchain/blockindex.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>

#include "blockchain/chainio.h"

namespace blockchain {

namespace {

constexpr int medianTimeBlocks = 11;

// Runs of equal bits are the rule (they change once per retarget at most), so the
// division behind the work of the last bits seen is kept per task.
const cpp_int& cachedWork(uint32_t bits) {
    thread_local uint32_t lastBits = 0;
    thread_local cpp_int lastWork = CalcWork(0);
    thread_local bool have = false;
    if (!have || bits != lastBits) {
        lastWork = CalcWork(bits);
        lastBits = bits;
        have = true;
    }
    // The reference points into this thread's cache, and a later call with other bits overwrites
    // the value. initBlockNode uses it up before any such call.
    return lastWork;
}

}  // namespace

wire::BlockHeader blockNode::Header() const {
    wire::BlockHeader h;
    h.Version = version;
    // Without a parent PrevBlock keeps its default, so only a root whose header had that same
    // value gets its exact header back.
    if (parent) h.PrevBlock = parent->hash;
    h.MerkleRoot = merkleRoot;
    h.Timestamp = wire::Timestamp(std::chrono::seconds(timestamp));
    h.Bits = bits;
    h.Nonce = nonce;
    return h;
}

const blockNode* blockNode::Ancestor(int32_t h) const {
    // This also catches RelativeAncestor with too large a distance: at height 20, a distance of 21
    // asks for height -1 and gets null.
    if (h < 0 || h > height) return nullptr;
    const blockNode* n = this;
    while (n && n->height != h) n = n->parent;
    return n;
}

blockNode* blockNode::Ancestor(int32_t h) {
    // The inner cast selects the const overload; without it the method would call itself forever.
    // Casting const away is sound because this node was not const to begin with.
    return const_cast<blockNode*>(static_cast<const blockNode*>(this)->Ancestor(h));
}

std::chrono::sys_seconds blockNode::CalcPastMedianTime() const {
    std::array<int64_t, medianTimeBlocks> timestamps;
    int n = 0;
    for (const blockNode* it = this; it && n < medianTimeBlocks; it = it->parent) {
        timestamps[n++] = it->timestamp;
    }
    std::sort(timestamps.begin(), timestamps.begin() + n);
    // The loop starts at this node, so n is at least 1. With eleven times the index is 5, the 6th
    // smallest; with four it is 2, the third.
    return std::chrono::sys_seconds(std::chrono::seconds(timestamps[n / 2]));
}

void initBlockNode(blockNode& node, const wire::BlockHeader& header, blockNode* parent) {
    node.hash = header.BlockHash();
    node.version = header.Version;
    node.bits = header.Bits;
    node.nonce = header.Nonce;
    node.timestamp = header.Timestamp.time_since_epoch().count();
    node.merkleRoot = header.MerkleRoot;
    const cpp_int& work = cachedWork(header.Bits);
    if (parent) {
        node.parent = parent;
        node.height = parent->height + 1;
        node.workSum = parent->workSum + work;
    } else {
        node.parent = nullptr;
        node.height = 0;
        node.workSum = work;
    }
}

std::unique_ptr<blockNode> newBlockNode(const wire::BlockHeader& header, blockNode* parent) {
    auto node = std::make_unique<blockNode>();
    initBlockNode(*node, header, parent);
    return node;
}

uint64_t blockNodeMap::tagOf(const chainhash::Hash& hash) {
    uint64_t tag;
    // Copying the bytes avoids an unaligned read. The tag follows the machine's byte order, which
    // does no harm as it lives only in this table.
    std::memcpy(&tag, hash.bytes.data(), sizeof(tag));
    return tag;
}

blockNode* blockNodeMap::find(const chainhash::Hash& hash) const {
    // Before the first insert there is no slot to probe, and shift_ is still 64, a shift that is
    // undefined for a 64-bit value.
    if (slots_.empty()) return nullptr;
    uint64_t tag = tagOf(hash);
    size_t mask = slots_.size() - 1;
    for (size_t i = home(tag);; i = (i + 1) & mask) {
        const slot& s = slots_[i];
        // An empty slot proves the hash absent, because insert takes the first free slot on the
        // same path and nothing is removed. At least half the slots are free, so the loop ends.
        if (!s.node) return nullptr;
        if (s.tag == tag && s.node->hash == hash) return s.node;
    }
}

void blockNodeMap::insert(blockNode* node) {
    // At most half full, so probe runs stay short.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    uint64_t tag = tagOf(node->hash);
    size_t mask = slots_.size() - 1;
    for (size_t i = home(tag);; i = (i + 1) & mask) {
        slot& s = slots_[i];
        if (!s.node) {
            s = {tag, node};
            size_++;
            return;
        }
        if (s.tag == tag && s.node->hash == node->hash) {
            // The count stays as it was. The replaced node is still owned by nodes_, so pointers
            // to it remain valid.
            s.node = node;
            return;
        }
    }
}

void blockNodeMap::grow() {
    std::vector<slot> old = std::move(slots_);
    // 1024 slots take 512 nodes; for the 513th, (512 + 1) * 2 = 1026 exceeds 1024 and the table
    // doubles. The size must stay a power of two for the mask to wrap correctly.
    size_t capacity = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(capacity, slot{});
    // For 1024 slots this is 64 - 10 = 54, leaving ten bits, 0 to 1023. It has to be set before
    // home is called below.
    shift_ = 64 - std::countr_zero(capacity);
    size_t mask = capacity - 1;
    // The old entries have distinct hashes, so the first free slot will do and no node needs to be
    // read.
    for (const slot& s : old) {
        if (!s.node) continue;
        size_t i = home(s.tag);
        while (slots_[i].node) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

bool blockIndex::HaveBlock(const chainhash::Hash& hash) const {
    std::shared_lock lk(mtx_);
    return index_.find(hash) != nullptr;
}

blockNode* blockIndex::LookupNode(const chainhash::Hash& hash) const {
    std::shared_lock lk(mtx_);
    return index_.find(hash);
}

blockNode* blockIndex::addLocked(std::unique_ptr<blockNode> node) {
    // The caller holds mtx_ as writer. The raw pointer is taken before the move empties node;
    // growth of nodes_ moves only the owning pointers, not the nodes.
    blockNode* n = node.get();
    nodes_.push_back(std::move(node));
    index_.insert(n);
    return n;
}

blockNode* blockIndex::AddNode(std::unique_ptr<blockNode> node) {
    std::unique_lock lk(mtx_);
    blockNode* n = addLocked(std::move(node));
    markDirty(n);
    return n;
}

blockNode* blockIndex::addNode(std::unique_ptr<blockNode> node) {
    std::unique_lock lk(mtx_);
    return addLocked(std::move(node));
}

blockStatus blockIndex::NodeStatus(const blockNode* node) const {
    std::shared_lock lk(mtx_);
    return node->status;
}

void blockIndex::SetStatusFlags(blockNode* node, blockStatus flags) {
    std::unique_lock lk(mtx_);
    node->status |= flags;
    markDirty(node);
}

void blockIndex::UnsetStatusFlags(blockNode* node, blockStatus flags) {
    std::unique_lock lk(mtx_);
    node->status &= static_cast<blockStatus>(~flags);
    markDirty(node);
}

void blockIndex::forEachNode(const std::function<void(blockNode*, blockStatus)>& fn) const {
    std::shared_lock lk(mtx_);
    // Goes through nodes_ in the order of adding, which includes a node whose hash was later taken
    // over by another.
    for (const auto& node : nodes_) fn(node.get(), node->status);
}

base::Error blockIndex::flushToDB() {
    // One flush at a time, so an older snapshot of a row never lands after a newer one.
    std::lock_guard flushLk(flushMtx_);
    std::vector<std::pair<blockIndexKeyBytes, std::array<uint8_t, blockHdrSize + 1>>> rows;
    std::vector<blockNode*> batch;
    {
        std::unique_lock lk(mtx_);
        if (dirty_.empty()) return {};
        if (!db_) return base::New("block index has no database to flush to");
        rows.reserve(dirty_.size());
        for (blockNode* node : dirty_) {
            rows.emplace_back(blockIndexKey(node->hash, static_cast<uint32_t>(node->height)),
                              serializeBlockRow(*node));
            // Cleared together with taking the row, so a status change during the write finds the
            // flag down and enters the node in the new list.
            node->dirty = false;
        }
        batch.swap(dirty_);
    }
    // The write runs without the index's lock: readers inside a database view ask the
    // index, so holding it across the update would order the two locks both ways.
    auto err = db_->Update([&](database::Tx& dbTx) -> base::Error {
        for (const auto& [key, row] : rows) {
            if (auto e = dbPutBlockRow(dbTx, key, row)) return e;
        }
        return {};
    });
    if (err) {
        std::unique_lock lk(mtx_);
        // A node changed during the write is already listed again, and markDirty skips it.
        for (blockNode* node : batch) markDirty(node);
    }
    return err;
}

}  // namespace blockchain
