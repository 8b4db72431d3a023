/*
 * Calls the relay handlers directly on a node with connected peers and reads, at the remote end of
 * each connection, what that peer was sent. A test first connects its peers and sets their
 * preferences, then takes n.state() and passes it to the handler, as the peer handler would. The
 * rebroadcast tests run the real task on its own thread and receive from relayInv themselves, in
 * place of the peer handler. Tuned delays of a few milliseconds keep the timed parts short.
 */
#include <gtest/gtest.h>

#include <future>

#include "vornd/rpc/rpcserver.h"
#include "vornd/server/servetest_test.h"
#include "wire/msgsendcmpct.h"
#include "wire/msgsendheaders.h"

namespace vornd::server::servetest {
namespace {

wire::InvVect txIv(const chainhash::Hash& h) { return wire::NewInvVect(wire::InvTypeTx, h); }

// The vectors of every inv up to (and including) the first that names `marker`.
std::vector<wire::InvVect> invsUntil(conn& c, const wire::InvVect& marker) {
    std::vector<wire::InvVect> out;
    for (;;) {
        // Waits up to 5s for each inv. On a timeout the test is marked as failed, but what was
        // read is returned, so the caller can still show the difference.
        auto inv = c.r->Expect<wire::MsgInv>(5s);
        if (!inv) {
            ADD_FAILURE() << "no inv with " << marker.Hash.String();
            return out;
        }
        bool found = false;
        for (const auto& iv : inv->InvList) {
            if (iv == marker) {
                found = true;
            } else {
                out.push_back(iv);
            }
        }
        if (found) return out;
    }
}

class RelayTest : public ServeTest {};

TEST_F(RelayTest, TransactionsThroughEachPeersFilters) {
    node n;
    // 999 and 1000 sit on either side of the 1000 fee filter below, which shows that a fee equal
    // to the filter passes.
    auto low = txDesc(1, 999), exact = txDesc(2, 1000), matched = txDesc(3, 5000);
    auto marker = txDesc(4, 5000);

    struct tc {
        const char* name;
        std::function<void(serverPeer&)> setup;
        std::vector<std::shared_ptr<const mempool::TxDesc>> want;
    };
    std::vector<tc> cases = {
        {"no filters", [](serverPeer&) {}, {low, exact, matched}},
        {"fee filter 1000", [](serverPeer& sp) { sp.feeFilter = 1000; }, {exact, matched}},
        {"relay off", [](serverPeer& sp) { sp.setDisableRelayTx(true); }, {}},
        {"bloom filter",
         [&](serverPeer& sp) {
             // The marker is in the filter as well; otherwise the bloom peer would never be sent
             // it and invsUntil would run into its timeout.
             sp.filter->Reload(filterFor({matched->Tx->Hash(), marker->Tx->Hash()}));
         },
         {matched}},
    };
    for (size_t i = 0; i < cases.size(); i++) n.connect();
    for (size_t i = 0; i < cases.size(); i++) cases[i].setup(*n.conns[i].sp);

    auto st = n.state();
    for (const auto& d : {low, exact, matched}) {
        n.srv->handleRelayInvMsg(st, relayMsg{txIv(d->Tx->Hash()), d});
    }
    // Lets the relay-off peer see the marker too.
    n.conns[2].sp->setDisableRelayTx(false);
    n.srv->handleRelayInvMsg(st, relayMsg{txIv(marker->Tx->Hash()), marker});

    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        std::vector<wire::InvVect> want;
        for (const auto& d : cases[i].want) want.push_back(txIv(d->Tx->Hash()));
        auto got = invsUntil(n.conns[i], txIv(marker->Tx->Hash()));
        // Both lists are sorted because the order of vectors within an inv is not part of what is
        // tested.
        std::sort(got.begin(), got.end(),
                  [](auto& a, auto& b) { return a.Hash.String() < b.Hash.String(); });
        std::sort(want.begin(), want.end(),
                  [](auto& a, auto& b) { return a.Hash.String() < b.Hash.String(); });
        EXPECT_EQ(got, want);
    }
}

// Relays reach the peer handler only while it has peers: with none they would reach
// nobody.
TEST_F(RelayTest, RelaysWaitForPeers) {
    node n;
    auto d = txDesc(1);
    n.srv->relayTransactions({std::const_pointer_cast<mempool::TxDesc>(d)});
    n.srv->RelayInventory(txIv(d->Tx->Hash()), d);
    EXPECT_FALSE(n.srv->relayInv->TryRecv());
    // Set by hand, as no peer handler is running here to count peers.
    n.srv->relayPeers = 1;
    n.srv->relayTransactions({std::const_pointer_cast<mempool::TxDesc>(d)});
    n.srv->RelayInventory(txIv(d->Tx->Hash()), d);
    // One message from each of the two calls above, both naming the same transaction.
    for (int i = 0; i < 2; i++) {
        auto m = n.srv->relayInv->TryRecv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->invVect, txIv(d->Tx->Hash()));
    }
}

