#include <gtest/gtest.h>

#include "netsync/blocklogger.h"
#include "netsync/manager.h"
#include "netsync/testutil_test.h"

namespace netsync::testing {
namespace {

using blockchain::enginetest::sharedTestParams;

std::shared_ptr<vornutil::Tx> txSpending(const chainhash::Hash& parent, uint8_t tag = 0) {
    auto tx = std::make_shared<wire::MsgTx>(1);
    tx->AddTxIn(wire::NewTxIn({parent, 0}, {tag}));
    tx->AddTxOut(wire::NewTxOut(1000, {0x51}));
    return vornutil::NewTx(tx);
}

// A connected block clears its transactions from the pool, admits and announces
// the orphans they unlock, and registers with the estimator; a disconnected one
// returns its transactions. The chain delivers both on the test's own task while
// the loop runs.
TEST_F(SyncTest, ConnectedAndDisconnectedBlocksUpdateThePool) {
    node n(sharedTestParams());
    n.open();
    n.sm->Start();
    n.chain.extend(11);
    EXPECT_EQ(n.estimator->LastKnownHeight(), 11);

    auto spend = n.chain.spend({n.chain.matureCoinbase()}, {100000});
    auto tx = vornutil::NewTx(spend);
    auto orphan = txSpending(tx->Hash());
    {
        std::lock_guard lk(n.pool->mu);
        n.pool->add(tx);
        n.pool->orphans[orphan->Hash()] = {orphan, 7};
    }
    n.pool->takeCalls();

    auto block = n.chain.connect({spend});
    EXPECT_EQ(n.pool->takeCalls(),
              (std::vector<std::string>{"remove", "doublespends", "orphan", "orphans"}));
    EXPECT_FALSE(n.pool->inPool(tx->Hash()));
    EXPECT_TRUE(n.pool->inPool(orphan->Hash()));
    {
        std::lock_guard lk(n.notifier->mu);
        EXPECT_EQ(n.notifier->confirmed, std::vector<chainhash::Hash>{tx->Hash()});
        EXPECT_EQ(n.notifier->announced, std::vector<chainhash::Hash>{orphan->Hash()});
    }
    EXPECT_EQ(n.estimator->LastKnownHeight(), 12);

    // A block of its coinbase alone touches the pool not at all.
    n.chain.extend(1);
    EXPECT_TRUE(n.pool->takeCalls().empty());

    std::thread foreign([&] {
        ASSERT_FALSE(n.chain.chain->InvalidateBlock(n.chain.chain->BestSnapshot()->Hash));
        ASSERT_FALSE(n.chain.chain->InvalidateBlock(block->Hash()));
    });
    foreign.join();
    EXPECT_EQ(n.pool->takeCalls(), std::vector<std::string>{"accept"});
    EXPECT_TRUE(n.pool->inPool(tx->Hash()));
    EXPECT_EQ(n.estimator->LastKnownHeight(), 11);
}

// A failed registration resets the one shared estimator in place, and the next
// block registers with it.
TEST_F(SyncTest, FailedRegistrationResetsTheSharedEstimator) {
    node n(sharedTestParams());
    n.open();
    n.sm->Start();
    auto est = n.estimator;
    auto far = vornutil::NewBlock(std::make_shared<wire::MsgBlock>());
    far->SetHeight(40);
    // The estimator now expects height 41; block 1 fails to register.
    ASSERT_FALSE(est->RegisterBlock(*far));
    n.chain.extend(1);
    EXPECT_EQ(est->LastKnownHeight(), mining::UnminedHeight);
    n.chain.extend(1);
    EXPECT_EQ(est->LastKnownHeight(), 2);
}

TEST_F(SyncTest, AcceptedBlocksAreRelayedOnlyWhenCurrent) {
    int64_t genesis = sharedTestParams().GenesisBlock->Header.Timestamp.time_since_epoch().count();
    struct {
        int64_t now;
        size_t relayed;
    } cases[] = {
        {genesis + 3 * 600 + 3600, 3},  // the tip is recent: current
        {genesis + 100 * 86400, 0},     // far behind the clock
    };
    for (const auto& c : cases) {
        node n(sharedTestParams());
        n.chain.now = c.now;
        n.open();
        n.sm->Start();
        n.chain.extend(3);
        std::lock_guard lk(n.notifier->mu);
        EXPECT_EQ(n.notifier->relayed.size(), c.relayed);
        for (const auto& iv : n.notifier->relayed) EXPECT_EQ(iv.Type, wire::InvTypeBlock);
    }
}

// Transactions from a peer: accepted ones announced, a refusal answered with one
// reject and remembered until the next accepted block, orphans filed silently.
TEST_F(SyncTest, TransactionsFromAPeer) {
    auto src = sourceChain(1);
    node n;
    n.open();
    n.sm->Start();
    auto [p, r] = n.connect(0, nullptr);

    auto accepted = txSpending(chainhash::Hash{}, 1);
    auto refused = txSpending(chainhash::Hash{}, 2);
    chainhash::Hash missing{};
    missing[5] = 9;
    auto orphan = txSpending(missing, 3);
    n.pool->refuse.insert(refused->Hash());
    n.pool->missingParents.insert(missing);

    auto announced = [&](const chainhash::Hash& h) {
        std::lock_guard lk(n.notifier->mu);
        return std::find(n.notifier->announced.begin(), n.notifier->announced.end(), h) !=
               n.notifier->announced.end();
    };
    auto sendAndSync = [&](const vornutil::Tx& tx) {
        r->send(*tx.MsgTx());
        // A later request is answered only after the transaction was handled.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(n.pool->mu);
            return n.pool->pool.contains(tx.Hash()) || n.pool->orphans.contains(tx.Hash()) ||
                   n.pool->refuse.contains(tx.Hash());
        }));
    };
    sendAndSync(*accepted);
    EXPECT_TRUE(eventually([&] { return announced(accepted->Hash()); }));
    sendAndSync(*refused);
    ASSERT_TRUE(eventually([&] { return r->rejects().size() == 1; }));
    EXPECT_EQ(r->rejects()[0].Cmd, "tx");
    EXPECT_EQ(r->rejects()[0].Code, wire::RejectDuplicate);
    EXPECT_EQ(r->rejects()[0].Hash, refused->Hash());

    // Again before a block: ignored, no second reject.
    r->send(*refused->MsgTx());
    sendAndSync(*orphan);
    EXPECT_TRUE(logs->WaitFor("Ignoring unsolicited previously rejected transaction"));
    EXPECT_EQ(r->rejects().size(), 1u);
    EXPECT_FALSE(announced(orphan->Hash()));
    {
        std::lock_guard lk(n.pool->mu);
        EXPECT_TRUE(n.pool->orphans.contains(orphan->Hash()));
    }

    // After an accepted block it is examined again.
    r->send(*src->chain->BlockByHeight(1).value()->MsgBlock());
    ASSERT_TRUE(eventually([&] { return n.height() == 1; }));
    r->send(*refused->MsgTx());
    EXPECT_TRUE(eventually([&] { return r->rejects().size() == 2; }));
    EXPECT_EQ(r->rejects().size(), 2u);

    // 1,000 refusals leave 999 remembered.
    n.pool->refuseAll = true;
    for (uint32_t i = 0; i < 1000; i++) {
        chainhash::Hash h{};
        std::memcpy(h.data(), &i, sizeof i);
        auto done = base::MakeChan<std::monostate>(1);
        n.sm->QueueTx(txSpending(h, 4), p, done);
        done->Recv();
    }
    managerAccess::probe(*n.sm, [](SyncManager& sm) {
        EXPECT_EQ(managerAccess::rejectedTxns(sm), maxRejectedTxns - 1);
    });
}

