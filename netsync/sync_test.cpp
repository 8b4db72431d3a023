#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "netsync/manager.h"
#include "netsync/testutil_test.h"
#include "wire/msgnotfound.h"

namespace netsync::testing {
namespace {

// Regression-test rules under another name: headers-first and checkpoints run, as
// on every network but the regression test network.
const chaincfg::Params& checkpointNet() {
    static const chaincfg::Params p = [] {
        chaincfg::Params q = chaincfg::RegressionNetParams();
        q.Name = "checkpointtest";
        return q;
    }();
    return p;
}

chaincfg::Checkpoint checkpointAt(testChain& src, int32_t h) {
    return {h, src.chain->BlockByHeight(h).value()->Hash()};
}

TEST_F(SyncTest, FreshNodeSyncsByGetBlocks) {
    auto src = sourceChain(30);
    node n;
    n.open();
    n.sm->Start();
    auto [p, r] = n.connect(30, src->chain.get());
    ASSERT_TRUE(eventually([&] { return n.height() == 30; })) << n.height();
    EXPECT_EQ(n.chain.chain->BestSnapshot()->Hash, src->chain->BestSnapshot()->Hash);
    EXPECT_TRUE(logs->Contains("Syncing to block height 30 from peer 127.0.0.1:"));
    EXPECT_EQ(n.sm->SyncPeerID(), p->ID());
    EXPECT_EQ(r->count("getheaders"), 0);
    EXPECT_EQ(p->LastBlock(), 30);
}

TEST_F(SyncTest, HeadersFirstUpToTheCheckpoint) {
    auto src = sourceChain(30, checkpointNet());
    node n(checkpointNet());
    n.open({checkpointAt(*src, 12), checkpointAt(*src, 20)});
    n.sm->Start();
    auto [p, r] = n.connect(30, src->chain.get());
    ASSERT_TRUE(eventually([&] { return n.height() == 30; })) << n.height();
    EXPECT_TRUE(logs->Contains("Downloading headers for blocks 1 to 12 from peer 127.0.0.1:"));
    EXPECT_TRUE(logs->Contains("Verified downloaded block header against checkpoint at height 12"));
    EXPECT_TRUE(logs->Contains("Received 12 block headers: Fetching blocks"));
    EXPECT_TRUE(logs->Contains("Downloading headers for blocks 13 to 20 from peer 127.0.0.1:"));
    EXPECT_TRUE(logs->Contains("Received 8 block headers: Fetching blocks"));
    EXPECT_TRUE(logs->Contains("Reached the final checkpoint -- switching to normal mode"));
    managerAccess::probe(*n.sm, [](SyncManager& sm) {
        EXPECT_FALSE(managerAccess::headersFirst(sm));
        EXPECT_EQ(managerAccess::headerListSize(sm), 0u);
    });
}

TEST_F(SyncTest, FastSyncDownloadsHeadersOnlyThenHandsBack) {
    auto src = sourceChain(25, checkpointNet());
    node n(checkpointNet());
    n.open({checkpointAt(*src, 10), checkpointAt(*src, 20)},
           [](Config& c) { c.FastSyncMode = true; });
    n.sm->Start();
    auto [p, r] = n.connect(25, src->chain.get());
    ASSERT_TRUE(
        logs->WaitFor("Header download complete waiting for UTXO verification to finish..."));
    EXPECT_EQ(n.height(), 20);
    EXPECT_EQ(n.chain.chain->BestSnapshot()->Hash, checkpointAt(*src, 20).Hash);
    EXPECT_EQ(r->count("getdata"), 0);
    managerAccess::probe(*n.sm, [](SyncManager& sm) { EXPECT_TRUE(managerAccess::fastSync(sm)); });

    n.chain.chain->fastSyncDone->Close();
    EXPECT_TRUE(eventually([&] {
        bool fast = true;
        managerAccess::probe(*n.sm, [&](SyncManager& sm) { fast = managerAccess::fastSync(sm); });
        return !fast;
    }));
}

wire::BlockHeader headerOf(testChain& c, int32_t h) {
    return c.chain->BlockByHeight(h).value()->MsgBlock()->Header;
}

// Each case ends with the peer disconnected.
TEST_F(SyncTest, MisbehaviourDisconnects) {
    auto src = sourceChain(25, checkpointNet());
    struct {
        const char* name;
        bool checkpoint;
        bool wrongCheckpoint;
        std::function<void(scriptedRemote&)> misbehave;
        const char* log;
    } cases[] = {
        {"unrequested block", false, false,
         [&](scriptedRemote& r) { r.send(*src->chain->BlockByHeight(1).value()->MsgBlock()); },
         "Got unrequested block"},
        {"headers outside headers-first", false, false,
         [&](scriptedRemote& r) {
             wire::MsgHeaders m;
             m.Headers.push_back(headerOf(*src, 1));
             r.send(m);
         },
         "Got 1 unrequested headers from"},
        {"headers that do not connect", true, false,
         [&](scriptedRemote& r) {
             wire::MsgHeaders m;
             m.Headers.push_back(headerOf(*src, 2));
             r.send(m);
         },
         "Received block header that does not properly connect to the chain"},
        {"checkpoint mismatch", true, true,
         [&](scriptedRemote& r) {
             wire::MsgHeaders m;
             for (int h = 1; h <= 20; h++) m.Headers.push_back(headerOf(*src, h));
             r.send(m);
         },
         "does NOT match expected checkpoint hash"},
        {"empty headers from the sync peer", true, false,
         [&](scriptedRemote& r) { r.send(wire::MsgHeaders{}); }, "Updating sync peer, last block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node n(checkpointNet());
        std::vector<chaincfg::Checkpoint> cps;
        if (c.checkpoint) {
            cps.push_back(checkpointAt(*src, 20));
            if (c.wrongCheckpoint) cps[0].Hash = checkpointAt(*src, 19).Hash;
        }
        n.open(cps);
        n.sm->Start();
        auto [p, r] = n.connect(25, nullptr);
        ASSERT_EQ(n.sm->SyncPeerID(), p->ID());
        c.misbehave(*r);
        EXPECT_TRUE(eventually([&] { return !p->Connected(); }));
        EXPECT_TRUE(logs->Contains(c.log));
        EXPECT_EQ(n.height(), 0);
    }
}

TEST_F(SyncTest, UnrequestedBlockIsProcessedOnRegtest) {
    auto src = sourceChain(1);
    node n;
    n.open();
    n.sm->Start();
    auto [p, r] = n.connect(0, nullptr);
    r->send(*src->chain->BlockByHeight(1).value()->MsgBlock());
    EXPECT_TRUE(eventually([&] { return n.height() == 1; }));
    // The same block again is a duplicate: a "block" reject, no disconnection.
    r->send(*src->chain->BlockByHeight(1).value()->MsgBlock());
    ASSERT_TRUE(eventually([&] { return !r->rejects().empty(); }));
    auto rej = r->rejects()[0];
    EXPECT_EQ(rej.Cmd, "block");
    EXPECT_EQ(rej.Code, wire::RejectDuplicate);
    EXPECT_TRUE(p->Connected());
}

// A compact block given up (its missing transactions never came, say) is asked for
// again from the same peer, as a whole block.
TEST_F(SyncTest, GivenUpCompactBlockIsAskedForAgain) {
    auto src = sourceChain(1);
    const auto hash = src->chain->BlockByHeight(1).value()->Hash();
    node n;
    n.open();
    n.sm->Start();
    // No sync candidate, so nothing else asks it for blocks.
    auto [p, r] = n.connect(0, src->chain.get(), true, wire::SFNodeNetwork, "10.1.1.1:18444");
    managerAccess::probe(*n.sm, [](SyncManager&) {});
    n.sm->QueueBlockError(hash, p);
    ASSERT_TRUE(eventually([&] { return n.height() == 1; })) << n.height();
    auto gd = r->lastGetData();
    ASSERT_EQ(gd.size(), 1u);
    EXPECT_EQ(gd[0].Type, wire::InvTypeBlock);
    EXPECT_EQ(gd[0].Hash, hash);
    // A block the node has is not asked for again.
    int asked = r->count("getdata");
    n.sm->QueueBlockError(hash, p);
    managerAccess::probe(*n.sm, [](SyncManager&) {});
    EXPECT_EQ(r->count("getdata"), asked);
    managerAccess::probe(
        *n.sm, [](SyncManager& sm) { EXPECT_EQ(managerAccess::requestedBlocks(sm), 0u); });
}

// A peer that was below the node when it connected, and so was no sync candidate,
// mines past it on a chain of its own: the node follows from the first block it
// hears of, parents included, without waiting for a health check.
TEST_F(SyncTest, PeerThatOvertakesAfterConnectingIsFollowed) {
    auto src = sourceChain(8);
    node n;
    n.open();
    for (int i = 0; i < 5; i++) n.chain.connect({}, {.tag = 77});
    n.sm->Start();
    auto [p, r] = n.connect(0, src->chain.get());
    EXPECT_TRUE(logs->WaitFor("No sync peer candidates available"));
    r->send(*src->chain->BlockByHeight(8).value()->MsgBlock());
    ASSERT_TRUE(eventually([&] { return n.height() == 8; })) << n.height();
    EXPECT_EQ(n.chain.chain->BestSnapshot()->Hash, src->chain->BestSnapshot()->Hash);
    EXPECT_EQ(p->LastBlock(), 8);
}

// A reorganisation that must read a corrupt stored block stops the node, with no
// reject sent.
TEST_F(SyncTest, DatabaseCorruptionStopsTheNode) {
    node n;
    n.open();
    n.sm->Start();
    n.chain.extend(2);
    auto [p, r] = n.connect(2, nullptr);
    ASSERT_EQ(n.sm->SyncPeerID(), p->ID());

    // The last bytes of the block file are the tip's checksum.
    std::filesystem::path file;
    for (const auto& e : std::filesystem::recursive_directory_iterator(n.chain.dbDir)) {
        if (e.path().extension() == ".fdb") file = e.path();
    }
    ASSERT_FALSE(file.empty());
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-1, std::ios::end);
        char c = 0;
        f.get(c);
        f.seekp(-1, std::ios::end);
        f.put(char(c ^ 0x5a));
    }