TEST_F(RelayTest, MismatchedPayloadsAreLoggedAndNotRelayed) {
    node n;
    n.connect();
    n.connect();
    auto st = n.state();
    n.srv->handleRelayInvMsg(st, relayMsg{{wire::InvTypeBlock, {}}, std::string("x")});
    n.srv->handleRelayInvMsg(st, relayMsg{txIv({}), 7});
    // Two of each warning, since the payload is judged again for each of the two connected peers.
    EXPECT_EQ(logs->Count("Underlying data for block is not a block"), 2u);
    EXPECT_EQ(logs->Count("Underlying data for tx inv relay is not a *mempool.TxDesc: int"), 2u);
    for (auto& c : n.conns) EXPECT_TRUE(c.drain().empty());
}

// A block goes to each peer as it asked: a compact block for a high-bandwidth peer
// that lacks it, else one header after sendheaders, else a plain inv.
TEST_F(RelayTest, BlocksAnnouncedAsEachPeerAsked) {
    node n;
    auto block = std::shared_ptr<const wire::MsgBlock>(
        (*n.h.c.chain->BlockByHeight(n.h.c.chain->BestSnapshot()->Height))->MsgBlock());
    auto iv = wire::NewInvVect(wire::InvTypeBlock, block->BlockHash());

    struct tc {
        const char* name;
        bool cmpct, headers, known;
        std::string want;
    };
    std::vector<tc> cases = {
        {"high-bandwidth", true, false, false, "cmpctblock"},
        {"high-bandwidth, knows it, headers", true, true, true, "headers"},
        {"headers", false, true, false, "headers"},
        {"plain", false, false, false, "inv"},
        {"plain, knows it", false, false, true, ""},
    };
    for (const auto& c : cases) {
        auto& cn = n.connect();
        // The first argument asks for direct announcements, which is what makes the peer
        // high-bandwidth.
        if (c.cmpct) cn.r->Send(wire::MsgSendCmpct(true, 1));
        if (c.headers) cn.r->Send(wire::MsgSendHeaders());
        // Draining ends with a pong, so the node has handled the requests sent before it by the
        // time the block is relayed.
        cn.drain();
        // Comes after the drain and acts on the node's side of the connection, as if the peer had
        // already been sent the block or had announced it.
        if (c.known) cn.p().AddKnownInventory(iv);
    }
    auto st = n.state();
    n.srv->handleRelayInvMsg(st, relayMsg{iv, block});
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        auto& cn = n.conns[i];
        // A block vector is not trickled: it goes out before the pong.
        auto got = commands(cn.drain());
        EXPECT_EQ(got, cases[i].want.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{cases[i].want});
    }
}

TEST_F(RelayTest, PeersForgetABlocksTransactionsAfterTheDelay) {
    node n;
    n.srv->blockForgetDelay = 20ms;
    auto block = std::make_shared<wire::MsgBlock>();
    // Three transactions, of which index 0 stands in the coinbase position: 1 and 2 should be
    // forgotten and 0 kept.
    for (uint32_t i = 0; i < 3; i++) block->AddTransaction(txDesc(i)->Tx->MsgTx());
    auto iv = wire::NewInvVect(wire::InvTypeBlock, block->BlockHash());
    std::vector<wire::InvVect> txs;
    for (const auto& tx : block->Transactions) txs.push_back(txIv(tx->TxHash()));

    auto& a = n.connect();
    auto& b = n.connect();
    auto& gone = n.connect();
    // Every peer starts out knowing the block and all its transactions, so whatever is gone later
    // was removed by the timer.
    for (auto* c : {&a, &b, &gone}) {
        for (const auto& t : txs) c->p().AddKnownInventory(t);
        c->p().AddKnownInventory(iv);
    }
    // Disconnected before the relay, so this peer must not be put on the list of those that
    // forget.
    peer::testing::shutDown(gone.sp->Peer);

    auto st = n.state();
    n.srv->handleRelayInvMsg(st, relayMsg{iv, std::shared_ptr<const wire::MsgBlock>(block)});
    for (auto* c : {&a, &b}) {
        EXPECT_TRUE(eventually([&] { return !c->p().HasKnownInventory(txs[1]); }));
        EXPECT_FALSE(c->p().HasKnownInventory(txs[2]));
        EXPECT_TRUE(c->p().HasKnownInventory(txs[0]));  // the coinbase
        EXPECT_TRUE(c->p().HasKnownInventory(iv));
    }
    // Only connected peers were told of the block.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gone.p().HasKnownInventory(txs[1]));
}

