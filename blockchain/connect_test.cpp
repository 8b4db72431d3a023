// Connecting, disconnecting and reorganising over a real database: side chains,
// reorganisations and their notifications, failures in the trial run, updates that
// fail inside the database, pruning, and the limits of side-chain blocks.
#include <gtest/gtest.h>

#include <thread>

#include "blockchain/chainio.h"
#include "blockchain/enginetest_test.h"
#include "blockchain/error.h"
#include "blockchain/validate.h"
#include "database/ffldb/db.h"

namespace blockchain {
namespace {

using namespace enginetest;

using eventList = std::vector<std::pair<NotificationType, chainhash::Hash>>;

ErrorCode codeOf(const base::Error& err) {
    auto* re = err.As<RuleError>();
    return re ? re->ErrorCode : ErrorCode(-1);
}

// count blocks on parent, each with its own coinbase tag; processes them all.
std::vector<std::shared_ptr<vornutil::Block>> branch(testChain& t, const blockNode* parent,
                                                     int count, uint32_t tag) {
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    std::vector<std::unique_ptr<blockNode>> nodes;
    for (int i = 0; i < count; i++) {
        auto b = t.makeBlock(parent, {}, {.tag = tag});
        nodes.push_back(newBlockNode(b->MsgBlock()->Header, const_cast<blockNode*>(parent)));
        parent = nodes.back().get();
        blocks.push_back(b);
    }
    return blocks;
}

class ConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(t.open());
        t.extend(12);
    }
    testChain t;
};

TEST_F(ConnectTest, EqualWorkSideChainIsStoredNotConnected) {
    blockNode* oldTip = t.tip();
    auto side = t.makeBlock(oldTip->parent, {}, {.tag = 9});
    auto r = t.process(side);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->IsMainChain);
    EXPECT_FALSE(r->IsOrphan);
    EXPECT_EQ(t.tip(), oldTip);
    blockNode* n = t.node(side->Hash());
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(HaveData(t.chain->index.NodeStatus(n)));
    EXPECT_FALSE(t.chain->MainChainHasBlock(side->Hash()));
}

TEST_F(ConnectTest, ReorganisationNotifiesInOrderAndMovesTotals) {
    blockNode* fork = t.tip()->parent->parent;
    // The main chain above the fork: two blocks.
    blockNode* a1 = t.tip()->parent;
    blockNode* a2 = t.tip();
    uint64_t totalBefore = t.chain->BestSnapshot()->TotalTxns;

    auto side = branch(t, fork, 3, 5);
    eventList events;
    t.chain->Subscribe([&](const Notification& n) { events.push_back({n.Type, n.Data->Hash()}); });
    ASSERT_FALSE(t.process(side[0])->IsMainChain);
    ASSERT_FALSE(t.process(side[1])->IsMainChain);
    events.clear();
    t.indexes->connected.clear();
    auto r = t.process(side[2]);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->IsMainChain);
    EXPECT_EQ(t.tip()->hash, side[2]->Hash());

    eventList want{{NTBlockDisconnected, a2->hash},     {NTBlockDisconnected, a1->hash},
                   {NTBlockConnected, side[0]->Hash()}, {NTBlockAccepted, side[0]->Hash()},
                   {NTBlockConnected, side[1]->Hash()}, {NTBlockAccepted, side[1]->Hash()},
                   {NTBlockConnected, side[2]->Hash()}, {NTBlockAccepted, side[2]->Hash()},
                   {NTBlockAccepted, side[2]->Hash()}};
    EXPECT_EQ(events, want);
    EXPECT_EQ(t.indexes->disconnected, (std::vector<chainhash::Hash>{a2->hash, a1->hash}));
    EXPECT_EQ(t.indexes->connected,
              (std::vector<chainhash::Hash>{side[0]->Hash(), side[1]->Hash(), side[2]->Hash()}));
    // Each block holds only its coinbase: two off, three on.
    EXPECT_EQ(t.chain->BestSnapshot()->TotalTxns, totalBefore + 1);
    EXPECT_FALSE(t.chain->MainChainHasBlock(a1->hash));
    EXPECT_TRUE(t.chain->MainChainHasBlock(side[0]->Hash()));
    EXPECT_EQ(t.stored(), t.recompute());
}

