// A pool over a real regression-test chain: mined blocks, mature coinbases to
// spend, signed transactions, and a wall clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "blockchain/enginetest_test.h"
#include "mempool/error.h"
#include "mempool/mempool.h"
#include "wire/msgreject.h"

namespace mempool::pooltest {

using blockchain::enginetest::coin;
using blockchain::enginetest::payKind;
using blockchain::enginetest::testChain;

inline Policy testPolicy() {
    Policy p;
    p.MaxTxVersion = 2;
    p.FreeTxRelayLimit = 15;
    p.MaxOrphanTxs = 100;
    p.MaxOrphanTxSize = 100'000;
    p.LimitSigChecks = true;
    p.MinRelayTxFee = DefaultMinRelayTxFee;
    return p;
}

// The pool's configuration bound to the chain, as the server binds it.
inline Config configFor(blockchain::BlockChain& chain, const chaincfg::Params& params,
                        const Policy& policy) {
    Config cfg;
    cfg.Policy = policy;
    cfg.ChainParams = &params;
    cfg.FetchUtxoView = [&chain](const vornutil::Tx& tx) { return chain.FetchUtxoView(tx); };
    cfg.ReadUtxosAhead = [&chain](const vornutil::Tx& tx) { return chain.ReadUtxosAhead(tx); };
    cfg.FetchUtxoViewWith = [&chain](const vornutil::Tx& tx, blockchain::UtxoReadsAhead& ahead) {
        return chain.FetchUtxoView(tx, ahead);
    };
    cfg.CurrentTip = [&chain] {
        auto best = chain.BestSnapshot();
        return ChainTip{best, best->Height, best->MedianTime};
    };
    cfg.UtxoSetChanges = [&chain] { return chain.UtxoSetChanges(); };
    cfg.BestHeight = [&chain] { return chain.BestSnapshot()->Height; };
    cfg.MedianTimePast = [&chain] {
        return std::chrono::system_clock::time_point(chain.BestSnapshot()->MedianTime);
    };
    cfg.CalcSequenceLock = [&chain](const vornutil::Tx& tx, const blockchain::UtxoViewpoint& v) {
        return chain.CalcSequenceLock(tx, v, true);
    };
    cfg.IsDeploymentActive = [&chain](uint32_t id) { return chain.IsDeploymentActive(id); };
    cfg.SigCache = chain.sigCache;
    cfg.HashCache = chain.hashCache;
    return cfg;
}

struct harness {
    // A chain of `blocks` blocks of a coinbase alone.
    explicit harness(int blocks = 35, Policy policy = testPolicy(),
                     std::function<void(Config&)> tweak = nullptr) {
        auto err = c.open();
        EXPECT_FALSE(err) << err.Message();
        c.extend(blocks);
        makePool(policy, std::move(tweak));
    }

    void makePool(const Policy& policy, std::function<void(Config&)> tweak = nullptr) {
        Config cfg = configFor(*c.chain, c.params, policy);
        if (tweak) tweak(cfg);
        pool = std::make_shared<TxPool>(cfg, [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(wall));
        });
    }

    // A signed spend of a mature coinbase into outputs of the values given, of the
    // kind given.
    std::shared_ptr<vornutil::Tx> spendCoinbase(std::vector<int64_t> values,
                                                payKind kind = payKind::p2pkh) {
        return vornutil::NewTx(c.spend({c.matureCoinbase()}, values, kind));
    }
    // Spends a mature coinbase, paying fee, to one output.
    std::shared_ptr<vornutil::Tx> spendCoinbase(int64_t fee) {
        coin cb = c.matureCoinbase();
        return vornutil::NewTx(c.spend({cb}, {cb.value - fee}));
    }

    static std::vector<coin> coinsOf(const vornutil::Tx& tx, payKind kind = payKind::p2pkh,
                                     int32_t height = mining::UnminedHeight) {
        return testChain::coinsOf(*tx.MsgTx(), height, kind);
    }

    // Processed as a user would submit it.
    base::Result<TxDescList> submit(const std::shared_ptr<vornutil::Tx>& tx) {
        return pool->ProcessTransaction(tx, false, false, 0);
    }
    void mustAccept(const std::shared_ptr<vornutil::Tx>& tx) {
        auto r = submit(tx);
        ASSERT_TRUE(r) << r.error().Message();
        ASSERT_FALSE(r->empty());
    }

    testChain c;
    int64_t wall = 1'700'000'000;
    std::shared_ptr<TxPool> pool;
};

// The reject code and text of a pool error, with a check that it is a rule error.
inline std::pair<int, std::string> rejectOf(const base::Error& err) {
    EXPECT_TRUE(err.As<RuleError>()) << "not a rule error: " << err.Message();
    auto [code, reason] = ErrToRejectErr(err);
    return {int(code), reason};
}

}  // namespace mempool::pooltest
