#include "vornutil/bloom/merkleblock.h"

#include <unordered_map>

#include "vornutil/merkleblock/merkleblock.h"

namespace bloom {

namespace {

struct txWithIndex {
    const vornutil::Tx* tx;
    uint32_t index;
};

}  // namespace

std::set<uint32_t> GetMatchedIndices(const vornutil::Block& block, Filter& filter) {
    const auto& txs = block.Transactions();
    std::set<uint32_t> matched;
    // Spenders by the id of the transaction whose output they spend, in the order
    // they were registered.
    std::unordered_map<chainhash::Hash, std::vector<txWithIndex>> spenders;
    // The filter generation at each transaction's last check: a check repeated while
    // the generation stands gives the same answer and inserts nothing, and so do the
    // checks it would lead to, so such a revisit is skipped. Without this a chain of
    // transactions each spending two outputs of the one before would be checked an
    // exponential number of times.
    constexpr uint64_t never = ~uint64_t{0};
    std::vector<uint64_t> checkedAt(txs.size(), never);
    // An explicit stack in place of recursion, so a long in-block chain cannot
    // exhaust the call stack; spenders are pushed in reverse so they are visited in
    // registration order, depth first, as a recursive walk would.
    std::vector<txWithIndex> work;

    for (uint32_t i = 0; i < txs.size(); ++i) {
        const vornutil::Tx& tx = *txs[i];
        for (const auto& in : tx.MsgTx()->TxIn) {
            spenders[in.PreviousOutPoint.Hash].push_back({&tx, i});
        }
        work.push_back({&tx, i});
        while (!work.empty()) {
            txWithIndex cur = work.back();
            work.pop_back();
            const uint64_t gen = filter.Generation();
            if (checkedAt[cur.index] == gen) continue;
            checkedAt[cur.index] = gen;
            if (!filter.MatchTxAndUpdate(*cur.tx)) continue;
            matched.insert(cur.index);
            auto it = spenders.find(cur.tx->Hash());
            if (it == spenders.end()) continue;
            for (auto s = it->second.rbegin(); s != it->second.rend(); ++s) work.push_back(*s);
        }
    }
    return matched;
}

std::pair<wire::MsgMerkleBlock, std::vector<uint32_t>> NewMerkleBlock(const vornutil::Block& block,
                                                                      Filter& filter) {
    const auto selected = GetMatchedIndices(block, filter);
    const auto& txs = block.Transactions();
    merkleblock::MerkleBlock mb;
    mb.numTx = static_cast<uint32_t>(txs.size());
    std::vector<uint32_t> matched;
    for (uint32_t i = 0; i < txs.size(); ++i) {
        const bool isSel = selected.count(i) > 0;
        mb.matchedBits.push_back(isSel ? 1 : 0);
        if (isSel) matched.push_back(i);
        mb.allHashes.push_back(txs[i]->Hash());
    }
    mb.Build();
    return {merkleblock::calcBlock(block.MsgBlock()->Header, mb), std::move(matched)};
}

}  // namespace bloom
