// A pool filled by hand for the compact block tests and fuzz target: entries and
// orphans go straight into its maps, with no chain behind them.
#pragma once

#include <memory>
#include <vector>

#include "mempool/mempool.h"
#include "mempool/testutil_test.h"
#include "wire/msgblock.h"
#include "wire/msgcmpctblock.h"

namespace mempool {

struct compressedTestAccess {
    static void addEntry(TxPool& p, const std::shared_ptr<vornutil::Tx>& tx) {
        auto desc = std::make_shared<TxDesc>();
        desc->Tx = tx;
        p.pool[tx->Hash()] = std::move(desc);
    }
    static void addOrphan(TxPool& p, const std::shared_ptr<vornutil::Tx>& tx) {
        p.orphans.addOrphan(tx, 0);
    }
};

namespace compressedtest {

inline std::shared_ptr<TxPool> emptyPool() {
    Config cfg;
    cfg.Policy.MaxOrphanTxs = 1000;
    cfg.Policy.MaxOrphanTxSize = 100'000;
    return std::make_shared<TxPool>(cfg);
}

// Distinct small transactions, one per seed.
inline std::shared_ptr<vornutil::Tx> txOf(uint32_t seed) {
    return testing::NewTx({testing::Op(seed)}, 1, seed);
}

inline wire::MsgBlock blockOf(const std::vector<std::shared_ptr<vornutil::Tx>>& txs,
                              uint32_t nonce = 7) {
    wire::BlockHeader h;
    h.Version = 4;
    h.Bits = 0x207fffff;
    h.Nonce = nonce;
    h.Timestamp = wire::Timestamp(std::chrono::seconds(1'700'000'000));
    wire::MsgBlock b = wire::NewMsgBlock(h);
    for (const auto& tx : txs) b.AddTransaction(tx->MsgTx());
    return b;
}

}  // namespace compressedtest
}  // namespace mempool