TEST(BlockProgressLogger, LinesEveryTenSeconds) {
    auto logs = std::make_shared<logCapture>();
    auto logger = vornlog::NewBackend(logs)->Logger("SYNC");
    base::TimePoint now{};
    blockProgressLogger bl("Processed", *logger, [&] { return now; });

    auto block = [](int32_t height, size_t txs) {
        auto mb = std::make_shared<wire::MsgBlock>();
        for (size_t i = 0; i < txs; i++)
            mb->Transactions.push_back(std::make_shared<wire::MsgTx>(1));
        auto b = vornutil::NewBlock(mb);
        b->SetHeight(height);
        return b;
    };
    // One block a second: nothing until ten seconds have passed.
    for (int i = 1; i <= 9; i++) {
        now += 1s;
        bl.LogBlockHeight(*block(i, 1), 0, 0);
    }
    EXPECT_FALSE(logs->Contains("Processed"));
    now += 1s;
    bl.LogBlockHeight(*block(10, 1), 0, 0);
    EXPECT_TRUE(logs->Contains("Processed 10 blocks in 10s (10 transactions, height 10, "));

    now += 10s + 17ms;
    bl.LogBlockHeight(*block(400, 2), 500, 0);
    EXPECT_TRUE(
        logs->Contains("Processed 1 block in 10.01s (2 transactions, height 400/500 (80.00%)"));
    // Counts carry over below ten seconds.
    for (int i = 0; i < 40; i++) bl.LogBlockHeight(*block(401 + i, 2), 500, 0);
    bl.LogBlockHeight(*block(419, 16), 500, 0);
    now += 10s + 10ms;
    bl.LogBlockHeight(*block(420, 1), 500, 123ull << 20);
    EXPECT_TRUE(logs->Contains(
        "Processed 42 blocks in 10.01s (97 transactions, height 420/500 (84.00%), "));
    EXPECT_TRUE(logs->Contains(", ~123 MiB cache)"));

    now += 11s;
    bl.LogBlockHeight(*block(7, 1), 5, 1048575);
    EXPECT_TRUE(logs->Contains("Processed 1 block in 11s (1 transaction, height 7 (100.00%), "));
    EXPECT_TRUE(logs->Contains(", ~0 MiB cache)"));
}

TEST(BlockProgressLogger, HeightText) {
    struct {
        int32_t height;
        uint64_t best;
        const char* want;
    } cases[] = {
        {420, 0, "420"},
        {500, 1000, "500/1000 (50.00%)"},
        {1000, 1000, "1000 (100.00%)"},
        {1200, 1000, "1200 (100.00%)"},
    };
    for (const auto& c : cases) EXPECT_EQ(progressHeightText(c.height, c.best), c.want);
}

}  // namespace
}  // namespace netsync::testing