    // A longer side chain from genesis makes the chain disconnect the tip.
    const blockchain::blockNode* parent = n.chain.node(n.chain.params.GenesisHash);
    for (int i = 0; i < 3; i++) {
        auto b = n.chain.makeBlock(parent, {}, {.tag = 9});
        auto done = base::MakeChan<std::monostate>(1);
        n.sm->QueueBlock(b, p, done);
        done->Recv();
        parent = n.chain.node(b->Hash());
        ASSERT_NE(parent, nullptr);
    }
    std::lock_guard lk(fatalMu);
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_TRUE(logs->Contains("Failed to process block"));
    EXPECT_TRUE(r->rejects().empty());
}

// Floods of 50,000 vectors per message from a peer that never delivers: every set
// stays bounded.
TEST_F(SyncTest, InvFloodsStayBounded) {
    node n;
    n.open();
    n.sm->Start();
    auto [p, r] = n.connect(5, nullptr);
    uint32_t next = 0;
    auto flood = [&](wire::InvType type) {
        wire::MsgInv inv;
        for (size_t i = 0; i < wire::MaxInvPerMsg; i++, next++) {
            chainhash::Hash h{};
            std::memcpy(h.data(), &next, sizeof next);
            h[31] = 0x77;
            inv.InvList.push_back({type, h});
        }
        r->send(inv);
    };
    for (auto type : {wire::InvTypeTx, wire::InvTypeTx, wire::InvTypeBlock}) {
        int before = r->count("getdata");
        flood(type);
        ASSERT_TRUE(eventually([&] { return r->count("getdata") == before + 1; }, 30s))
            << logs->Text().substr(logs->Text().size() > 3000 ? logs->Text().size() - 3000 : 0)
            << " connected " << p->Connected() << " recv " << p->BytesReceived();
        managerAccess::probe(*n.sm, [](SyncManager& sm) {
            EXPECT_LT(managerAccess::requestedTxns(sm), maxRequestedTxns);
            EXPECT_LT(managerAccess::requestedBlocks(sm), maxRequestedBlocks);
            auto sizes = managerAccess::peerSizes(sm);
            EXPECT_LT(sizes[0], maxRequestedTxns);
            EXPECT_LT(sizes[1], maxRequestedBlocks);
            EXPECT_LE(sizes[2], maxRequestQueue);
        });
    }
    EXPECT_EQ(r->lastGetData().size(), wire::MaxInvPerMsg);
    EXPECT_TRUE(p->Connected());
}

// ---- Health check, with manual ticks and clock.

// 40 kB per interval against 51,200 B/s is a violation; a fast interval resets the
// count; the first tick measures nothing; the third consecutive violation replaces
// the peer.
TEST_F(SyncTest, SlowSyncPeerIsReplacedAfterThreeViolations) {
    node n;
    n.open({}, [](Config& c) { c.MinSyncPeerNetworkSpeed = 51200; });
    n.sm->Start();
    auto [p, r] = n.connect(100, nullptr);
    ASSERT_EQ(n.sm->SyncPeerID(), p->ID());
    auto pad = [&](size_t entries) {
        wire::MsgNotFound m;
        for (size_t i = 0; i < entries; i++) m.InvList.push_back({wire::InvTypeTx, {}});
        uint64_t before = p->BytesReceived();
        r->send(m);
        ASSERT_TRUE(eventually([&] { return p->BytesReceived() >= before + entries * 36; }));
    };
    // Bytes sent before tick k are measured at tick k + 1.
    const size_t slow = 1111;   // 40 kB
    const size_t fast = 45000;  // 1.6 MB, 54,000 B/s over 30 s
    for (size_t sent : {slow, slow, fast, slow, slow, slow}) {
        pad(sent);
        tick(*n.sm);
        EXPECT_TRUE(p->Connected());
    }
    tick(*n.sm);
    EXPECT_FALSE(p->Connected());
    EXPECT_TRUE(logs->Contains("violations: 3"));
}

TEST_F(SyncTest, StalledSyncPeer) {
    struct {
        int32_t peerHeight;
        base::Duration idle;
        bool replaced;
    } cases[] = {
        {100, 179s, false},
        {100, 181s, true},
        {0, 181s, false},  // the node has everything the peer has
    };
    for (const auto& c : cases) {
        node n;
        n.open();
        n.sm->Start();
        auto [p, r] = n.connect(c.peerHeight, nullptr);
        ASSERT_EQ(n.sm->SyncPeerID(), p->ID());
        tick(*n.sm);
        advance(c.idle);
        tick(*n.sm);
        EXPECT_EQ(!p->Connected(), c.replaced) << c.peerHeight << " " << c.idle.count();
    }
}

TEST_F(SyncTest, MedianOfCandidateHeights) {
    struct {
        std::vector<int32_t> others;
        bool replaced;
    } cases[] = {
        {{100, 101, 103, 110}, true},  // heights 100 100 101 103 110: median 101
        {{100, 101, 103}, false},      // four heights only
        {{100, 100, 100, 90, 101}, false},
        {{100, 100, 101, 101, 110}, false},  // six heights: (100 + 101) / 2
        {{101, 101, 102, 103, 110}, true},   // (101 + 102) / 2
    };
    for (const auto& c : cases) {
        node n;
        n.open();
        n.sm->Start();
        auto [sp, r] = n.connect(100, nullptr);
        ASSERT_EQ(n.sm->SyncPeerID(), sp->ID());
        for (int32_t h : c.others) n.connect(h, nullptr);
        managerAccess::probe(*n.sm, [](SyncManager&) {});  // the new peers first
        tick(*n.sm);
        bool replaced = !sp->Connected();
        EXPECT_EQ(replaced, c.replaced) << ::testing::PrintToString(c.others);
        if (replaced) {
            EXPECT_NE(n.sm->SyncPeerID(), 0);
        }
    }
}

}  // namespace
}  // namespace netsync::testing
