// Invalidate and reconsider on request, rolling the unspent set back, and the
// re-index of the stored set from the blocks.
#include <gtest/gtest.h>

#include "blockchain/enginetest_test.h"

namespace blockchain {
namespace {

using namespace enginetest;

using eventList = std::vector<std::pair<NotificationType, chainhash::Hash>>;

// Starts each test from the same grown chain and records what the chain announces afterwards.
// events keeps the announcements in order of arrival, so tests can compare both the kind and the
// sequence.
class InvalidateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(t.open());
        t.extend(14);
        // Subscribing after extend keeps the fourteen set-up blocks out of events, so the first
        // entry comes from the test itself.
        t.chain->Subscribe([this](const Notification& n) {
            events.push_back({n.Type, n.Data->Hash()});
        });
    }
    blockStatus status(const blockNode* n) { return t.chain->index.NodeStatus(n); }
    testChain t;
    eventList events;
};

TEST_F(InvalidateTest, TheTipThenReconsideredAndTheNextBlockConnects) {
    blockNode* x = t.tip();
    ASSERT_FALSE(t.chain->InvalidateBlock(x->hash));
    EXPECT_EQ(t.tip(), x->parent);
    EXPECT_EQ(events, (eventList{{NTBlockDisconnected, x->hash}}));
    // invalidateBlock marks the requested block as failed, then its loop over the detached blocks
    // adds statusInvalidAncestor to each of them, the requested one included. So x carries both
    // marks and has lost statusValid.
    EXPECT_EQ(status(x) & (statusValidateFailed | statusInvalidAncestor | statusValid),
              statusValidateFailed | statusInvalidAncestor);

    events.clear();
    ASSERT_FALSE(t.chain->ReconsiderBlock(x->hash));
    EXPECT_EQ(t.tip(), x);  // the same node: one node per hash
    EXPECT_EQ(t.node(x->hash), x);
    EXPECT_FALSE(KnownInvalid(status(x)));
    EXPECT_EQ(events, (eventList{{NTBlockConnected, x->hash}, {NTBlockAccepted, x->hash}}));

    auto next = t.makeBlock(x);
    auto r = t.process(next);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->IsMainChain);
    EXPECT_EQ(t.tip()->parent, x);
    EXPECT_EQ(t.stored(), t.recompute());
}

TEST_F(InvalidateTest, TenBelowTheTipDisconnectsElevenThenComesBack) {
    blockNode* oldTip = t.tip();
    // With the tip at height h, x stands at h - 10. Going back to x->parent takes off h down to h
    // - 10 inclusive, which is eleven blocks.
    blockNode* x = oldTip->RelativeAncestor(10);
    ASSERT_FALSE(t.chain->InvalidateBlock(x->hash));
    EXPECT_EQ(t.tip(), x->parent);
    ASSERT_EQ(events.size(), 11u);
    blockNode* n = oldTip;
    // Disconnects are announced from the tip downwards, so stepping n to its parent after each
    // event pairs every hash with its node.
    for (const auto& [type, hash] : events) {
        EXPECT_EQ(type, NTBlockDisconnected);
        EXPECT_EQ(hash, n->hash);
        EXPECT_TRUE(status(n) & statusInvalidAncestor);
        n = n->parent;
    }

    ASSERT_FALSE(t.chain->ReconsiderBlock(x->hash));
    EXPECT_EQ(t.tip(), oldTip);
    // The walk stops at x->parent, which was never marked, so x itself is still checked.
    for (n = oldTip; n != x->parent; n = n->parent) EXPECT_FALSE(KnownInvalid(status(n)));
    EXPECT_EQ(t.stored(), t.recompute());
}