TEST_F(ConnectTest, FailureInTheTrialRunLeavesTheChain) {
    blockNode* fork = t.tip()->parent->parent;
    blockNode* oldTip = t.tip();
    auto b1 = t.makeBlock(fork, {}, {.tag = 7});
    auto n1 = newBlockNode(b1->MsgBlock()->Header, fork);
    // Pays one satoshi more than the subsidy: caught only when it connects.
    auto b2 = t.makeBlock(n1.get(), {}, {.fees = 1, .tag = 7});
    auto n2 = newBlockNode(b2->MsgBlock()->Header, n1.get());
    auto b3 = t.makeBlock(n2.get(), {}, {.tag = 7});
    for (const auto& b : {b1, b2}) ASSERT_FALSE(t.process(b)->IsMainChain);

    auto r = t.process(b3);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), ErrBadCoinbaseValue);
    EXPECT_EQ(r.error().Message(),
              fmt::format("coinbase transaction for block pays {} which is more than expected "
                          "value of {}",
                          CalcBlockSubsidy(fork->height + 2, t.params) + 1,
                          CalcBlockSubsidy(fork->height + 2, t.params)));
    EXPECT_EQ(t.tip(), oldTip);
    auto& index = t.chain->index;
    EXPECT_TRUE(KnownValid(index.NodeStatus(t.node(b1->Hash()))));
    EXPECT_EQ(index.NodeStatus(t.node(b2->Hash())) & statusValidateFailed, statusValidateFailed);
    EXPECT_EQ(index.NodeStatus(t.node(b3->Hash())) & statusInvalidAncestor, statusInvalidAncestor);

    // Their children are refused as such.
    auto b4 = t.makeBlock(t.node(b3->Hash()));
    r = t.process(b4);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), ErrInvalidAncestorBlock);
    EXPECT_EQ(r.error().Message(),
              fmt::format("previous block {} is known to be invalid", b3->Hash()));
    EXPECT_EQ(t.node(b4->Hash()), nullptr);
}

TEST_F(ConnectTest, InconsistentSpentOutputsAreRefusedBeforeAnyWrite) {
    coin c = t.matureCoinbase();
    auto block = t.makeBlock(t.tip(), {t.spend({c}, {c.value - 500})}, {.fees = 500});
    block->SetHeight(t.tip()->height + 1);
    auto node = newBlockNode(block->MsgBlock()->Header, t.tip());
    UtxoViewpoint view;
    notifyingOperation op(*t.chain);
    auto err = t.chain->connectBlock(op, node.get(), block, view, {});
    EXPECT_EQ(err.Message(),
              "assertion failed: connectBlock called with inconsistent spent transaction out "
              "information");
}

// The index manager fails inside the connect's update: nothing of the block
// reaches memory, and the next block connects once it no longer fails.
TEST_F(ConnectTest, FailedUpdateLeavesMemoryAndTheNextBlockConnects) {
    blockNode* oldTip = t.tip();
    auto snapshot = t.chain->BestSnapshot();
    ABLAState abla = t.chain->ablaState;
    auto b = t.makeBlock(oldTip);
    t.indexes->failConnectOf = b->Hash();
    auto r = t.process(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "index refuses the block");
    EXPECT_FALSE(r.error().As<RuleError>());
    EXPECT_EQ(t.tip(), oldTip);
    EXPECT_EQ(t.chain->BestSnapshot(), snapshot);
    EXPECT_EQ(t.chain->ablaState.blockHeight, abla.blockHeight);
    EXPECT_FALSE(t.chain->MainChainHasBlock(b->Hash()));
    EXPECT_FALSE(t.chain->BlockHeightByHash(b->Hash()));
    ASSERT_FALSE(t.db->View([&](database::Tx& tx) -> base::Error {
        auto h = dbFetchHeightByHash(tx, b->Hash());
        EXPECT_FALSE(h);
        auto state = tx.Metadata()->Get(base::AsBytes(chainStateKeyName));
        EXPECT_EQ(deserializeBestChainState(**state)->hash, oldTip->hash);
        return {};
    }));

    t.indexes->failConnectOf.reset();
    auto next = t.makeBlock(t.node(b->Hash()));
    r = t.process(next);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->IsMainChain);
    EXPECT_EQ(t.tip()->hash, next->Hash());
    EXPECT_EQ(t.tip()->parent->hash, b->Hash());
    EXPECT_EQ(t.chain->ablaState.blockHeight, abla.blockHeight + 2);
    EXPECT_EQ(t.stored(), t.recompute());
}

