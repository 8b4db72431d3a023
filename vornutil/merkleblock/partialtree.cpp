/*
 * Builds and reads partial merkle trees with two matching depth-first walks, node before children
 * and left before right. traverseAndBuild emits one bit for each node it visits and a hash
 * wherever it stops; traverseAndExtract consumes them in the same order through two cursors, so a
 * change to one walk must be mirrored in the other. Both derive the tree's shape from numTx alone
 * through calcTreeWidth.
 */
#include "vornutil/merkleblock/partialtree.h"

#include "blockchain/merkle/merkle.h"

namespace merkleblock {

// Fixed at the default bound on purpose: a later configured bound does not widen
// what a proof may claim.
const uint32_t MaxTxnCount = 128'000'000 / 61;

// Rounds numTx / 2^height up: 3 leaves give widths 3, 2 and 1 at heights 0, 1 and 2.
uint32_t calcTreeWidth(uint32_t numTx, uint32_t height) {
    // In 64 bits so that the rounding addition cannot wrap.
    return static_cast<uint32_t>((uint64_t{numTx} + (uint64_t{1} << height) - 1) >> height);
}

uint32_t calcTreeHeight(uint32_t numTx) {
    uint32_t h = 0;
    while (calcTreeWidth(numTx, h) > 1) ++h;
    return h;
}

// traverseAndBuild calls this only where its descent stops, so the subtrees hashed for one proof
// never overlap.
chainhash::Hash MerkleBlock::calcHash(uint32_t height, uint32_t pos) const {
    if (height == 0) return allHashes[pos];
    chainhash::Hash left = calcHash(height - 1, pos * 2);
    // The last node of an odd level has no sibling and is paired with itself.
    chainhash::Hash right =
        pos * 2 + 1 < calcTreeWidth(numTx, height - 1) ? calcHash(height - 1, pos * 2 + 1) : left;
    return blockchain::HashMerkleBranches(left, right);
}

void MerkleBlock::traverseAndBuild(uint32_t height, uint32_t pos) {
    uint8_t isParent = 0;
    // The leaves under this node, clipped at the right edge: with 3 transactions, height 1 and pos
    // 1 span leaves 2 and 3, but only 2 exists.
    for (uint64_t i = uint64_t{pos} << height; i < (uint64_t{pos} + 1) << height && i < numTx;
         ++i) {
        if (matchedBits[i]) {
            isParent = 1;
            break;
        }
    }
    bits.push_back(isParent);
    if (height == 0 || !isParent) {
        finalHashes.push_back(calcHash(height, pos));
        return;
    }
    traverseAndBuild(height - 1, pos * 2);
    if (pos * 2 + 1 < calcTreeWidth(numTx, height - 1)) traverseAndBuild(height - 1, pos * 2 + 1);
}

void MerkleBlock::Build() {
    finalHashes.clear();
    bits.clear();
    // A block always has its coinbase; an empty one has no tree at all.
    if (numTx == 0 || allHashes.size() < numTx || matchedBits.size() < numTx) return;
    traverseAndBuild(calcTreeHeight(numTx), 0);
}

std::vector<uint8_t> MerkleBlock::Flags() const {
    std::vector<uint8_t> flags((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        flags[i / 8] |= static_cast<uint8_t>(bits[i] << (i % 8));
    return flags;
}

PartialBlock::PartialBlock(uint32_t numTx, std::vector<chainhash::Hash> hashes,
                           const std::vector<uint8_t>& flags)
    : numTx_(numTx), finalHashes_(std::move(hashes)) {
    bits_.resize(flags.size() * 8);
    for (size_t i = 0; i < bits_.size(); ++i) bits_[i] = (flags[i / 8] >> (i % 8)) & 1;
}

chainhash::Hash PartialBlock::traverseAndExtract(uint32_t height, uint32_t pos) {
    // A walk that runs out of bits goes on with placeholder hashes; bad_ makes ExtractMatches
    // discard the result.
    if (bitsUsed_ >= bits_.size()) {
        bad_ = true;
        return {};
    }
    const bool parent = bits_[bitsUsed_++] != 0;
    if (height > 0 && parent) {
        chainhash::Hash left = traverseAndExtract(height - 1, pos * 2);
        chainhash::Hash right;
        if (pos * 2 + 1 < calcTreeWidth(numTx_, height - 1)) {
            right = traverseAndExtract(height - 1, pos * 2 + 1);
            // Equal children would let two different transaction lists share a root.
            if (right == left) bad_ = true;
        } else {
            right = left;
        }
        return blockchain::HashMerkleBranches(left, right);
    }
    if (hashesUsed_ >= finalHashes_.size()) {
        bad_ = true;
        return {};
    }
    const chainhash::Hash& h = finalHashes_[hashesUsed_++];
    // A leaf with a 0 bit still feeds the root but is not reported as a match.
    if (height == 0 && parent) {
        matchedHashes_.push_back(h);
        matchedItems_.push_back(pos);
    }
    return h;
}

// The cursors and match lists are not reset here, so an object is good for one call.
std::optional<chainhash::Hash> PartialBlock::ExtractMatches() {
    if (numTx_ == 0 || numTx_ > MaxTxnCount) return std::nullopt;
    if (finalHashes_.size() > numTx_) return std::nullopt;
    // Each hash is taken by a node that has already used a bit, so there cannot be fewer bits than
    // hashes.
    if (bits_.size() < finalHashes_.size()) return std::nullopt;
    chainhash::Hash root = traverseAndExtract(calcTreeHeight(numTx_), 0);
    if (bad_) return std::nullopt;
    // Compared in whole bytes, which tolerates padding: 7 used bits fit 8 supplied, but not 16.
    if ((bits_.size() + 7) / 8 != (bitsUsed_ + 7) / 8) return std::nullopt;
    if (hashesUsed_ != finalHashes_.size()) return std::nullopt;
    return root;
}

}  // namespace merkleblock
