#include <gtest/gtest.h>

#include "vornd/server/servernodetest_test.h"
#include "wire/msgblocktxn.h"
#include "wire/msgcmpctblock.h"
#include "wire/msggetblocktxn.h"

namespace vornd::server {
namespace {

using namespace nodetest;

class CompactBlocks : public NodeTest {
  protected:
    void SetUp() override {
        NodeTest::SetUp();
        c.extend(30);
        start();
    }

    // A pool-acceptable spend of a mature coinbase.
    std::shared_ptr<wire::MsgTx> spend() {
        auto cb = c.matureCoinbase();
        return c.spend({cb}, {cb.value - 10'000});
    }
    void pool_(const std::shared_ptr<wire::MsgTx>& tx) {
        auto r = pool->ProcessTransaction(vornutil::NewTx(tx), false, false, 0);
        ASSERT_TRUE(r) << r.error().Message();
    }
    // The next block with n spends; those at the positions given (block order,
    // the coinbase at 0) are left out of the pool.
    std::shared_ptr<vornutil::Block> nextBlock(int n, std::vector<size_t> notPooled = {}) {
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        for (int i = 0; i < n; ++i) txs.push_back(spend());
        auto b = c.makeBlock(nullptr, txs);
        const auto& all = b->MsgBlock()->Transactions;
        for (size_t i = 1; i < all.size(); ++i)
            if (std::find(notPooled.begin(), notPooled.end(), i) == notPooled.end()) pool_(all[i]);
        return b;
    }
    // The compact block a peer knowing every spend sends: the coinbase prefilled.
    static std::unique_ptr<wire::MsgCmpctBlock> compactOf(const vornutil::Block& b) {
        std::unordered_map<chainhash::Hash, bool> known;
        const auto& all = b.MsgBlock()->Transactions;
        for (size_t i = 1; i < all.size(); ++i) known[all[i]->TxHash()] = true;
        return std::move(*wire::NewMsgCmpctBlockFromBlock(*b.MsgBlock(), known));
    }
    static std::unique_ptr<wire::MsgBlockTxns> answerOf(const vornutil::Block& b,
                                                        std::vector<size_t> positions) {
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        for (size_t p : positions) txs.push_back(b.MsgBlock()->Transactions[p]);
        return wire::NewMsgBlockTxns(b.Hash(), txs);
    }
    bool waitIdle(serverPeer& sp, base::Duration d = 10s) {
        auto until = base::Clock::now() + d;
        while (sp.cmpctBlockInProgress.load() && base::Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return !sp.cmpctBlockInProgress.load();
    }
};

TEST_F(CompactBlocks, AllInThePoolGoesStraightToRelayAndChain) {
    auto& p = connect();
    auto b = nextBlock(3);
    p.r().Send(*compactOf(*b));
    ASSERT_TRUE(waitTip(b->Hash()));
    EXPECT_TRUE(ofType<wire::MsgGetBlockTxns>(untilPong(p.r())).empty());
    EXPECT_TRUE(waitRelayed(1)) << relayedCount();
    EXPECT_TRUE(p.rig.p->HasKnownInventory(wire::NewInvVect(wire::InvTypeBlock, b->Hash())));
}

TEST_F(CompactBlocks, MissingTransactionsAreFetchedWithGetBlockTxn) {
    auto& p = connect();
    // The second and fourth of five are missing: positions 1 and 3, sent as 1 and 1.
    auto b = nextBlock(4, {1, 3});
    p.r().Send(*compactOf(*b));
    auto req = p.r().Expect<wire::MsgGetBlockTxns>();
    ASSERT_TRUE(req) << p.r().err.Message();
    EXPECT_EQ(req->BlockHash, b->Hash());
    EXPECT_EQ(req->Indexes, (std::vector<uint32_t>{1, 1}));
    p.r().Send(*answerOf(*b, {1, 3}));
    ASSERT_TRUE(waitTip(b->Hash()));
    EXPECT_TRUE(waitRelayed(1)) << relayedCount();
}

TEST_F(CompactBlocks, BadOrMissingAnswersGiveTheBlockUp) {
    struct tc {
        const char* name;
        int answer;  // 0 none (time-out), 1 another block's hash, 2 one transaction too many
        const char* log;
    };
    const tc cases[] = {
        {"no answer", 0, "timed out waiting for blocktxns for cmpctblock"},
        {"wrong hash", 1, "contained incorrect hash"},
        {"one too many", 2, "contained incorrect number of txs"},
    };
    s->blockTxnsTimeout = 300ms;
    auto& p = connect();
    auto tip = c.chain->BestSnapshot()->Hash;
    for (const auto& tc : cases) {
        auto b = nextBlock(2, {1});
        p.r().Send(*compactOf(*b));
        ASSERT_TRUE(p.r().Expect<wire::MsgGetBlockTxns>()) << tc.name;
        if (tc.answer == 1) {
            auto a = answerOf(*b, {1});
            a->BlockHash = tip;
            p.r().Send(*a);
        } else if (tc.answer == 2) {
            p.r().Send(*answerOf(*b, {1, 2}));
        }
        EXPECT_TRUE(logs->WaitFor(tc.log)) << tc.name;
        ASSERT_TRUE(waitIdle(*p.sp)) << tc.name;
        {
            std::shared_lock lk(p.sp->mtxSubscribers);
            EXPECT_TRUE(p.sp->recvSubscribers.empty()) << tc.name;
        }
        // A late answer reaches no one; the block was not handed on.
        p.r().Send(*answerOf(*b, {1}));
        untilPong(p.r());
        EXPECT_EQ(c.chain->BestSnapshot()->Hash, tip) << tc.name;
        EXPECT_EQ(relayedCount(), 0u) << tc.name;

        // The same block sent again, and answered, is accepted.
        p.r().Send(*compactOf(*b));
        ASSERT_TRUE(p.r().Expect<wire::MsgGetBlockTxns>()) << tc.name;
        p.r().Send(*answerOf(*b, {1}));
        ASSERT_TRUE(waitTip(b->Hash())) << tc.name;
        ASSERT_TRUE(waitIdle(*p.sp));
        ASSERT_TRUE(waitRelayed(1)) << tc.name;
        {
            std::lock_guard lk(relayMu);
            relayed.clear();
        }
        tip = b->Hash();
    }
}

TEST_F(CompactBlocks, APeerLoopingCompactBlocksHoldsOneTask) {
    auto& p = connect();
    auto b = nextBlock(2, {1});
    auto cb = compactOf(*b);
    for (int i = 0; i < 25; ++i) p.r().Send(*cb);
    // The one task's request may be written before or after the pong.
    ASSERT_TRUE(p.r().Expect<wire::MsgGetBlockTxns>()) << p.r().err.Message();
    EXPECT_TRUE(ofType<wire::MsgGetBlockTxns>(untilPong(p.r())).empty());
    EXPECT_EQ(logs->Count("it is already queued"), 24u);
    p.r().Send(*answerOf(*b, {1}));
    ASSERT_TRUE(waitTip(b->Hash()));
    EXPECT_TRUE(ofType<wire::MsgGetBlockTxns>(untilPong(p.r())).empty());
}

// A block mined right after another reaches the peer while the first still waits for
// its missing transactions: it waits its turn instead of being dropped.
TEST_F(CompactBlocks, OneArrivingMeanwhileWaitsItsTurn) {
    auto& p = connect();
    auto b1 = nextBlock(2, {1});
    auto child = std::make_shared<wire::MsgBlock>();
    child->Header = b1->MsgBlock()->Header;
    child->Header.PrevBlock = b1->Hash();
    child->Header.Timestamp += std::chrono::seconds(600);
    child->Transactions.push_back(c.coinbaseTx(c.tip()->height + 2, 0, 7));
    blockchain::enginetest::testChain::solve(*child);
    auto b2 = vornutil::NewBlock(child);

    p.r().Send(*compactOf(*b1));
    ASSERT_TRUE(p.r().Expect<wire::MsgGetBlockTxns>()) << p.r().err.Message();
    p.r().Send(*compactOf(*b2));
    untilPong(p.r());
    p.r().Send(*answerOf(*b1, {1}));
    EXPECT_TRUE(waitTip(b2->Hash()));
    EXPECT_TRUE(waitRelayed(2)) << relayedCount();
    EXPECT_TRUE(waitIdle(*p.sp));
}

// Past the queue's bound a compact block is given up at once, and its request with it,
// so that it can be asked for again.
TEST_F(CompactBlocks, OnePastTheQueueIsGivenUp) {
    auto& p = connect();
    auto b1 = nextBlock(2, {1});
    p.r().Send(*compactOf(*b1));
    ASSERT_TRUE(p.r().Expect<wire::MsgGetBlockTxns>()) << p.r().err.Message();
    // Distinct blocks on the same parent fill the queue; they need not connect.
    std::vector<chainhash::Hash> hashes;
    for (size_t i = 0; i <= maxQueuedCmpctBlocks; ++i) {
        auto b = c.makeBlock(nullptr, {}, {.tag = uint32_t(100 + i)});
        hashes.push_back(b->Hash());
        p.r().Send(*compactOf(*b));
    }
    untilPong(p.r());
    EXPECT_EQ(logs->Count("too many are queued"), 1u);
    EXPECT_TRUE(logs->Contains(fmt::format("Ignoring cmpctblock {}", hashes.back())));
    p.r().Send(*answerOf(*b1, {1}));
    EXPECT_TRUE(waitTip(b1->Hash()));
    EXPECT_TRUE(waitIdle(*p.sp, 30s));
}

TEST_F(CompactBlocks, AWaitEndsWhenTheServerOrThePeerEnds) {
    for (bool serverEnds : {false, true}) {
        auto& p = connect();
        auto b = nextBlock(2, {1});
        p.r().Send(*compactOf(*b));
        ASSERT_TRUE(p.r().Expect<wire::MsgGetBlockTxns>());
        ASSERT_TRUE(p.sp->cmpctBlockInProgress.load());
        if (serverEnds)
            s->quit->Close();
        else
            p.sp->quit->Close();
        EXPECT_TRUE(waitIdle(*p.sp, 5s)) << serverEnds;
    }
}

TEST_F(CompactBlocks, GetBlockTxnAnswers) {
    auto t1 = spend(), t2 = spend();
    auto stored = c.connect({t1, t2});  // three transactions
    const auto& all = stored->MsgBlock()->Transactions;
    chainhash::Hash unknown;
    unknown[0] = 0x42;
    struct tc {
        const char* name;
        bool known;
        std::vector<uint32_t> indexes;
        std::vector<size_t> want;  // positions; answered is false when nothing comes
        bool answered;
    };
    const tc cases[] = {
        {"0 and 0", true, {0, 0}, {0, 1}, true},
        {"the last alone", true, {2}, {2}, true},
        {"no index", true, {}, {}, true},
        {"0 and 5 is past the end", true, {0, 5}, {}, false},
        {"unknown block", false, {0}, {}, false},
    };
    for (const auto& tc : cases) {
        auto& p = connect();  // a fresh peer each: the score would ban the fourth request
        wire::MsgGetBlockTxns req;
        req.BlockHash = tc.known ? stored->Hash() : unknown;
        req.Indexes = tc.indexes;
        p.r().Send(req);
        auto got = ofType<wire::MsgBlockTxns>(untilPong(p.r()));
        if (!tc.answered) {
            EXPECT_TRUE(got.empty()) << tc.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << tc.name;
        EXPECT_EQ(got[0]->BlockHash, stored->Hash()) << tc.name;
        ASSERT_EQ(got[0]->Txs.size(), tc.want.size()) << tc.name;
        for (size_t i = 0; i < tc.want.size(); ++i)
            EXPECT_EQ(got[0]->Txs[i]->TxHash(), all[tc.want[i]]->TxHash()) << tc.name;
    }
}

TEST_F(CompactBlocks, AFloodOfGetBlockTxnIsBanned) {
    auto& p = connect();
    wire::MsgGetBlockTxns req;
    req.BlockHash = c.chain->BestSnapshot()->Hash;
    for (int i = 0; i < 3; ++i) p.r().Send(req);
    untilPong(p.r());
    EXPECT_FALSE(logs->Contains("banning and disconnecting"));
    p.r().Send(req);
    EXPECT_TRUE(p.r().WaitClosed());
    // 4 x 33 points, less what decayed if a second boundary passed meanwhile.
    EXPECT_GE(p.sp->banScore.Int(), 100u);
    EXPECT_TRUE(logs->Contains("getblocktxns -- ban score increased to 1"));
    EXPECT_TRUE(logs->Contains("banning and disconnecting"));
}

}  // namespace
}  // namespace vornd::server