TEST_F(ConnectTest, AFailedHeaderImportChangesNothing) {
    blockNode* oldTip = t.tip();
    auto snapshot = t.chain->BestSnapshot();
    auto header = t.makeBlock(oldTip)->MsgBlock()->Header;
    t.indexes->failConnectOf = header.BlockHash();
    EXPECT_EQ(t.chain->AddHeader(header).Message(), "index refuses the block");
    EXPECT_EQ(t.tip(), oldTip);
    EXPECT_EQ(t.node(header.BlockHash()), nullptr);
    EXPECT_EQ(t.chain->BestSnapshot(), snapshot);

    t.indexes->failConnectOf.reset();
    ASSERT_FALSE(t.chain->AddHeader(header));
    EXPECT_EQ(t.tip()->hash, header.BlockHash());
    EXPECT_EQ(t.chain->BestSnapshot()->TotalTxns, 0u);
    EXPECT_TRUE(t.chain->MainChainHasBlock(header.BlockHash()));
    // The node's row went in with the chain state, so a restart finds the tip.
    ASSERT_FALSE(t.db->View([&](database::Tx& tx) -> base::Error {
        auto rows = tx.Metadata()->NestedBucket(base::AsBytes(blockIndexBucketName));
        auto key = blockIndexKey(header.BlockHash(), uint32_t(t.tip()->height));
        auto row = rows->Get(key);
        EXPECT_TRUE(row && row->has_value());
        return {};
    }));
}

TEST_F(ConnectTest, PruneRemovesUndoDataBelowTheDepth) {
    t.close();
    ASSERT_FALSE(t.open([](Config& cfg) {
        cfg.Prune = true;
        cfg.PruneDepth = 5;
    }));
    EXPECT_TRUE(t.chain->IsPruned());
    t.extend(3);  // tip 15
    std::vector<bool> haveUndo;
    ASSERT_FALSE(t.db->View([&](database::Tx& tx) -> base::Error {
        auto pruneHeight = dbFetchPruneHeight(tx);
        EXPECT_EQ(*pruneHeight, 10u);
        auto journal = tx.Metadata()->NestedBucket(base::AsBytes(spendJournalBucketName));
        for (int32_t h = 1; h <= 15; h++) {
            auto row = journal->Get(t.chain->bestChain.NodeByHeight(h)->hash.bytes);
            haveUndo.push_back(row && row->has_value());
        }
        return {};
    }));
    std::vector<bool> want(15, false);
    for (int h = 10; h <= 15; h++) want[h - 1] = true;
    EXPECT_EQ(haveUndo, want);
}

TEST_F(ConnectTest, DisconnectWithoutTheParentsLimitStateFails) {
    t.extend(testABLAHeight);
    blockNode* oldTip = t.tip();
    ASSERT_FALSE(t.db->Update(
        [&](database::Tx& tx) { return dbRemoveABLAStateIndex(tx, oldTip->height - 1); }));
    auto err = t.chain->InvalidateBlock(oldTip->hash);
    EXPECT_EQ(err.Message(),
              fmt::format("assertion failed: disconnectBlock: cannot find ABLA state index for "
                          "block at height: {}",
                          oldTip->height - 1));
    EXPECT_EQ(t.tip(), oldTip);
    EXPECT_TRUE(t.chain->MainChainHasBlock(oldTip->hash));
}

// A detached block keeps its undo entry, so that a store or an index left behind
// at it by an unclean stop can still be rolled back.
TEST_F(ConnectTest, DetachedBlocksKeepTheirUndoEntries) {
    blockNode* fork = t.tip()->parent;
    blockNode* detached = t.tip();
    auto side = branch(t, fork, 2, 4);
    for (const auto& b : side) ASSERT_TRUE(t.process(b));
    ASSERT_EQ(t.tip()->hash, side[1]->Hash());
    ASSERT_FALSE(t.db->View([&](database::Tx& tx) -> base::Error {
        auto journal = tx.Metadata()->NestedBucket(base::AsBytes(spendJournalBucketName));
        auto row = journal->Get(detached->hash.bytes);
        EXPECT_TRUE(row && row->has_value());
        return {};
    }));
}

