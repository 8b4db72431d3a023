/*
 * Drives a block through a running manager whose pool is the adapter over a real pool, then
 * invalidates that block. Transactions enter through a second adapter on the same pool, and
 * results are read both there and from the pool itself. The test makes no removal call: after the
 * setup, the changes in the pool come from connecting and disconnecting the block.
 */
#include "netsync/pooladapter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mempool/pooltest_test.h"
#include "netsync/manager.h"
#include "netsync/testutil_test.h"

namespace netsync::testing {
namespace {

using blockchain::enginetest::sharedTestParams;

// The manager's chain notifications, through the adapter, against the real pool: a
// connected block takes its transactions and their double spends out and admits the
// orphan it unlocks; disconnecting it brings its transactions back.
TEST_F(SyncTest, ChainNotificationsReachTheRealPool) {
    node n(sharedTestParams());
    std::shared_ptr<mempool::TxPool> pool;
    // The pool is built inside the callback because its config needs the opened chain, and open
    // runs the callback after opening it but before making the manager.
    n.open({}, [&](Config& cfg) {
        pool = std::make_shared<mempool::TxPool>(mempool::pooltest::configFor(
            *n.chain.chain, n.chain.params, mempool::pooltest::testPolicy()));
        cfg.TxMemPool = NewPoolAdapter(pool);
    });
    n.sm->Start();
    n.chain.extend(12);

    auto c1 = n.chain.matureCoinbase();
    auto c2 = n.chain.matureCoinbase();
    auto c3 = n.chain.matureCoinbase();
    auto pooled = n.chain.spend({c1}, {c1.value - 10'000});
    auto doubleSpent = n.chain.spend({c2}, {c2.value - 10'000});
    // Spends the same coin as doubleSpent but leaves 20,000 instead of 10,000, so the two have
    // different hashes and conflict.
    auto rival = n.chain.spend({c2}, {c2.value - 20'000});
    auto parent = n.chain.spend({c3}, {c3.value - 10'000});
    auto orphan = vornutil::NewTx(
        n.chain.spend(blockchain::enginetest::testChain::coinsOf(
                          *parent, mining::UnminedHeight, blockchain::enginetest::payKind::p2pkh),
                      {c3.value - 20'000}));
    auto txA = vornutil::NewTx(pooled);
    auto txD = vornutil::NewTx(doubleSpent);
    auto txX = vornutil::NewTx(rival);
    auto txP = vornutil::NewTx(parent);

    auto adapter = NewPoolAdapter(pool);
    for (const auto& tx : {txA, txD}) {
        auto r = adapter->ProcessTransaction(tx, false, false, 0);
        ASSERT_TRUE(r) << r.error().Message();
        ASSERT_EQ(r->size(), 1u);
    }
    // Its parent is in neither pool nor chain, so success with an empty list means filed, not
    // accepted.
    auto filed = adapter->ProcessTransaction(orphan, true, true, 7);
    ASSERT_TRUE(filed) << filed.error().Message();
    EXPECT_TRUE(filed->empty());
    EXPECT_TRUE(pool->IsOrphanInPool(orphan->Hash()));
    EXPECT_TRUE(adapter->HaveTransaction(orphan->Hash()));

    auto block = n.chain.connect({pooled, rival, parent});
    EXPECT_EQ(pool->TxHashes(), std::vector<chainhash::Hash>{orphan->Hash()});
    EXPECT_FALSE(pool->IsOrphanInPool(orphan->Hash()));
    {
        std::lock_guard lk(n.notifier->mu);
        EXPECT_EQ(n.notifier->announced, std::vector<chainhash::Hash>{orphan->Hash()});
        auto confirmed = n.notifier->confirmed;
        std::vector<chainhash::Hash> mined{txA->Hash(), txX->Hash(), txP->Hash()};
        // The order of confirmation is not under test, so both lists are sorted before they are
        // compared.
        std::ranges::sort(confirmed, {}, &chainhash::Hash::bytes);
        std::ranges::sort(mined, {}, &chainhash::Hash::bytes);
        EXPECT_EQ(confirmed, mined);
    }

    ASSERT_FALSE(n.chain.chain->InvalidateBlock(block->Hash()));
    for (const auto& tx : {txA, txX, txP, orphan}) {
        EXPECT_TRUE(pool->IsTransactionInPool(tx->Hash())) << tx->Hash().String();
    }
    // The returned rival holds coin c2 again, so the transaction it displaced stays out, leaving
    // four.
    EXPECT_FALSE(pool->HaveTransaction(txD->Hash()));
    EXPECT_EQ(pool->Count(), 4);

    // Only the pool's refusal reaches the manager.
    EXPECT_TRUE(adapter->MaybeAcceptTransaction(txA, false, false));
}
}  // namespace
}  // namespace netsync::testing
