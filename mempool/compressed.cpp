// Rebuilding a compact block from the transactions the pool already holds.
#include <mutex>
#include <unordered_map>

#include "base/siphash.h"
#include "mempool/mempool.h"
#include "wire/msgcmpctblock.h"

namespace mempool {

namespace {

constexpr uint64_t shortIDMask = (uint64_t(1) << (8 * wire::ShortIDSize)) - 1;

// The short id as the integer of its little-endian bytes, so the map keys on a
// word and each pool transaction costs one SipHash and one mask.
uint64_t shortIDKey(const wire::ShortID& id) {
    uint64_t v = 0;
    for (size_t i = 0; i < wire::ShortIDSize; ++i) v |= uint64_t(id[i]) << (8 * i);
    return v;
}

}  // namespace

base::Result<std::shared_ptr<wire::MsgBlock>> TxPool::DecodeCompressedBlock(
    const wire::Message& msg) const {
    const auto* cb = dynamic_cast<const wire::MsgCmpctBlock*>(&msg);
    if (!cb) return base::Fail(base::New("unknown block type"));

    auto block = std::make_shared<wire::MsgBlock>();
    block->Header = cb->Header;
    const size_t total = cb->TotalTransactions();
    block->Transactions.resize(total);

    // 64 bits: a differential index near 2^32 must not wrap back into the block.
    uint64_t pos = 0;
    for (size_t i = 0; i < cb->PrefilledTxs.size(); ++i) {
        const auto& p = cb->PrefilledTxs[i];
        pos = i == 0 ? uint64_t(p.Index) : pos + uint64_t(p.Index) + 1;
        if (pos >= total)
            return base::Fail(base::Errorf(
                "prefilled transaction {} at position {} is outside the block of {} transactions",
                i, pos, total));
        // A missing one would leave a hole the short ids cannot account for.
        if (!p.Tx) return base::Fail(base::Errorf("prefilled transaction {} is missing", i));
        block->Transactions[pos] = p.Tx;
    }

    // A repeated short id keeps its last position; the earlier ones stay empty.
    std::unordered_map<uint64_t, uint32_t> positions;
    positions.reserve(cb->ShortIDs.size());
    for (size_t i = 0; i < cb->ShortIDs.size(); ++i)
        positions[shortIDKey(cb->ShortIDs[i])] = uint32_t(i);

    auto [k0, k1] = wire::shortIDKey(cb->Header, cb->Nonce);
    std::vector<std::shared_ptr<wire::MsgTx>> candidates(cb->ShortIDs.size());
    auto match = [&](const chainhash::Hash& hash, const std::shared_ptr<vornutil::Tx>& tx) {
        auto it = positions.find(base::SipHash24(k0, k1, hash) & shortIDMask);
        if (it != positions.end()) candidates[it->second] = tx->MsgTx();
    };

    {
        std::shared_lock lk(mtx);
        if (!positions.empty()) {
            for (const auto& [hash, desc] : pool) match(hash, desc->Tx);
            // Orphans last, so they win a collision with a pool entry.
            for (const auto& [hash, otx] : orphans.orphans) match(hash, otx.tx);
        }
    }

    size_t next = 0;
    for (auto& slot : block->Transactions) {
        if (!slot) slot = candidates[next++];
    }
    return block;
}

}  // namespace mempool