// The limit state of a block is the one after its own parent, whether the parent
// is the tip, another main-chain block (its stored row) or a side-chain block;
// rows and the running state agree. Here the limit moves: side blocks of 700 kB
// push it up from 1 MB, the main chain's small ones do not.
TEST(LimitState, OfEachBlockIsItsParents) {
    chaincfg::Params p = sharedTestParams();
    p.ABLAConfig.FixedSize = false;
    p.ABLAConfig.N0 = testABLAHeight;
    testChain t(p);
    ASSERT_FALSE(t.open([](Config& cfg) { cfg.ExcessiveBlockSize = LegacyMaxBlockSize; }));
    t.extend(testABLAHeight + 1);
    blockNode* fork = t.tip();  // 31
    std::map<int32_t, ABLAState> mainStates{{fork->height, t.chain->ablaState}};
    for (int i = 0; i < 2; i++) {
        t.extend(1);
        mainStates[t.tip()->height] = t.chain->ablaState;
    }
    auto stateAfter = [&](const chainhash::Hash& h) {
        std::unique_lock lk(t.chain->chainLock);
        auto s = t.chain->ablaStateAfter(t.node(h));
        EXPECT_TRUE(s) << s.error().Message();
        return s ? *s : ABLAState{};
    };
    for (const auto& [h, state] : mainStates) {
        EXPECT_EQ(state.blockHeight, uint64_t(h));
        EXPECT_EQ(stateAfter(t.chain->bestChain.nodeByHeight(h)->hash), state) << h;
    }

    std::vector<std::shared_ptr<vornutil::Block>> side;
    std::vector<std::unique_ptr<blockNode>> nodes;
    const blockNode* parent = fork;
    for (int i = 0; i < 3; i++) {
        auto cb = t.coinbaseTx(parent->height + 1, 0, 40 + i);
        cb->TxOut[1].PkScript = wire::Script(700000, txscript::OP_RETURN);
        side.push_back(t.makeBlock(parent, {}, {.coinbase = cb}));
        nodes.push_back(
            newBlockNode(side.back()->MsgBlock()->Header, const_cast<blockNode*>(parent)));
        parent = nodes.back().get();
    }
    for (int i = 0; i < 2; i++) ASSERT_FALSE(t.process(side[i])->IsMainChain) << i;
    ABLAState predicted = stateAfter(side[1]->Hash());
    EXPECT_EQ(predicted.blockHeight, uint64_t(fork->height + 2));
    EXPECT_GT(predicted.controlBlockSize, mainStates[fork->height + 2].controlBlockSize);

    // The third makes the side chain the best; the rows its connects write agree.
    auto r = t.process(side[2]);
    ASSERT_TRUE(r && r->IsMainChain) << (r ? "side" : r.error().Message());
    EXPECT_EQ(stateAfter(side[1]->Hash()), predicted);
    EXPECT_EQ(stateAfter(side[2]->Hash()), t.chain->ablaState);
    EXPECT_GT(t.chain->ablaState.controlBlockSize, predicted.controlBlockSize);
}

// While the chain catches up, connected blocks stay in the caches; once it is
// current, the unspent-output cache is written with the block and the database's
// write cache reaches the disk within seconds, so a crash loses no more than that.
TEST(TipFlush, CurrentBlocksReachTheDiskWithinSeconds) {
    testChain c;
    c.dbFlushSecs = 3600;
    ASSERT_FALSE(c.open());
    auto storeCached = [&] { return static_cast<ffldb::db&>(*c.db).cache()->cachedSize(); };

    // Far behind the clock: nothing is written out.
    c.extend(3);
    EXPECT_NE(c.chain->utxoCache->LastFlushHash(), c.tip()->hash);
    std::this_thread::sleep_for(tipFlushDelay + std::chrono::milliseconds(500));
    EXPECT_GT(storeCached(), 0u);

    // The clock at the tip: the next block is current.
    const int64_t tipTime = c.tip()->timestamp;
    c.close();
    c.now = tipTime + 600;
    ASSERT_FALSE(c.open());
    c.extend(1);
    ASSERT_TRUE(c.chain->IsCurrent());
    EXPECT_EQ(c.chain->utxoCache->LastFlushHash(), c.tip()->hash);
    auto asked = std::chrono::steady_clock::now();
    while (storeCached() != 0 &&
           std::chrono::steady_clock::now() - asked < tipFlushDelay + std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(storeCached(), 0u);
}

}  // namespace
}  // namespace blockchain
