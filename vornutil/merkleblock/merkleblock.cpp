/*
 * Turns a block and a list of wanted ids into a merkle block message, and a received message into
 * a reader. On the building side a MerkleBlock carries the state: it is filled with ids and match
 * flags in block order, built, then copied into the message by calcBlock.
 */
#include "vornutil/merkleblock/merkleblock.h"

#include <random>

#include "base/siphash.h"

namespace merkleblock {

size_t KeyedHasher::operator()(const chainhash::Hash& h) const {
    // Drawn on first use and then fixed, since a table could no longer find its entries if the key
    // changed.
    static const auto key = [] {
        std::random_device rd;
        auto word = [&] { return (uint64_t(rd()) << 32) | rd(); };
        return std::pair<uint64_t, uint64_t>(word(), word());
    }();
    return base::SipHash24(key.first, key.second, h.bytes);
}

wire::MsgMerkleBlock calcBlock(const wire::BlockHeader& header, const MerkleBlock& mb) {
    wire::MsgMerkleBlock msg;
    msg.Header = header;
    msg.Transactions = mb.numTx;
    // A tree never holds more hashes than its block has transactions, so the
    // message's limit cannot refuse one for a block the node accepted.
    for (const auto& h : mb.finalHashes) (void)msg.AddTxHash(h);
    msg.Flags = mb.Flags();
    return msg;
}

std::pair<wire::MsgMerkleBlock, std::vector<uint32_t>> NewMerkleBlockWithTxnSet(
    const vornutil::Block& block, const std::vector<chainhash::Hash>& txids) {
    const auto& txs = block.Transactions();
    MerkleBlock mb;
    mb.numTx = static_cast<uint32_t>(txs.size());
    mb.allHashes.reserve(txs.size());
    mb.matchedBits.reserve(txs.size());
    std::vector<uint32_t> matched;
    const TxIDSet wanted(txids.begin(), txids.end());
    for (uint32_t i = 0; i < txs.size(); ++i) {
        const chainhash::Hash& id = txs[i]->Hash();
        const bool selected = wanted.contains(id);
        mb.matchedBits.push_back(selected ? 1 : 0);
        if (selected) matched.push_back(i);
        mb.allHashes.push_back(id);
    }
    // Build needs both vectors filled to numTx entries, and calcBlock reads what it produces, so
    // the order matters.
    mb.Build();
    return {calcBlock(block.MsgBlock()->Header, mb), std::move(matched)};
}

bool TxInSet(const std::vector<chainhash::Hash>& txids, const vornutil::Block& block) {
    const TxIDSet wanted(txids.begin(), txids.end());
    size_t found = 0;
    for (const auto& tx : block.Transactions()) {
        if (wanted.contains(tx->Hash())) ++found;
    }
    // Block transactions are counted, not ids: a list {a, a} would give 1 against 2 and return
    // false.
    return found == txids.size();
}

PartialBlock NewMerkleBlockFromMsg(const wire::MsgMerkleBlock& msg) {
    return PartialBlock(msg.Transactions, msg.Hashes, msg.Flags);
}

}  // namespace merkleblock