TEST_F(RelayTest, CompactBlocksForwardedOnlyToCapablePeersOnce) {
    node n;
    auto block = (*n.h.c.chain->BlockByHeight(5))->MsgBlock();
    auto cmpct = std::shared_ptr<wire::MsgCmpctBlock>(
        std::move(*wire::NewMsgCmpctBlockFromBlock(*block, {})));

    struct tc {
        const char* name;
        uint32_t pver;
        bool announce;
        bool want;
    };
    std::vector<tc> cases = {
        {"high-bandwidth", wire::NoValidationRelayVersion, true, true},
        {"low-bandwidth", wire::NoValidationRelayVersion, false, false},
        {"too old to take it unvalidated", wire::BIP0152Version, true, false},
    };
    for (const auto& c : cases) {
        // Connects with the protocol version of the row, since the third case differs from the
        // first only in that.
        auto& cn = n.connect(c.pver);
        cn.r->Send(wire::MsgSendCmpct(c.announce, 1));
        cn.drain();
    }
    auto st = n.state();
    n.srv->handleRelayCmpctBlock(st, cmpct);
    // The same block again: the first call marked it as known, so the capable peer must still
    // receive only one cmpctblock.
    n.srv->handleRelayCmpctBlock(st, cmpct);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(commands(n.conns[i].drain()), cases[i].want
                                                    ? std::vector<std::string>{"cmpctblock"}
                                                    : std::vector<std::string>{});
    }
}

TEST_F(RelayTest, BroadcastAndPeerHeights) {
    node n;
    auto& origin = n.connect();
    auto& announced = n.connect();
    auto& other = n.connect();
    chainhash::Hash h;
    h[0] = 9;
    // Both peers announced the block, so only being the source of the update keeps `origin` from
    // getting the new height.
    for (auto* c : {&origin, &announced}) c->p().UpdateLastAnnouncedBlock(h);
    chainhash::Hash elsewhere;
    elsewhere[0] = 8;
    other.p().UpdateLastAnnouncedBlock(elsewhere);

    auto st = n.state();
    // The two messages leave out different peers: the broadcast excludes `announced`, the height
    // update skips `origin`. Mixing up the two exclusions would fail the checks below.
    n.srv->handleBroadcastMsg(st, broadcastMsg{wire::NewMsgPing(3), {announced.sp}});
    n.srv->handleUpdatePeerHeights(st, updatePeerHeightsMsg{h, 77, origin.sp->Peer});

    // Reading consumes the messages, so this can be called only once for each peer.
    auto pings = [](conn& c) {
        int n = 0;
        for (const auto& m : c.drain()) n += std::string(m->Command()) == "ping";
        return n;
    };
    EXPECT_EQ(pings(origin), 1);
    EXPECT_EQ(pings(announced), 0);
    EXPECT_EQ(pings(other), 1);

    EXPECT_EQ(announced.p().LastBlock(), 77);
    EXPECT_FALSE(announced.p().LastAnnouncedBlock());
    EXPECT_NE(origin.p().LastBlock(), 77);
    EXPECT_EQ(origin.p().LastAnnouncedBlock(), h);
    EXPECT_NE(other.p().LastBlock(), 77);
    EXPECT_EQ(other.p().LastAnnouncedBlock(), elsewhere);
}