// A block that failed on its own, or lies above another failed block, keeps its
// mark when an ancestor is reconsidered.
TEST_F(InvalidateTest, ReconsiderKeepsMarksOfOtherFailures) {
    blockNode* oldTip = t.tip();
    blockNode* y = oldTip->RelativeAncestor(2);
    blockNode* x = oldTip->RelativeAncestor(5);
    // y, the higher block, has to go first. Invalidating x first would detach y and mark it
    // statusInvalidAncestor, and the call for y would then fail as already invalid.
    ASSERT_FALSE(t.chain->InvalidateBlock(y->hash));
    ASSERT_FALSE(t.chain->InvalidateBlock(x->hash));
    EXPECT_EQ(t.tip(), x->parent);

    ASSERT_FALSE(t.chain->ReconsiderBlock(x->hash));
    // Clearing x frees the two blocks between it and y, and the chain grows back over them. It
    // stops below y, whose own failure mark survives; the two blocks above y keep theirs because
    // the walk down to x meets y.
    EXPECT_EQ(t.tip(), y->parent);
    EXPECT_TRUE(status(y) & statusValidateFailed);
    EXPECT_TRUE(status(oldTip) & statusInvalidAncestor);
    EXPECT_TRUE(status(oldTip->parent) & statusInvalidAncestor);
    for (blockNode* n = y->parent; n != x->parent; n = n->parent) {
        EXPECT_FALSE(KnownInvalid(status(n)));
    }
}

TEST_F(InvalidateTest, OffTheBestChainOnlyTheBlockIsMarked) {
    blockNode* oldTip = t.tip();
    // The side block shares the tip's parent, so it has no more height than the tip and stays off
    // the best chain.
    auto side = t.makeBlock(oldTip->parent, {}, {.tag = 3});
    ASSERT_FALSE(t.process(side)->IsMainChain);
    // Emptied here so that the check below sees only what the invalidation announces, not what
    // processing the side block did.
    events.clear();
    ASSERT_FALSE(t.chain->InvalidateBlock(side->Hash()));
    EXPECT_EQ(t.tip(), oldTip);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(status(t.node(side->Hash())) & statusValidateFailed);
    EXPECT_FALSE(KnownInvalid(status(oldTip)));

    auto child = t.makeBlock(t.node(side->Hash()));
    // The mark on the parent is enough to refuse a new child, although invalidating it caused no
    // reorganisation.
    auto r = t.process(child);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsErrorCode(r.error(), ErrInvalidAncestorBlock));
}

TEST_F(InvalidateTest, RequestErrors) {
    // The hash of a short text, which matches no block in the index.
    const chainhash::Hash unknown = chainhash::DoubleHashH(base::AsBytes(std::string("none")));
    blockNode* genesis = t.chain->bestChain.Genesis();
    struct {
        std::function<base::Error()> call;
        std::string want;
    } cases[] = {
        {[&] { return t.chain->InvalidateBlock(unknown); },
         fmt::format("block {} is not known", unknown)},
        {[&] { return t.chain->InvalidateBlock(genesis->hash); },
         fmt::format("block {} has no parent", genesis->hash)},
        {[&] { return t.chain->ReconsiderBlock(unknown); },
         fmt::format("block {} is not known", unknown)},
        {[&] { return t.chain->ReconsiderBlock(t.tip()->hash); },
         fmt::format("block {} is already valid", t.tip()->hash)},
    };
    // Each of these calls is refused before it changes a mark or the tip, so the messages built
    // beforehand from t.tip() still fit when the calls run.
    for (const auto& c : cases) EXPECT_EQ(c.call().Message(), c.want);

    blockNode* tip = t.tip();
    // Kept out of the table because the first call succeeds and moves the tip; the second then
    // meets the mark it left.
    ASSERT_FALSE(t.chain->InvalidateBlock(tip->hash));
    EXPECT_EQ(t.chain->InvalidateBlock(tip->hash).Message(),
              fmt::format("block {} is already invalid", tip->hash));
}

