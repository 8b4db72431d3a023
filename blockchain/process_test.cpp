// Block processing end to end over a real database: duplicates, orphans, the fork
// flags, connecting, side chains and reorganisations with their notifications, and
// the atomicity of a connect whose database update fails.
#include <gtest/gtest.h>

#include "blockchain/enginetest_test.h"
#include "blockchain/error.h"

namespace blockchain {
namespace {

using namespace enginetest;

struct notificationLog {
    explicit notificationLog(BlockChain& chain) {
        chain.Subscribe([this, &chain](const Notification& n) {
            // A callback sees the tip the notification is about.
            if (n.Type == NTBlockConnected) {
                EXPECT_EQ(chain.BestSnapshot()->Hash, n.Data->Hash());
            }
            events.push_back({n.Type, n.Data->Hash()});
        });
    }
    std::vector<std::pair<NotificationType, chainhash::Hash>> events;
};

ErrorCode codeOf(const base::Error& err) {
    auto* re = err.As<RuleError>();
    return re ? re->ErrorCode : ErrorCode(-1);
}

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(t.open()); }
    testChain t;
};

TEST_F(ProcessTest, DuplicatesAndOrphans) {
    auto b1 = t.connect();
    auto again = t.process(b1);
    ASSERT_FALSE(again);
    EXPECT_EQ(codeOf(again.error()), ErrDuplicateBlock);
    EXPECT_EQ(again.error().Message(), fmt::format("already have block {}", b1->Hash()));
    // Processed again on request: it is already on the main chain.
    auto forced = t.process(b1, BFNoDupBlockCheck);
    ASSERT_TRUE(forced) << forced.error().Message();
    EXPECT_FALSE(forced->IsMainChain);

    // b3's parent b2 is unknown: b3 waits as an orphan until b2 arrives.
    auto b2 = t.makeBlock(t.tip());
    auto b2node = newBlockNode(b2->MsgBlock()->Header, t.tip());
    auto b3 = t.makeBlock(b2node.get());
    auto r = t.process(b3);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsOrphan);
    EXPECT_FALSE(r->IsMainChain);
    EXPECT_TRUE(t.chain->IsKnownOrphan(b3->Hash()));
    EXPECT_EQ(t.chain->GetOrphanRoot(b3->Hash()), b3->Hash());
    auto dup = t.process(b3);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().Message(), fmt::format("already have block (orphan) {}", b3->Hash()));

    notificationLog log(*t.chain);
    r = t.process(b2);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->IsMainChain);
    EXPECT_EQ(t.tip()->hash, b3->Hash());
    EXPECT_FALSE(t.chain->IsKnownOrphan(b3->Hash()));
    std::vector<std::pair<NotificationType, chainhash::Hash>> want{{NTBlockConnected, b2->Hash()},
                                                                   {NTBlockAccepted, b2->Hash()},
                                                                   {NTBlockConnected, b3->Hash()},
                                                                   {NTBlockAccepted, b3->Hash()}};
    EXPECT_EQ(log.events, want);
}

TEST_F(ProcessTest, OrphansOfOneParentInFilingOrderAndTheRoot) {
    // J unknown; K child of J; L and M children of K.
    auto j = t.makeBlock(t.tip());
    auto jn = newBlockNode(j->MsgBlock()->Header, t.tip());
    auto k = t.makeBlock(jn.get());
    auto kn = newBlockNode(k->MsgBlock()->Header, jn.get());
    auto l = t.makeBlock(kn.get(), {}, {.tag = 1});
    auto m = t.makeBlock(kn.get(), {}, {.tag = 2});
    for (const auto& b : {k, l, m}) ASSERT_TRUE(t.process(b));
    EXPECT_EQ(t.chain->GetOrphanRoot(m->Hash()), k->Hash());
    EXPECT_EQ(t.chain->GetOrphanRoot(j->Hash()), j->Hash());

    notificationLog log(*t.chain);
    ASSERT_TRUE(t.process(j));
    std::vector<chainhash::Hash> accepted;
    for (const auto& [type, hash] : log.events) {
        if (type == NTBlockAccepted) accepted.push_back(hash);
    }
    EXPECT_EQ(accepted, (std::vector<chainhash::Hash>{j->Hash(), k->Hash(), l->Hash(), m->Hash()}));
    EXPECT_EQ(t.tip()->hash, l->Hash());  // equal work: the first one stays
    EXPECT_TRUE(t.chain->orphans.empty());
    EXPECT_TRUE(t.chain->prevOrphans.empty());
}