// Runs the rebroadcast task; joined by the destructor after quit.
struct rebroadcaster {
    explicit rebroadcaster(server& s) : s(s) {
        // Added before the thread starts, to match the wg.Done() with which the handler ends.
        s.wg.Add(1);
        t = std::thread([&s] { s.rebroadcastHandler(); });
    }
    ~rebroadcaster() {
        // A test may have closed quit already, so it is closed here only if it is still open.
        // Without this the join would wait forever.
        if (!s.quit->Closed()) s.quit->Close();
        t.join();
    }
    void change(rebroadcastChange c) { EXPECT_TRUE(s.modifyRebroadcastInv->Send(std::move(c))); }
    server& s;
    std::thread t;
};

TEST_F(RelayTest, RebroadcastUntilRemoved) {
    node n;
    n.srv->firstRebroadcastDelay = 30ms;
    n.srv->rebroadcastInterval = [] { return 20ms; };
    auto d = txDesc(1);
    auto iv = txIv(d->Tx->Hash());
    rebroadcaster rb(*n.srv);
    rb.change(broadcastInventoryAdd{iv, d});
    rb.change(broadcastInventoryDel{txIv({})});  // not in the set

    for (int round = 0; round < 3; round++) {
        // Receiving here plays the part of the peer handler and lets the task finish its round.
        auto m = n.srv->relayInv->Recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->invVect, iv);
        // Compares the pointers: the relayed payload is the very object that was added, not a copy
        // of it.
        EXPECT_TRUE(std::any_cast<std::shared_ptr<const mempool::TxDesc>>(m->data) == d);
    }
    rb.change(broadcastInventoryDel{iv});
    (void)n.srv->relayInv->TryRecv();  // one may have been taken before the removal
    // 100ms covers several 20ms intervals, so an entry that had not been removed would have shown
    // up again.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(n.srv->relayInv->TryRecv());
}

// The relay side of the peer handler, sync manager and rebroadcast cycle: with the
// peer handler's queue full, the rebroadcast task still takes changes, and every
// sender gives up once the server stops.
TEST_F(RelayTest, FullRelayQueueBlocksNobodyForever) {
    node n;
    n.srv->firstRebroadcastDelay = 1ms;
    n.srv->rebroadcastInterval = [] { return 1ms; };
    n.srv->relayPeers = 1;  // so that relays are sent
    // Fills the queue until it refuses more; nothing receives from it in this test, so it stays
    // full.
    while (n.srv->relayInv->TrySend(relayMsg{})) {
    }
    rebroadcaster rb(*n.srv);
    auto d = txDesc(1);
    rb.change(broadcastInventoryAdd{txIv(d->Tx->Hash()), d});
    std::this_thread::sleep_for(20ms);  // the task is now waiting to relay
    // Both changes arrive while the task is stuck on the full queue, so they are taken by the
    // select inside its relay loop and not by the outer one.
    rb.change(broadcastInventoryDel{txIv(d->Tx->Hash())});
    rb.change(broadcastInventoryAdd{txIv(d->Tx->Hash()), d});

    auto peerMsg = std::make_shared<wire::MsgPing>(1);
    std::vector<std::thread> senders;
    senders.emplace_back([&] { n.srv->RelayInventory(txIv({}), d); });
    senders.emplace_back(
        [&] { n.srv->relayTransactions({std::const_pointer_cast<mempool::TxDesc>(d)}); });
    senders.emplace_back([&] { n.srv->BroadcastMessage(peerMsg); });
    senders.emplace_back([&] { n.srv->UpdatePeerHeights({}, 1, nullptr); });
    // The broadcast queue is filled as well, so that BroadcastMessage cannot simply find room.
    while (n.srv->broadcast->TrySend(broadcastMsg{})) {
    }
    std::this_thread::sleep_for(20ms);
    n.srv->quit->Close();
    // The joins are the actual check: a sender that ignored quit would hang the test here.
    for (auto& t : senders) t.join();
}

