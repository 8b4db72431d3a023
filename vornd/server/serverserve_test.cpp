#include <gtest/gtest.h>

#include "vornd/server/servetest_test.h"
#include "wire/msgmempool.h"

namespace mempool {
// Fills the pool past what acceptance could build in a test's time.
struct txPoolTestAccess {
    static void insert(TxPool& pool, std::shared_ptr<const TxDesc> d) {
        std::unique_lock lk(pool.mtx);
        pool.pool[d->Tx->Hash()] = std::const_pointer_cast<TxDesc>(d);
    }
};
}  // namespace mempool

namespace vornd::server::servetest {

using vornd::config::config;

namespace {

wire::InvVect txIv(const chainhash::Hash& h) { return wire::NewInvVect(wire::InvTypeTx, h); }

std::shared_ptr<wire::MsgGetData> getData(std::vector<wire::InvVect> ivs) {
    auto m = std::make_shared<wire::MsgGetData>();
    m->InvList = std::move(ivs);
    return m;
}

class ServeDataTest : public ServeTest {};

TEST_F(ServeDataTest, GetDataAnswersInOrderAndWritesNotFoundBeforeReturning) {
    node n;
    auto a = n.h.spendCoinbase(1000);
    auto b = n.h.spendCoinbase(1000);
    n.h.mustAccept(a);
    n.h.mustAccept(b);
    auto missing = chainhash::Hash{};
    missing[0] = 1;
    auto bestHash = n.h.c.chain->BestSnapshot()->Hash;

    struct tc {
        const char* name;
        std::vector<wire::InvVect> ivs;
        std::vector<std::string> want;  // commands written, in order
        size_t notFound;                // entries of the notfound
        bool waited;                    // the last message was written inside the handler
    };
    std::vector<tc> cases = {
        {"second of three missing",
         {txIv(a->Hash()), txIv(missing), txIv(b->Hash())},
         {"tx", "tx", "notfound"},
         1,
         true},
        {"only entry missing", {txIv(missing)}, {"notfound"}, 1, true},
        {"unknown kind last",
         {txIv(a->Hash()), wire::InvVect{wire::InvType(7), missing}},
         {"tx"},
         0,
         false},
        {"filtered block without a filter", {{wire::InvTypeFilteredBlock, bestHash}}, {}, 0, false},
        {"block then missing block",
         {{wire::InvTypeBlock, bestHash}, {wire::InvTypeBlock, missing}},
         {"block", "notfound"},
         1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& cn = n.connect();
        cn.r->Send(*getData(c.ivs));
        auto got = cn.drain();
        EXPECT_EQ(commands(got), c.want);
        if (c.notFound > 0) {
            auto* nf = dynamic_cast<wire::MsgNotFound*>(got.back().get());
            ASSERT_TRUE(nf);
            EXPECT_EQ(nf->InvList.size(), c.notFound);
        }
        // The handler returns only once its answer is out, so the peer reads no
        // further request meanwhile.
        auto written = cn.written();
        if (c.waited) {
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(written.back(), c.want.back());
        }
    }
    EXPECT_TRUE(logs->Contains("Unknown type in inventory request 7"));
}

TEST_F(ServeDataTest, CompactBlockToAnOldPeerEndsTheConnection) {
    node n;
    auto& cn = n.connect(wire::BIP0152Version - 1);
    cn.r->Send(*getData({{wire::InvTypeCmpctBlock, n.h.c.chain->BestSnapshot()->Hash}}));
    EXPECT_TRUE(cn.r->WaitClosed());
}

TEST_F(ServeDataTest, GetBlocksContinuesAfterAFullAnswer) {
    node n(501);
    auto hashAt = [&](int32_t h) { return *n.h.c.chain->BlockHashByHeight(h); };
    auto getBlocks = [](const chainhash::Hash& from) {
        wire::MsgGetBlocks m;
        m.ProtocolVersion = wire::ProtocolVersion;
        m.BlockLocatorHashes = {from};
        return m;
    };
    auto& cn = n.connect();

    // 499 blocks after height 2: no continuation.
    cn.r->Send(getBlocks(hashAt(2)));
    auto got = cn.drain();
    ASSERT_EQ(commands(got), std::vector<std::string>{"inv"});
    EXPECT_EQ(dynamic_cast<wire::MsgInv&>(*got[0]).InvList.size(), 499u);
    EXPECT_FALSE(cn.sp->continueHash);

    // 500 after height 1: the last is the continuation point.
    cn.r->Send(getBlocks(hashAt(1)));
    got = cn.drain();
    ASSERT_EQ(commands(got), std::vector<std::string>{"inv"});
    auto& inv = dynamic_cast<wire::MsgInv&>(*got[0]);
    ASSERT_EQ(inv.InvList.size(), 500u);
    EXPECT_EQ(inv.InvList.back().Hash, hashAt(501));
    EXPECT_EQ(cn.sp->continueHash, hashAt(501));

    // Serving that block announces the tip, once.
    for (int round = 0; round < 2; round++) {
        cn.r->Send(*getData({{wire::InvTypeBlock, hashAt(501)}}));
        got = cn.drain();
        if (round == 0) {
            ASSERT_EQ(commands(got), (std::vector<std::string>{"block", "inv"}));
            auto& next = dynamic_cast<wire::MsgInv&>(*got[1]);
            ASSERT_EQ(next.InvList.size(), 1u);
            EXPECT_EQ(next.InvList[0], wire::NewInvVect(wire::InvTypeBlock, hashAt(501)));
            EXPECT_EQ(cn.written(), (std::vector<std::string>{"block", "inv"}));
        } else {
            EXPECT_EQ(commands(got), std::vector<std::string>{"block"});
        }
    }
    EXPECT_FALSE(cn.sp->continueHash);

    // Nothing located: an unpruned node stays silent.
    cn.r->Send(getBlocks(hashAt(501)));
    EXPECT_TRUE(cn.drain().empty());
}

TEST_F(ServeDataTest, GetHeadersOnlyWhenCurrent) {
    wire::MsgGetHeaders req;
    req.ProtocolVersion = wire::ProtocolVersion;
    {
        node n;
        // A tip of the last hour: current.
        blockchain::enginetest::blockOpts recent;
        recent.timeOffset = n.h.c.now - 3600 - n.h.c.tip()->timestamp;
        n.h.c.connect({}, recent);
        n.startSync();
        req.BlockLocatorHashes = {*n.h.c.chain->BlockHashByHeight(30)};
        auto& cn = n.connect();
        cn.r->Send(req);
        auto got = cn.drain();
        ASSERT_EQ(commands(got), std::vector<std::string>{"headers"});
        EXPECT_EQ(dynamic_cast<wire::MsgHeaders&>(*got[0]).Headers.size(), 6u);
        // Nothing after the tip: an empty headers message.
        req.BlockLocatorHashes = {n.h.c.chain->BestSnapshot()->Hash};
        cn.r->Send(req);
        got = cn.drain();
        ASSERT_EQ(commands(got), std::vector<std::string>{"headers"});
        EXPECT_TRUE(dynamic_cast<wire::MsgHeaders&>(*got[0]).Headers.empty());
    }
    {
        node n(0);  // only the old genesis block: still syncing
        n.startSync();
        req.BlockLocatorHashes = {n.h.c.chain->BestSnapshot()->Hash};
        auto& cn = n.connect();
        cn.r->Send(req);
        EXPECT_TRUE(cn.drain().empty());
    }
}

TEST_F(ServeDataTest, MemPoolAnnouncesUpToAFullInv) {
    node n;
    for (uint32_t i = 0; i < 60'000; i++) {
        mempool::txPoolTestAccess::insert(*n.h.pool, txDesc(i));
    }
    auto& cn = n.connect();
    cn.r->Send(wire::MsgMemPool());
    auto got = cn.drain();
    ASSERT_EQ(commands(got), std::vector<std::string>{"inv"});
    EXPECT_EQ(dynamic_cast<wire::MsgInv&>(*got[0]).InvList.size(), wire::MaxInvPerMsg);
    // 33 transient points, which may have decayed by one if a second boundary passed.
    EXPECT_NEAR(cn.sp->banScore.Int(), 33, 1);
}

TEST_F(ServeDataTest, MemPoolThroughTheFilter) {
    node n;
    auto a = txDesc(1), b = txDesc(2);
    mempool::txPoolTestAccess::insert(*n.h.pool, a);
    mempool::txPoolTestAccess::insert(*n.h.pool, b);

    struct tc {
        const char* name;
        std::vector<chainhash::Hash> filter;
        std::vector<chainhash::Hash> want;
    };
    for (const auto& c : std::vector<tc>{{"matches one", {b->Tx->Hash()}, {b->Tx->Hash()}},
                                         {"matches none", {chainhash::Hash{}}, {}}}) {
        SCOPED_TRACE(c.name);
        auto& cn = n.connect();
        cn.sp->filter->Reload(filterFor(c.filter));
        cn.r->Send(wire::MsgMemPool());
        auto got = cn.drain();
        std::vector<chainhash::Hash> announced;
        for (const auto& m : got) {
            for (const auto& iv : dynamic_cast<wire::MsgInv&>(*m).InvList) {
                announced.push_back(iv.Hash);
            }
        }
        EXPECT_EQ(announced, c.want);
        EXPECT_NEAR(cn.sp->banScore.Int(), 33, 1);
    }
}

TEST_F(ServeDataTest, MemPoolWithoutBloomServiceDisconnects) {
    node n;
    n.srv->services = wire::ServiceFlag(defaultServices & ~wire::SFNodeBloom);
    auto& cn = n.connect();
    cn.r->Send(wire::MsgMemPool());
    EXPECT_TRUE(cn.r->WaitClosed());
    EXPECT_EQ(cn.sp->banScore.Int(), 0u);
    EXPECT_TRUE(
        logs->Contains("sent mempool request with bloom filtering disabled -- disconnecting"));
}

// Requests that make the node work hard cost ban points until the peer is banned.
TEST_F(ServeDataTest, RequestFloodsAreBanned) {
    struct tc {
        const char* name;
        std::function<void(peer::testing::remote&)> send;
        int rounds;
    };
    std::vector<tc> cases = {
        {"mempool", [](auto& r) { r.Send(wire::MsgMemPool()); }, 4},
        {"getdata",
         [](auto& r) {
             wire::MsgGetData m;
             for (uint32_t i = 0; i < wire::MaxInvPerMsg; i++) {
                 chainhash::Hash h;
                 std::memcpy(h.data(), &i, sizeof i);
                 m.InvList.push_back(txIv(h));
             }
             r.Send(m);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node n;
        auto& cn = n.connect();
        for (int i = 0; i < c.rounds; i++) c.send(*cn.r);
        EXPECT_TRUE(cn.r->WaitClosed(30s));
        auto banned = n.srv->banPeers->TryRecv();
        ASSERT_TRUE(banned);
        EXPECT_EQ(*banned, cn.sp);
        EXPECT_TRUE(logs->Contains("-- banning and disconnecting"));
    }
}

TEST_F(ServeDataTest, TransactionsAndBlocksReachTheSyncManager) {
    node n;
    n.startSync();
    auto& cn = n.connect();
    n.srv->syncManager->NewPeer(cn.sp->Peer);
    cn.p().SetAllowDirectBlockRelay(true);  // takes the block unasked

    auto tx = n.h.spendCoinbase(1000);
    cn.r->Send(*tx->MsgTx());
    cn.drain();
    EXPECT_TRUE(n.h.pool->IsTransactionInPool(tx->Hash()));
    EXPECT_TRUE(cn.p().HasKnownInventory(txIv(tx->Hash())));

    auto block = n.h.c.makeBlock(nullptr);
    cn.r->Send(*block->MsgBlock());
    cn.drain();
    EXPECT_EQ(n.h.c.chain->BestSnapshot()->Hash, block->Hash());
    EXPECT_TRUE(cn.p().HasKnownInventory({wire::InvTypeBlock, block->Hash()}));
}

// The input task reads and decodes a peer's next blocks while the sync manager has
// not taken the first, up to a bound on their number and one on their bytes; any
// other message, the ping included, is answered only once the blocks before it are
// processed.
TEST_F(ServeDataTest, BlocksQueueAheadAndLaterMessagesWaitForThem) {
    for (bool byBytes : {false, true}) {
        SCOPED_TRACE(byBytes ? "bytes" : "count");
        node n;  // the sync manager's loop is not running yet
        auto& cn = n.connect();
        n.srv->syncManager->NewPeer(cn.sp->Peer);
        cn.p().SetAllowDirectBlockRelay(true);
        std::vector<std::shared_ptr<vornutil::Block>> blocks;
        for (uint32_t tag = 1; tag <= maxBlocksQueued + 2; tag++) {
            blockchain::enginetest::blockOpts o;
            o.tag = tag;
            blocks.push_back(n.h.c.makeBlock(nullptr, {}, o));
        }
        // Two of these blocks pass the bound on bytes, one does not.
        if (byBytes) cn.sp->blockBytesQueuedMax = blocks[0]->MsgBlock()->SerializeSize() * 3 / 2;
        for (const auto& b : blocks) cn.r->Send(*b->MsgBlock());
        auto known = [&](size_t i) {
            return cn.p().HasKnownInventory({wire::InvTypeBlock, blocks[i]->Hash()});
        };
        // How many are read before the first is processed.
        const size_t read = byBytes ? 2 : maxBlocksQueued;
        EXPECT_TRUE(eventually([&] { return known(read - 1); }));
        cn.r->Send(*wire::NewMsgPing(7));
        EXPECT_FALSE(cn.r->Expect<wire::MsgPong>(200ms));
        EXPECT_FALSE(known(read));

        n.startSync();
        EXPECT_TRUE(cn.r->Expect<wire::MsgPong>()) << cn.r->err.Message();
        EXPECT_EQ(n.h.c.chain->BestSnapshot()->Hash, blocks[0]->Hash());
        for (const auto& b : blocks) EXPECT_TRUE(*n.h.c.chain->HaveBlock(b->Hash()));
    }
}

// A queued block's successor has its scripts checked on the pool while the input
// task reads on; once the peer's checks are ended, none starts or runs any more.
TEST_F(ServeDataTest, QueuedBlocksScriptsAreCheckedAheadUntilThePeerEnds) {
    node n;  // the sync manager's loop is not running: only the check ahead verifies
    auto& cn = n.connect();
    n.srv->syncManager->NewPeer(cn.sp->Peer);
    cn.p().SetAllowDirectBlockRelay(true);
    auto& cache = *n.srv->sigCache;
    const size_t before = cache.Size();
    auto block = [&](uint32_t tag, std::vector<std::shared_ptr<wire::MsgTx>> txs) {
        blockchain::enginetest::blockOpts o;
        o.tag = tag;
        return n.h.c.makeBlock(nullptr, std::move(txs), o);
    };
    auto first = block(1, {});
    auto second = block(2, {n.h.spendCoinbase(1000)->MsgTx()});
    cn.r->Send(*first->MsgBlock());
    cn.r->Send(*second->MsgBlock());
    EXPECT_TRUE(eventually([&] { return cache.Size() == before + 1; }));
    EXPECT_TRUE(eventually([&] { return !cn.sp->aheadRunning.load(); }));

    cn.sp->endChecksAhead();
    auto third = block(3, {n.h.spendCoinbase(1000)->MsgTx()});
    cn.r->Send(*third->MsgBlock());
    EXPECT_TRUE(eventually([&] {
        return cn.p().HasKnownInventory({wire::InvTypeBlock, third->Hash()});
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(cn.sp->aheadRunning.load());
    EXPECT_EQ(cache.Size(), before + 1);
    cn.sp->quit->Close();  // lets the input task go: the sync manager never answers
}

// What a check ahead verifies stays held in the signature cache while its block
// waits, and is let go once the block is processed.
TEST_F(ServeDataTest, ACheckAheadHoldsItsSignaturesUntilItsBlockIsProcessed) {
    node n;  // the sync manager's loop is not running yet
    auto& cn = n.connect();
    n.srv->syncManager->NewPeer(cn.sp->Peer);
    cn.p().SetAllowDirectBlockRelay(true);
    auto& cache = *n.srv->sigCache;
    const size_t before = cache.Size();
    // The holds free now, found by taking them all.
    auto holdsFree = [&] {
        std::vector<std::unique_ptr<txscript::SigCache>> views;
        size_t free = 0;
        for (int i = 0; i < 256; i++) {
            views.push_back(cache.NewHeldView());
            free += views.back()->Holding();
        }
        return free;
    };
    const size_t freeAtFirst = holdsFree();
    blockchain::enginetest::blockOpts o;
    o.tag = 1;
    auto first = n.h.c.makeBlock(nullptr, {}, o);
    o.tag = 2;
    auto second = n.h.c.makeBlock(nullptr, {n.h.spendCoinbase(1000)->MsgTx()}, o);
    cn.r->Send(*first->MsgBlock());
    cn.r->Send(*second->MsgBlock());
    EXPECT_TRUE(eventually([&] { return cache.Size() == before + 1; }));
    EXPECT_TRUE(eventually([&] { return !cn.sp->aheadRunning.load(); }));
    EXPECT_EQ(holdsFree(), freeAtFirst - 1);

    n.startSync();
    cn.r->Send(*wire::NewMsgPing(7));  // answered once the blocks before it are processed
    EXPECT_TRUE(cn.r->Expect<wire::MsgPong>()) << cn.r->err.Message();
    EXPECT_TRUE(*n.h.c.chain->HaveBlock(second->Hash()));
    EXPECT_EQ(holdsFree(), freeAtFirst);
}

// A transaction, block or getheaders still waiting on a sync manager that never
// answers is let go when the server or the peer ends.
TEST_F(ServeDataTest, WaitsOnTheSyncManagerEndWithTheServerOrThePeer) {
    struct tc {
        const char* name;
        std::function<void(node&, peer::testing::remote&)> send;
    };
    std::vector<tc> sends = {
        {"tx", [](node& n, auto& r) { r.Send(*n.h.spendCoinbase(1000)->MsgTx()); }},
        {"block", [](node& n, auto& r) { r.Send(*n.h.c.makeBlock(nullptr)->MsgBlock()); }},
        {"getheaders",
         [](node&, auto& r) {
             wire::MsgGetHeaders m;
             m.ProtocolVersion = wire::ProtocolVersion;
             r.Send(m);
         }},
    };
    for (bool serverEnds : {true, false}) {
        for (const auto& s : sends) {
            SCOPED_TRACE(std::string(s.name) + (serverEnds ? ", server ends" : ", peer ends"));
            node n;  // the sync manager's loop is not running
            auto& cn = n.connect();
            s.send(n, *cn.r);
            // Still held: the pong does not come.
            cn.r->Send(*wire::NewMsgPing(1));
            EXPECT_FALSE(cn.r->Expect<wire::MsgPong>(200ms));
            if (serverEnds) {
                n.srv->quit->Close();
            } else {
                cn.sp->quit->Close();
            }
            EXPECT_TRUE(cn.r->Expect<wire::MsgPong>());
        }
    }
}

TEST_F(ServeDataTest, BlocksOnly) {
    node n(35, [](config& c) { c.blocksonly = true; });
    n.startSync();
    auto& cn = n.connect();
    auto tx = n.h.spendCoinbase(1000);
    cn.r->Send(*tx->MsgTx());
    cn.drain();
    EXPECT_FALSE(n.h.pool->HaveTransaction(tx->Hash()));
    EXPECT_TRUE(logs->Contains("- blocksonly enabled"));

    // Announcing transactions is a protocol breach from a peer that can be told.
    wire::MsgInv inv;
    inv.InvList = {txIv(tx->Hash())};
    cn.r->Send(inv);
    EXPECT_TRUE(cn.r->WaitClosed());
    EXPECT_TRUE(logs->Contains("is announcing transactions -- disconnecting"));
}

}  // namespace
}  // namespace vornd::server::servetest
