// Partial merkle trees (BIP37): the hashes and flag bits that prove some
// transactions belong to a block, built from a selection and read back into the
// root and the matched transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"

namespace merkleblock {

// The largest transaction count a proof may claim: the codec's default size bound
// divided by 61 (the smallest transaction plus its share of the tree).
extern const uint32_t MaxTxnCount;

// Number of nodes at height h of a tree over numTx leaves.
uint32_t calcTreeWidth(uint32_t numTx, uint32_t height);
// The smallest height whose width is at most 1.
uint32_t calcTreeHeight(uint32_t numTx);

// Builds the tree over the ids of a block's transactions and the selection.
struct MerkleBlock {
    uint32_t numTx = 0;
    std::vector<chainhash::Hash> allHashes;
    std::vector<chainhash::Hash> finalHashes;
    std::vector<uint8_t> matchedBits;  // one per transaction: 1 when selected
    std::vector<uint8_t> bits;         // one per visited node

    chainhash::Hash calcHash(uint32_t height, uint32_t pos) const;
    void traverseAndBuild(uint32_t height, uint32_t pos);
    // Fills finalHashes and bits from allHashes and matchedBits; leaves both empty
    // when there is no transaction.
    void Build();
    // The bits packed least significant first.
    std::vector<uint8_t> Flags() const;
};

// Reads a received tree back.
class PartialBlock {
  public:
    PartialBlock(uint32_t numTx, std::vector<chainhash::Hash> hashes,
                 const std::vector<uint8_t>& flags);

    // The recomputed merkle root, or empty when the proof is malformed.
    std::optional<chainhash::Hash> ExtractMatches();

    bool BadTree() const { return bad_; }
    // Ids and block positions of the matched transactions, in tree order; meaningful
    // only once ExtractMatches returned a root equal to the header's.
    const std::vector<chainhash::Hash>& GetMatches() const { return matchedHashes_; }
    const std::vector<uint32_t>& GetItems() const { return matchedItems_; }

  private:
    chainhash::Hash traverseAndExtract(uint32_t height, uint32_t pos);

    uint32_t numTx_;
    std::vector<chainhash::Hash> finalHashes_;
    std::vector<uint8_t> bits_;
    bool bad_ = false;
    uint32_t bitsUsed_ = 0;
    uint32_t hashesUsed_ = 0;
    std::vector<chainhash::Hash> matchedHashes_;
    std::vector<uint32_t> matchedItems_;
};

}  // namespace merkleblock