// A confirmation that the rebroadcast set cannot hold waits for no task: with the
// set empty it returns even while the task is not taking changes; once the set
// holds the transaction, the removal reaches the task and the entry is gone.
TEST_F(RelayTest, ConfirmationsWaitOnTheRebroadcastTaskOnlyWhenItHoldsSomething) {
    node n;
    // Needed because the rebroadcast calls do nothing while there is no RPC server.
    n.srv->rpcServer = std::make_unique<rpcServer>(vornd::rpc::rpcserverConfig{});
    auto confirmed = txDesc(1), kept = txDesc(2);
    {
        auto done =
            std::async(std::launch::async, [&] { n.srv->TransactionConfirmed(*confirmed->Tx); });
        bool returned = done.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the removal waited for a rebroadcast task that is not running";
        // The future of std::async waits for its call when it is destroyed. Closing quit releases
        // a call that is stuck, so the test fails instead of hanging at the end of this block.
        if (!returned) n.srv->quit->Close();
    }
    // The remaining steps need a running server, so they are skipped once quit has been closed.
    if (n.srv->quit->Closed()) return;

    n.srv->firstRebroadcastDelay = 30ms;
    n.srv->rebroadcastInterval = [] { return 20ms; };
    rebroadcaster rb(*n.srv);
    n.srv->AddRebroadcastInventory(txIv(confirmed->Tx->Hash()), confirmed);
    // Adding the same vector again must not need a second removal: the single confirmation that
    // follows has to clear it and leave the count right.
    n.srv->AddRebroadcastInventory(txIv(confirmed->Tx->Hash()), confirmed);  // replaces it
    n.srv->TransactionConfirmed(*confirmed->Tx);
    n.srv->AddRebroadcastInventory(txIv(kept->Tx->Hash()), kept);
    // Every round brings only `kept`; a leftover of the confirmed transaction would appear among
    // them.
    for (int round = 0; round < 3; round++) {
        auto m = n.srv->relayInv->Recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->invVect, txIv(kept->Tx->Hash()));
    }
    n.srv->TransactionConfirmed(*kept->Tx);
    n.srv->rpcServer.reset();
}

// A submission hands its entry to the rebroadcast set without waiting for the task:
// changes made while it is not taking them wait in order and are all applied.
TEST_F(RelayTest, RebroadcastChangesWaitInOrderForTheTask) {
    node n;
    n.srv->rpcServer = std::make_unique<rpcServer>(vornd::rpc::rpcserverConfig{});
    auto gone = txDesc(1), kept = txDesc(2);
    {
        // All three changes are made before any task exists, on another thread so that a blocked
        // call can be noticed after 5s.
        auto done = std::async(std::launch::async, [&] {
            n.srv->AddRebroadcastInventory(txIv(gone->Tx->Hash()), gone);
            n.srv->AddRebroadcastInventory(txIv(kept->Tx->Hash()), kept);
            // Order matters here: if this removal were applied before the add of `gone`, the
            // transaction would stay in the set and be relayed below.
            n.srv->TransactionConfirmed(*gone->Tx);
        });
        bool returned = done.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(returned) << "a change waited for the rebroadcast task";
        if (!returned) n.srv->quit->Close();
    }
    if (n.srv->quit->Closed()) return;

    n.srv->firstRebroadcastDelay = 30ms;
    n.srv->rebroadcastInterval = [] { return 20ms; };
    // Started only now, the task finds the three waiting changes and applies them before its first
    // round.
    rebroadcaster rb(*n.srv);
    for (int round = 0; round < 2; round++) {
        auto m = n.srv->relayInv->Recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->invVect, txIv(kept->Tx->Hash()));
    }
    n.srv->TransactionConfirmed(*kept->Tx);
    n.srv->rpcServer.reset();
}

// There is nothing to assert: the test passes if all three calls return.
TEST_F(RelayTest, RebroadcastChangesNeedTheRPCServer) {
    node n;
    // Without the JSON-RPC server no rebroadcast task runs: nothing may wait on it.
    n.srv->AddRebroadcastInventory(txIv({}), txDesc(1));
    n.srv->RemoveRebroadcastInventory(txIv({}));
    n.srv->TransactionConfirmed(*txDesc(1)->Tx);
}

TEST(RandomUint16Number, StaysBelowMax) {
    std::array<int, 2> halves{};
    // 10,000 draws put about 5,000 in each half, so the bound of 4,000 is far below chance
    // variation and still catches a generator that favours one side.
    for (int i = 0; i < 10'000; i++) {
        uint16_t v = randomUint16Number(1800);
        ASSERT_LT(v, 1800);
        halves[v >= 900]++;
    }
    EXPECT_GT(halves[0], 4000);
    EXPECT_GT(halves[1], 4000);
    // With a maximum of 1, zero is the only value left.
    EXPECT_EQ(randomUint16Number(1), 0);
}

}  // namespace
}  // namespace vornd::server::servetest
