/*
 * Drives a SyncManager from the test's own thread and from worker threads, checking how it stops,
 * pauses, treats checkpoints and picks its sync peer. Each test builds a node, opens it and starts
 * the manager before using it. Results are read back through SyncPeerID, through done queues,
 * through the captured log, or through managerAccess::probe, which hands a callback the manager
 * itself. Calls that could block for good run on other threads, and Stop is then awaited with a
 * time limit.
 */
#include "netsync/manager.h"

#include <gtest/gtest.h>

#include <future>

#include "netsync/testutil_test.h"

namespace netsync::testing {
namespace {

// The low 16 bits of i go into the spent outpoint's hash, so transactions differ for i from 0 to
// 65535; i = 258 gives prev[0] = 2 and prev[1] = 1. The fixed third byte keeps the hash from being
// all zero when i is 0.
std::shared_ptr<vornutil::Tx> distinctTx(uint32_t i) {
    auto tx = std::make_shared<wire::MsgTx>(1);
    chainhash::Hash prev{};
    prev[0] = uint8_t(i);
    prev[1] = uint8_t(i >> 8);
    prev[2] = 0xaa;
    tx->AddTxIn(wire::NewTxIn({prev, 0}, {}));
    tx->AddTxOut(wire::NewTxOut(1000, {0x51}));
    return vornutil::NewTx(tx);
}

// A done queue counts as answered once it holds a value or is closed.
bool answered(const DoneChan& c) { return c->Len() > 0 || c->Closed(); }

// Stop may be called twice: the second call also returns no error, but it only logs that shutdown
// is under way, so the flush line appears once.
TEST_F(SyncTest, AfterStopEveryOperationAnswersOrDrops) {
    node n;
    n.open();
    n.sm->Start();
    auto [p, r] = n.connect(0, nullptr);
    ASSERT_FALSE(n.sm->Stop());
    ASSERT_FALSE(n.sm->Stop());
    EXPECT_TRUE(logs->Contains("Sync manager is already in the process of shutting down"));
    EXPECT_EQ(logs->Count("Block handler shutting down: flushing blockchain caches..."), 1u);

    struct {
        const char* name;
        std::function<void(DoneChan)> op;
    } withReply[] = {
        {"NewPeer", [&](DoneChan d) { n.sm->NewPeer(p, d); }},
        {"DonePeer", [&](DoneChan d) { n.sm->DonePeer(p, d); }},
        {"QueueTx", [&](DoneChan d) { n.sm->QueueTx(distinctTx(1), p, d); }},
        {"QueueBlock", [&](DoneChan d) { n.sm->QueueBlock(n.chain.makeBlock(nullptr), p, d); }},
    };
    for (auto& c : withReply) {
        // Nobody receives from these queues. With capacity 0 a value has nowhere to wait, so the
        // answer has to be a close; with capacity 1 a buffered value counts as well.
        for (size_t cap : {0, 1}) {
            auto d = base::MakeChan<std::monostate>(cap);
            c.op(d);
            EXPECT_TRUE(answered(d)) << c.name << " capacity " << cap;
        }
    }
    // Dropped without blocking.
    n.sm->QueueInv(std::make_shared<wire::MsgInv>(), p);
    n.sm->QueueHeaders(std::make_shared<wire::MsgHeaders>(), p);
    n.sm->QueueBlockError(chainhash::Hash{}, p);

    // Calls that return a value must still come back after Stop, with a neutral answer: no sync
    // peer, a failed ProcessBlock and not current.
    EXPECT_EQ(n.sm->SyncPeerID(), 0);
    EXPECT_FALSE(n.sm->ProcessBlock(n.chain.makeBlock(nullptr), blockchain::BFNone));
    EXPECT_FALSE(n.sm->IsCurrent());
    // Pause still hands out a queue that takes a value at once, so a caller that pauses late can
    // release it in the usual way without blocking.
    auto unpause = n.sm->Pause();
    EXPECT_TRUE(unpause->TrySend({}));
    unpause->Close();
}

TEST_F(SyncTest, PauseHoldsMessagesAndTheyRunInOrder) {
    node n;
    n.open();
    n.sm->Start();
    auto unpause = n.sm->Pause();
    // The callbacks push to ran while this thread may be reading it, hence the lock. The unlocked
    // read at the end relies on sender.join() and on each probe returning only after its callback
    // has run.
    std::mutex mu;
    std::vector<int> ran;
    std::thread sender([&] {
        for (int i = 0; i < 5; i++) {
            managerAccess::probe(*n.sm, [&, i](SyncManager&) {
                std::lock_guard lk(mu);
                ran.push_back(i);
            });
        }
    });
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(ran.empty());
    }
    unpause->Send({});
    sender.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Stop while paused with senders blocked on a full queue: the pause ends on quit, the
// senders are released, and every reply left in the queue is answered.
TEST_F(SyncTest, StopWhilePausedReleasesEverySender) {
    node n;
    n.open({}, [](Config& c) { c.MaxPeers = 1; });  // a queue of 3
    n.sm->Start();
    auto [p, r] = n.connect(0, nullptr, false);
    auto unpause = n.sm->Pause();
    std::vector<DoneChan> dones;
    std::vector<std::thread> senders;
    // Capacity 1 lets a reply be stored although no one receives until the check at the end.
    for (int i = 0; i < 8; i++) dones.push_back(base::MakeChan<std::monostate>(1));
    // With the loop paused, three messages fit in the queue and the other senders wait inside
    // QueueTx, so Stop meets both queued messages and blocked callers.
    for (int i = 0; i < 8; i++) {
        senders.emplace_back([&, i] { n.sm->QueueTx(distinctTx(i), p, dones[i]); });
    }
    std::this_thread::sleep_for(50ms);
    auto stopped = std::async(std::launch::async, [&] { return n.sm->Stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    for (auto& t : senders) t.join();
    for (int i = 0; i < 8; i++) EXPECT_TRUE(answered(dones[i])) << i;
    EXPECT_EQ(logs->Count("Block handler shutting down"), 1u);
}

// Two ways to end up with no next checkpoint and an empty header list: the configuration turns
// checkpoints off, or the chain is already beyond the last one.
TEST_F(SyncTest, CheckpointsDisabledAndPastTheLast) {
    {
        node n;
        n.open({{5, chainhash::Hash{}}}, [](Config& c) { c.DisableCheckpoints = true; });
        EXPECT_TRUE(logs->Contains("Checkpoints are disabled"));
        n.sm->Start();
        managerAccess::probe(*n.sm, [](SyncManager& sm) {
            EXPECT_EQ(managerAccess::nextCheckpoint(sm), nullptr);
            EXPECT_EQ(managerAccess::headerListSize(sm), 0u);
        });
    }
    {
        node n;
        // The chain is first built to height 3 to learn the hash of block 2, then closed and
        // opened again with that block as the checkpoint. As the tip, 3, is past 2, no checkpoint
        // is left to aim for.
        ASSERT_FALSE(n.chain.open());
        n.chain.extend(3);
        auto cp = chaincfg::Checkpoint{2, n.chain.chain->BlockByHeight(2).value()->Hash()};
        n.chain.close();
        n.open({cp});
        n.sm->Start();
        managerAccess::probe(*n.sm, [](SyncManager& sm) {
            EXPECT_EQ(managerAccess::nextCheckpoint(sm), nullptr);
            EXPECT_EQ(managerAccess::headerListSize(sm), 0u);
        });
    }
}

// Only the name differs from the regression test parameters, which is enough to take the manager
// off its regression-test rule for choosing sync peers.
chaincfg::Params otherNet() {
    chaincfg::Params p = chaincfg::RegressionNetParams();
    p.Name = "othertest";
    return p;
}

TEST_F(SyncTest, SyncCandidates) {
    static const chaincfg::Params other = otherNet();
    struct {
        const chaincfg::Params* params;
        std::string addr;
        bool anyHost;
        wire::ServiceFlag services;
        bool candidate;
    } cases[] = {
        {&chaincfg::RegressionNetParams(), "", false, wire::SFNodeNetwork, true},
        {&chaincfg::RegressionNetParams(), "10.1.2.3:18444", false, wire::SFNodeNetwork, false},
        {&chaincfg::RegressionNetParams(), "10.1.2.3:18444", true, wire::SFNodeNetwork, true},
        {&other, "10.1.2.3:18444", false, wire::SFNodeNetwork, true},
        {&other, "", false, wire::SFNodeBloom, false},
    };
    for (const auto& c : cases) {
        node n(*c.params);
        n.open({}, [&](Config& cfg) { cfg.RegTestSyncAnyHost = c.anyHost; });
        n.sm->Start();
        // The peer reports height 10 to a node with a fresh chain, so its height cannot be what
        // rules it out.
        auto [p, r] = n.connect(10, nullptr, true, c.services, c.addr);
        EXPECT_EQ(n.sm->SyncPeerID() == p->ID(), c.candidate)
            << c.params->Name << " " << c.addr << " " << c.anyHost;
    }
}

TEST_F(SyncTest, SyncPeerChoiceAndLoss) {
    node n;
    ASSERT_FALSE(n.chain.open());
    // The node starts at height 5, so the peers at 3, 5 and 9 are below, level with and above it.
    // The level one is chosen while nothing higher is connected.
    n.chain.extend(5);
    n.chain.close();
    n.open();
    n.sm->Start();

    auto [lower, r1] = n.connect(3, nullptr);
    EXPECT_EQ(n.sm->SyncPeerID(), 0);
    EXPECT_TRUE(logs->Contains("No sync peer candidates available"));

    auto [equal, r2] = n.connect(5, nullptr);
    EXPECT_EQ(n.sm->SyncPeerID(), equal->ID());
    // A further candidate changes nothing while the sync peer is connected.
    auto [higher, r3] = n.connect(9, nullptr);
    EXPECT_EQ(n.sm->SyncPeerID(), equal->ID());

    // Losing the sync peer chooses among the higher peers at once.
    n.sm->DonePeer(equal);
    EXPECT_EQ(n.sm->SyncPeerID(), higher->ID());
    EXPECT_TRUE(logs->Contains("Lost peer"));

    // Unknown and departed peers.
    n.sm->DonePeer(equal);
    EXPECT_EQ(n.sm->SyncPeerID(), higher->ID());
    EXPECT_TRUE(logs->Contains("Received done peer message for unknown peer"));

    // A peer no longer connected gets no state.
    auto [gone, r4] = n.connect(20, nullptr, false);
    // The peer is disconnected before NewPeer sees it, so the count stays at 2: the peers at
    // heights 3 and 9, the one at 5 having left.
    gone->Disconnect();
    n.sm->NewPeer(gone);
    managerAccess::probe(*n.sm,
                         [](SyncManager& sm) { EXPECT_EQ(managerAccess::peerCount(sm), 2u); });
}

// Peers join and leave while blocks and transactions flow and a foreign task
// invalidates and reconsiders the tip; then Stop under load returns and releases
// every sender.
TEST_F(SyncTest, StressJoinLeaveFlowAndStop) {
    auto src = sourceChain(40);
    node n;
    n.open();
    n.sm->Start();
    std::vector<peer::PeerPtr> ps;
    for (int i = 0; i < 4; i++) ps.push_back(n.connect(0, nullptr, false).first);

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
        workers.emplace_back([&, w] {
            for (uint32_t i = 0; !stop && i < 400; i++) {
                const auto& p = ps[w];
                n.sm->NewPeer(p);
                auto done = base::MakeChan<std::monostate>(1);
                // i stays below 400, so the four workers use 0 to 399, 1000 to 1399, 2000 to 2399
                // and 3000 to 3399, and no two transactions are the same.
                n.sm->QueueTx(distinctTx(w * 1000 + i), p, done);
                // Each worker waits for its reply, so a reply lost during shutdown would leave it
                // stuck here and show up in the timed join below.
                done->Recv();
                n.sm->QueueInv(std::make_shared<wire::MsgInv>(), p);
                n.sm->DonePeer(p);
            }
        });
    }
    workers.emplace_back([&] {
        for (int h = 1; !stop && h <= 40; h++) {
            // Blocks go in by rising height, each in a new vornutil::Block around the source's
            // message. Results are ignored, since the manager may stop or the tip be invalidated
            // at any point.
            auto b = src->chain->BlockByHeight(h).value();
            (void)n.sm->ProcessBlock(vornutil::NewBlock(b->MsgBlock()), blockchain::BFNone);
            (void)n.sm->IsCurrent();
            (void)n.sm->SyncPeerID();
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; !stop && i < 10; i++) {
            std::this_thread::sleep_for(5ms);
            auto tip = n.chain.chain->BestSnapshot();
            // Below height 2 the round is skipped, so the genesis block is never the one
            // invalidated.
            if (tip->Height < 2) continue;
            (void)n.chain.chain->InvalidateBlock(tip->Hash);
            (void)n.chain.chain->ReconsiderBlock(tip->Hash);
        }
    });
    std::this_thread::sleep_for(300ms);
    auto stopped = std::async(std::launch::async, [&] { return n.sm->Stop(); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    // The flag is set only after Stop has returned, so workers with rounds left go on calling a
    // manager that has already stopped.
    stop = true;
    auto joined = std::async(std::launch::async, [&] {
        for (auto& t : workers) t.join();
    });
    ASSERT_EQ(joined.wait_for(30s), std::future_status::ready) << "a sender stayed blocked";
}

}  // namespace
}  // namespace netsync::testing
