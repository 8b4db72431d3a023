// A server record over a real regression-test chain (with its compact-filter
// index), a real pool and a running sync manager, and loopback peers whose
// compact-block and compact-filter callbacks are bound to their server peers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "blockchain/indexers/cfindex.h"
#include "blockchain/indexers/manager.h"
#include "mempool/pooltest_test.h"
#include "netsync/manager.h"
#include "netsync/pooladapter.h"
#include "peer/testutil_test.h"
#include "vornd/server/server.h"
#include "vornd/testing/testutil_test.h"
#include "wire/msgping.h"
#include "wire/msgpong.h"

namespace vornd::server::nodetest {

using vornd::config::config;
using vornd::config::defaultHome;
using vornd::config::newConfig;

using namespace std::chrono_literals;
using blockchain::enginetest::testChain;
using peer::testing::logCapture;

using MsgList = std::vector<std::unique_ptr<wire::Message>>;

// What the peer wrote until it answered a ping sent now, so everything the remote
// sent before has been handled.
inline MsgList untilPong(peer::testing::remote& r) {
    static std::atomic<uint64_t> nonce{0x7000};
    const uint64_t n = ++nonce;
    r.Send(*wire::NewMsgPing(n));
    MsgList out;
    while (auto m = r.Read(30s)) {
        if (auto* p = dynamic_cast<wire::MsgPong*>(m.get()); p && p->Nonce == n) return out;
        out.push_back(std::move(m));
    }
    ADD_FAILURE() << "no pong: " << r.err.Message();
    return out;
}

// The messages of one type, taken out of the list.
template <class M>
std::vector<std::unique_ptr<M>> ofType(MsgList&& msgs) {
    std::vector<std::unique_ptr<M>> out;
    for (auto& m : msgs)
        if (dynamic_cast<M*>(m.get())) out.emplace_back(static_cast<M*>(m.release()));
    return out;
}

struct silentNotifier final : netsync::PeerNotifier {
    void AnnounceNewTransactions(const netsync::TxDescList&) override {}
    void RelayInventory(const wire::InvVect&, std::shared_ptr<const void>) override {}
    void TransactionConfirmed(const vornutil::Tx&) override {}
    void UpdatePeerHeights(const chainhash::Hash&, int32_t, const peer::PeerPtr&) override {}
};

// A server peer over a loopback peer after its handshake, and the remote end.
struct boundPeer {
    serverPeerPtr sp;
    peer::testing::rig rig;
    peer::testing::remote& r() { return *rig.r; }
};

class NodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logs = std::make_shared<logCapture>();
        auto backend = vornlog::NewBackend(logs);
        saved = serverLogs();
        serverLogs() = serverLoggers{backend->Logger("SRVR"), backend->Logger("PEER"),
                                     backend->Logger("INDX"), backend->Logger("TXMP")};
        for (auto* l : {serverLogs().srvr.get(), serverLogs().peer.get(), serverLogs().indx.get(),
                        serverLogs().txmp.get()})
            l->SetLevel(vornlog::LevelTrace);
        opts = newConfig(defaultHome());
        opts.datadir = dir.path();
        opts.nodnsseed = true;
        opts.norpc = true;
        auto err = c.open([this](blockchain::Config& cfg) {
            cf = indexers::NewCfIndex(cfg.DB, c.params);
            cfg.IndexManager = indexers::NewManager(cfg.DB, {cf});
        });
        ASSERT_FALSE(err) << err.Message();
    }

    void TearDown() override {
        if (s && !s->quit->Closed()) s->quit->Close();
        for (auto& bp : peers) peer::testing::shutDown(bp.rig.p);
        if (relayReader.joinable()) relayReader.join();
        if (sm) (void)sm->Stop();
        peers.clear();
        s.reset();
        c.close();
        serverLogs() = saved;
    }

    // The server record over the chain, its pool and a started sync manager; a task
    // stands in for the peer handler and records the compact blocks relayed.
    void start() {
        pool = std::make_shared<mempool::TxPool>(
            mempool::pooltest::configFor(*c.chain, c.params, mempool::pooltest::testPolicy()));
        s = std::make_unique<server>(std::make_shared<const config>(opts), c.params,
                                     std::vector<std::string>{}, std::vector<std::string>{});
        s->chain = c.chain;
        s->db = c.db.get();
        s->txMemPool = pool;
        s->cfIndex = cf;
        netsync::Config sc;
        sc.PeerNotifier = std::make_shared<silentNotifier>();
        sc.Chain = c.chain;
        sc.TxMemPool = netsync::NewPoolAdapter(pool);
        sc.ChainParams = &c.params;
        sc.MaxPeers = 8;
        auto made = netsync::SyncManager::New(sc);
        ASSERT_TRUE(made);
        s->syncManager = std::move(*made);
        sm = s->syncManager.get();
        sm->Start();
        relayReader = std::thread([this] {
            for (bool more = true; more;) {
                base::Select()
                    .Recv(s->relayCmpctBlock,
                          [&](std::optional<std::shared_ptr<wire::MsgCmpctBlock>> m) {
                              std::lock_guard lk(relayMu);
                              if (m) relayed.push_back((*m)->BlockHash());
                          })
                    .Recv(s->quit, [&] { more = false; })
                    .Wait();
            }
        });
    }

    // A peer with its callbacks bound, known to the sync manager and allowed to
    // push blocks.
    boundPeer& connect() {
        auto holder = std::make_shared<std::weak_ptr<serverPeer>>();
        auto cfg = peer::testing::testConfig(c.params);
        auto& l = cfg.Listeners;
        auto with = [holder](auto f) {
            if (auto sp = holder->lock()) f(*sp);
        };
        l.OnRead = [with](peer::Peer& p, size_t n, const wire::Message* m, const base::Error& e) {
            with([&](serverPeer& sp) { sp.OnRead(p, n, m, e); });
        };
        l.OnCmpctBlock = [with](peer::Peer& p, auto m) {
            with([&](serverPeer& sp) { sp.OnCmpctBlock(p, m); });
        };
        l.OnGetBlockTxns = [with](peer::Peer& p, auto m) {
            with([&](serverPeer& sp) { sp.OnGetBlockTxns(p, m); });
        };
        l.OnGetCFilters = [with](peer::Peer& p, auto m) {
            with([&](serverPeer& sp) { sp.OnGetCFilters(p, m); });
        };
        l.OnGetCFHeaders = [with](peer::Peer& p, auto m) {
            with([&](serverPeer& sp) { sp.OnGetCFHeaders(p, m); });
        };
        l.OnGetCFCheckpt = [with](peer::Peer& p, auto m) {
            with([&](serverPeer& sp) { sp.OnGetCFCheckpt(p, m); });
        };
        l.OnGetCFMempool = [with](peer::Peer& p, auto m) {
            with([&](serverPeer& sp) { sp.OnGetCFMemPool(p, m); });
        };
        auto sp = std::make_shared<serverPeer>(s.get(), false);
        *holder = sp;
        auto g = peer::testing::connectedRig(cfg);
        sp->Peer = g.p;
        g.p->SetAllowDirectBlockRelay(true);
        auto done = base::MakeChan<std::monostate>(1);
        sm->NewPeer(g.p, done);
        (void)done->Recv();
        peers.push_back({sp, std::move(g)});
        return peers.back();
    }

    size_t relayedCount() {
        std::lock_guard lk(relayMu);
        return relayed.size();
    }

    // The relay reader records a block a moment after handing it on, so the chain can
    // take the block first: waits up to d for n records, and says whether exactly n.
    bool waitRelayed(size_t n, base::Duration d = 10s) {
        auto until = base::Clock::now() + d;
        while (relayedCount() < n && base::Clock::now() < until)
            std::this_thread::sleep_for(2ms);
        return relayedCount() == n;
    }

    // Waits up to d for the chain's tip to become hash.
    bool waitTip(const chainhash::Hash& hash, base::Duration d = 10s) {
        auto until = base::Clock::now() + d;
        while (base::Clock::now() < until) {
            if (c.chain->BestSnapshot()->Hash == hash) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    vornd::testing::TempDir dir;
    config opts;
    std::shared_ptr<logCapture> logs;
    serverLoggers saved;
    testChain c;
    std::shared_ptr<indexers::CfIndex> cf;
    std::shared_ptr<mempool::TxPool> pool;
    netsync::SyncManager* sm = nullptr;  // the record's
    std::unique_ptr<server> s;
    std::vector<boundPeer> peers;
    std::thread relayReader;
    std::mutex relayMu;
    std::vector<chainhash::Hash> relayed;
};

}  // namespace vornd::server::nodetest