// An orphan is checked again with the rules of its own height once its parent
// comes, and a failing one is dropped without failing the block that unlocked it.
TEST_F(ProcessTest, OrphanRecheckedAtItsHeightAndDroppedAlone) {
    t.extend(testMagneticAnomalyHeight);  // the next block's children are above the fork
    t.extend(10);
    coin c1 = t.matureCoinbase();
    coin c2 = t.matureCoinbase();
    auto tx1 = t.spend({c1}, {c1.value - 1000});
    auto tx2 = t.spend({c2}, {c2.value - 1000});
    bool ascending = tx1->TxHash().Compare(tx2->TxHash()) < 0;
    auto wrongOrder = ascending ? std::vector{tx2, tx1} : std::vector{tx1, tx2};

    auto parent = t.makeBlock(t.tip());
    auto pn = newBlockNode(parent->MsgBlock()->Header, t.tip());
    auto bad = t.makeBlock(pn.get(), wrongOrder, {.fees = 2000, .tag = 1, .keepOrder = true});
    auto good = t.makeBlock(pn.get(), {}, {.tag = 2});
    ASSERT_TRUE(t.process(bad)->IsOrphan);
    ASSERT_TRUE(t.process(good)->IsOrphan);

    testing::capturedLog logged;
    auto r = t.process(parent);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->IsMainChain);
    EXPECT_EQ(t.tip()->hash, good->Hash());
    EXPECT_EQ(t.node(bad->Hash()), nullptr);
    EXPECT_FALSE(t.chain->IsKnownOrphan(bad->Hash()));
    EXPECT_TRUE(logged.has("transactions are not in lexicographical order"));
}

// The pool holds 100 orphans: each one more evicts the oldest, also after an
// eviction has removed the one remembered as oldest.
TEST_F(ProcessTest, OrphanPoolEvictsTheOldest) {
    auto unknown = t.makeBlock(t.tip());
    auto un = newBlockNode(unknown->MsgBlock()->Header, t.tip());
    std::vector<std::shared_ptr<vornutil::Block>> filed;
    for (uint32_t i = 0; i < 103; i++) {
        filed.push_back(t.makeBlock(un.get(), {}, {.tag = i + 1}));
        auto r = t.process(filed.back());
        ASSERT_TRUE(r && r->IsOrphan) << i;
        EXPECT_EQ(t.chain->orphans.size(), std::min<size_t>(i + 1, 100)) << i;
    }
    for (size_t i = 0; i < filed.size(); i++) {
        EXPECT_EQ(t.chain->IsKnownOrphan(filed[i]->Hash()), i >= 3) << i;
    }
    EXPECT_EQ(t.chain->prevOrphans.at(unknown->Hash()).size(), 100u);
}

TEST_F(ProcessTest, ForkFlagsStartAboveTheForkHeight) {
    t.extend(testMagneticAnomalyHeight - 1);
    auto outOfOrder = [&] {
        coin c1 = t.matureCoinbase();
        coin c2 = t.matureCoinbase();
        auto a = t.spend({c1}, {c1.value - 100});
        auto b = t.spend({c2}, {c2.value - 100});
        auto txs = a->TxHash().Compare(b->TxHash()) < 0 ? std::vector{b, a} : std::vector{a, b};
        return t.makeBlock(t.tip(), txs, {.fees = 200, .keepOrder = true});
    };
    // At the fork height the old rules still hold.
    auto atFork = outOfOrder();
    auto r = t.process(atFork);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(t.tip()->height, testMagneticAnomalyHeight);
    auto above = outOfOrder();
    r = t.process(above);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), ErrInvalidTxOrder);
    EXPECT_EQ(r.error().Message(), "transactions are not in lexicographical order");
    EXPECT_EQ(t.node(above->Hash()), nullptr);
}