TEST_F(InvalidateTest, RollbackComputesWithoutChanging) {
    coin c = t.matureCoinbase();
    // The output is 1000 less than the coinbase, and connect is told of the same 1000 as fees.
    auto spend = t.spend({c}, {c.value - 1000});
    t.connect({spend}, {.fees = 1000});
    blockNode* tip = t.tip();

    // A rollback to the current height returns before any block is read, so the view is empty
    // rather than a copy of the set.
    auto same = t.chain->RollbackUtxoSet(tip->height);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->Entries().empty());
    EXPECT_EQ(t.chain->RollbackUtxoSet(tip->height + 1).error().Message(),
              fmt::format("assertion failed: requested rollback height {} is greater than chain "
                          "tip of {}",
                          tip->height + 1, tip->height));

    // One step back undoes just the block that holds the spend.
    auto view = t.chain->RollbackUtxoSet(tip->height - 1);
    ASSERT_TRUE(view) << view.error().Message();
    // The spent coinbase is back and the spend's output is gone.
    auto restored = view->LookupEntry(c.outpoint);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->IsSpent());
    auto created = view->LookupEntry({spend->TxHash(), 0});
    EXPECT_TRUE(!created || created->IsSpent());
    // The undoing happened in the returned view alone: the chain keeps its tip and still finds the
    // output that the view has dropped.
    EXPECT_EQ(t.tip(), tip);
    auto still = t.chain->FetchUtxoEntry({spend->TxHash(), 0});
    ASSERT_TRUE(still);
    EXPECT_TRUE(*still);
}

// The rebuilt set is written even when the re-index ends at the tip of the last
// flush, and a clean stop right after keeps it.
TEST_F(InvalidateTest, ReIndexThenCleanStopKeepsTheRebuiltSet) {
    coin c = t.matureCoinbase();
    // The outputs add up to the coinbase less 500, matching the fees. The spend makes the rebuild
    // remove an entry as well as add some.
    t.connect({t.spend({c}, {c.value - 1000, 500}, payKind::p2sh)}, {.fees = 500});
    // Taken before the re-index, so the rebuilt set is compared with the one that ordinary block
    // connection produced.
    auto want = t.stored();
    chainhash::Hash tipHash = t.tip()->hash;
    t.close();
    ASSERT_FALSE(t.open([](Config& cfg) { cfg.ReIndexChainState = true; }));
    t.close();

    // The store as the stop left it, before a start could repair anything.
    auto db = database::Open(ffldb::dbType, {t.dbDir.string(), engineNet});
    ASSERT_TRUE(db);
    EXPECT_EQ(utxotest::chainHarness::stored(**db), want);
    ASSERT_FALSE((*db)->View([&](database::Tx& tx) -> base::Error {
        auto record = dbFetchUtxoStateConsistency(tx);
        EXPECT_EQ(record->code, ucsConsistent);
        // The re-index first records the emptied set as consistent at the genesis block, so the
        // code alone would prove little. The tip's hash shows that the rebuilt set was flushed and
        // the record moved on with it.
        EXPECT_EQ(record->hash, tipHash);
        return {};
    }));
    ASSERT_FALSE((*db)->Close());
}

TEST(ReIndex, OfTheGenesisAloneAddsNothing) {
    testChain t;
    ASSERT_FALSE(t.open());
    t.close();
    // With the tip at height 0 the rebuild loop, which starts at 1, never runs. What remains is
    // the result of the deletion step.
    ASSERT_FALSE(t.open([](Config& cfg) { cfg.ReIndexChainState = true; }));
    EXPECT_TRUE(t.stored().empty());
    ASSERT_FALSE(t.db->View([&](database::Tx& tx) -> base::Error {
        // The bucket must be created again even when nothing goes into it; an empty set is not the
        // same as a missing bucket.
        EXPECT_NE(tx.Metadata()->NestedBucket(base::AsBytes(utxoSetBucketName)), nullptr);
        auto record = dbFetchUtxoStateConsistency(tx);
        EXPECT_EQ(record->code, ucsConsistent);
        EXPECT_EQ(record->hash, t.params.GenesisHash);
        return {};
    }));
}

}  // namespace
}  // namespace blockchain