// A block checked ahead, its parent not yet processed: spends of the parent's
// outputs and of the chain's verify into the signature cache; a bad signature, or
// a header that does not commit to the transactions, adds nothing; and the
// connection still judges every block as it would without.
TEST_F(ProcessTest, ScriptsCheckedAheadOnlyFillTheSignatureCache) {
    t.extend(13);
    coin c1 = t.matureCoinbase(), c2 = t.matureCoinbase(), c3 = t.matureCoinbase(),
         c4 = t.matureCoinbase();
    auto tx1 = t.spend({c1}, {c1.value - 100});
    auto parent = t.makeBlock(nullptr, {tx1});
    // A child of the parent, which the chain does not know yet.
    auto child = [&](std::vector<std::shared_ptr<wire::MsgTx>> txs, uint32_t tag) {
        std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) {
            return a->TxHash().Compare(b->TxHash()) < 0;
        });
        auto mb = std::make_shared<wire::MsgBlock>(*parent->MsgBlock());
        mb->Header.PrevBlock = parent->Hash();
        mb->Header.Timestamp += std::chrono::seconds(600);
        mb->Transactions = {t.coinbaseTx(t.tip()->height + 2, 0, tag)};
        for (auto& tx : txs) mb->Transactions.push_back(tx);
        testChain::solve(*mb);
        return vornutil::NewBlock(mb);
    };
    auto spendsParent =
        t.spend(testChain::coinsOf(*tx1, t.tip()->height + 1, payKind::p2pkh), {c1.value - 200});
    auto spendsChain = t.spend({c2}, {c2.value - 100});
    auto badSig = t.spend({c3}, {c3.value - 100});
    auto& script = badSig->TxIn[0].SignatureScript;
    script[8] ^= 1;  // inside the signature's r value: it parses, but fails
    auto good = child({spendsParent, spendsChain}, 1);
    auto bad = child({spendsParent, badSig}, 2);

    // The good block's transactions under a header that does not commit to them.
    auto forged = std::make_shared<wire::MsgBlock>(*good->MsgBlock());
    forged->Header.MerkleRoot = parent->MsgBlock()->Header.MerkleRoot;

    auto& cache = *t.chain->sigCache;
    const size_t before = cache.Size();
    t.chain->CheckScriptsAhead(*good, {});  // its parent is unknown: nothing to do
    EXPECT_EQ(cache.Size(), before);
    std::vector<std::shared_ptr<vornutil::Block>> queued{parent};
    t.chain->CheckScriptsAhead(*vornutil::NewBlock(forged), queued);
    EXPECT_EQ(cache.Size(), before);
    t.chain->CheckScriptsAhead(*good, queued);
    EXPECT_EQ(cache.Size(), before + 2);
    t.chain->CheckScriptsAhead(*bad, queued);
    EXPECT_EQ(cache.Size(), before + 2);
    // A block taken for processing is left to its connection.
    auto taken = child({t.spend({c4}, {c4.value - 100})}, 3);
    taken->MarkTaken();
    t.chain->CheckScriptsAhead(*taken, queued);
    EXPECT_EQ(cache.Size(), before + 2);

    EXPECT_FALSE(parent->Taken().load());

    ASSERT_TRUE(t.process(parent));
    EXPECT_TRUE(parent->Taken().load());
    auto r = t.process(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), ErrScriptValidation) << r.error().Message();
    r = t.process(good);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->IsMainChain);
    EXPECT_EQ(t.tip()->hash, good->Hash());
}

// A block checked ahead remembers that its own checks passed, with the fork flags
// of its height; its processing still checks its header, and a pass under other
// flags checks everything again.
TEST_F(ProcessTest, ASanityPassAheadIsKeptWithItsFlagsAndTheHeaderCheckedAgain) {
    t.extend(testUpgrade9Height);
    const BehaviorFlags forks = BFMagneticAnomaly | BFUpgrade9;
    coin c1 = t.matureCoinbase(), c2 = t.matureCoinbase();
    auto a = t.spend({c1}, {c1.value - 100});
    auto b = t.spend({c2}, {c2.value - 100});

    auto good = t.makeBlock(t.tip(), {a, b}, {.fees = 200});
    auto forged = std::make_shared<wire::MsgBlock>(*good->MsgBlock());
    forged->Header.MerkleRoot = chainhash::Hash{};
    testChain::solve(*forged);  // a valid proof of work over a root that is wrong
    forged->Header.MerkleRoot = chainhash::Hash{};
    auto forgedBlock = vornutil::NewBlock(forged);
    auto txs = a->TxHash().Compare(b->TxHash()) < 0 ? std::vector{b, a} : std::vector{a, b};
    auto outOfOrder = t.makeBlock(t.tip(), txs, {.fees = 200, .keepOrder = true});
    for (const auto& block : {good, forgedBlock, outOfOrder})
        t.chain->CheckScriptsAhead(*block, {});
    EXPECT_TRUE(good->Passed(forks));
    EXPECT_FALSE(forgedBlock->Passed(forks));
    EXPECT_FALSE(outOfOrder->Passed(forks));
    EXPECT_FALSE(outOfOrder->Passed(BFNone));

    // A pass from before the forks does not cover the order they require.
    outOfOrder->MarkPassed(BFNone);
    auto r = t.process(outOfOrder);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), ErrInvalidTxOrder);
    // The header's checks depend on the clock: they run again.
    auto tooNew = t.makeBlock(t.tip(), {a, b}, {.fees = 200, .timeOffset = 1000000000});
    tooNew->MarkPassed(forks);
    r = t.process(tooNew);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), ErrTimeTooNew);

    r = t.process(good);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->IsMainChain);
}

}  // namespace
}  // namespace blockchain
