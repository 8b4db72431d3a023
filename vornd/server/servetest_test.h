// Helpers of the serving and relay tests: the server record over a real chain on a
// temporary database, the real pool and a sync manager, and server peers on
// loopback whose remote end the test drives by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "mempool/pooltest_test.h"
#include "netsync/manager.h"
#include "peer/testutil_test.h"
#include "vornd/server/server.h"

namespace vornd::server::servetest {

using vornd::config::config;

using namespace std::chrono_literals;
using peer::testing::logCapture;

// Waits up to d for the condition.
inline bool eventually(const std::function<bool()>& cond, base::Duration d = 10s) {
    auto until = base::Clock::now() + d;
    while (!cond()) {
        if (base::Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One server peer: the record, its inbound peer and the remote end of its
// connection. The peer's listeners are the server peer's serving handlers only.
struct conn {
    serverPeerPtr sp;
    std::unique_ptr<peer::testing::remote> r;
    // Set while OnGetData runs; read by the write hook.
    std::shared_ptr<std::atomic<bool>> inGetData = std::make_shared<std::atomic<bool>>(false);
    // The commands written while OnGetData still ran.
    std::shared_ptr<std::vector<std::string>> writtenInGetData =
        std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

    peer::Peer& p() { return *sp->Peer; }
    // Every message up to the pong of a ping sent now; the peer has handled what
    // the remote sent before.
    std::vector<std::unique_ptr<wire::Message>> drain(uint64_t nonce = 0x5eed) {
        std::vector<std::unique_ptr<wire::Message>> out;
        r->Send(*wire::NewMsgPing(nonce));
        for (;;) {
            auto m = r->Read();
            if (!m) {
                ADD_FAILURE() << "no pong: " << r->err.Message();
                return out;
            }
            if (auto* pong = dynamic_cast<wire::MsgPong*>(m.get()); pong && pong->Nonce == nonce) {
                return out;
            }
            out.push_back(std::move(m));
        }
    }
    std::vector<std::string> written() {
        std::lock_guard lk(*mu);
        return *writtenInGetData;
    }
};

inline std::vector<std::string> commands(const std::vector<std::unique_ptr<wire::Message>>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.emplace_back(m->Command());
    return out;
}

// A pool entry for relay: the transaction with the lock time given and a fee rate.
inline std::shared_ptr<const mempool::TxDesc> txDesc(uint32_t lockTime, int64_t feePerKB = 0) {
    auto tx = std::make_shared<wire::MsgTx>(1);
    tx->AddTxIn(wire::NewTxIn(wire::OutPoint{{}, lockTime}, {0x51}));
    tx->AddTxOut(wire::NewTxOut(1000, {0x51}));
    tx->LockTime = lockTime;
    auto d = std::make_shared<mempool::TxDesc>();
    d->Tx = vornutil::NewTx(tx);
    d->FeePerKB = feePerKB;
    return d;
}

// A loaded bloom filter matching the transaction ids given.
inline std::shared_ptr<wire::MsgFilterLoad> filterFor(const std::vector<chainhash::Hash>& ids) {
    auto msg = std::make_shared<wire::MsgFilterLoad>();
    msg->Filter.assign(512, 0);
    msg->HashFuncs = 10;
    msg->Tweak = 7;
    bloom::Filter f(msg);
    for (const auto& h : ids) f.AddHash(h);
    return msg;
}

// The pool as the sync manager calls it.
class poolAdapter final : public netsync::TxMemPool {
  public:
    explicit poolAdapter(std::shared_ptr<mempool::TxPool> p) : pool_(std::move(p)) {}
    base::Result<netsync::TxDescList> ProcessTransaction(std::shared_ptr<vornutil::Tx> tx,
                                                         bool allowOrphan, bool rateLimit,
                                                         mempool::Tag tag) override {
        auto r = pool_->ProcessTransaction(tx, allowOrphan, rateLimit, tag);
        if (!r) return std::unexpected(r.error());
        return convert(*r);
    }
    bool HaveTransaction(const chainhash::Hash& h) override { return pool_->HaveTransaction(h); }
    void RemoveTransaction(const vornutil::Tx& tx, bool redeemers) override {
        pool_->RemoveTransaction(tx, redeemers);
    }
    void RemoveDoubleSpends(const vornutil::Tx& tx) override { pool_->RemoveDoubleSpends(tx); }
    void RemoveOrphan(const vornutil::Tx& tx) override { pool_->RemoveOrphan(tx); }
    netsync::TxDescList ProcessOrphans(const vornutil::Tx& tx) override {
        return convert(pool_->ProcessOrphans(tx));
    }
    base::Error MaybeAcceptTransaction(std::shared_ptr<vornutil::Tx> tx, bool isNew,
                                       bool rateLimit) override {
        auto r = pool_->MaybeAcceptTransaction(tx, isNew, rateLimit);
        return r ? base::Error{} : r.error();
    }

  private:
    static netsync::TxDescList convert(const mempool::TxDescList& in) {
        using entry = netsync::TxDescList::value_type::element_type;
        netsync::TxDescList out;
        for (const auto& d : in) out.push_back(std::const_pointer_cast<entry>(d));
        return out;
    }
    std::shared_ptr<mempool::TxPool> pool_;
};

// The node under test. The sync manager is made but not started unless asked.
class node {
  public:
    explicit node(int blocks = 35, const std::function<void(config&)>& tweak = nullptr)
        : h(blocks) {
        auto c = std::make_shared<config>();
        c->maxpeers = 8;
        c->maxpeersperip = 5;
        c->banthreshold = 100;
        c->banduration = 24h;
        if (tweak) tweak(*c);
        cfg = c;
        srv = std::make_unique<server>(cfg, h.c.params, std::vector<std::string>{},
                                       std::vector<std::string>{});
        srv->chainParams = &h.c.params;
        srv->chain = h.c.chain;
        srv->txMemPool = h.pool;
        srv->db = h.c.db.get();
        srv->services = defaultServices;
        srv->sigCache = h.c.chain->sigCache;
        srv->hashCache = h.c.chain->hashCache;

        netsync::Config sc;
        sc.PeerNotifier = std::shared_ptr<netsync::PeerNotifier>(srv.get(), [](auto*) {});
        sc.Chain = h.c.chain;
        sc.TxMemPool = std::make_shared<poolAdapter>(h.pool);
        sc.ChainParams = &h.c.params;
        sc.MaxPeers = 8;
        srv->syncManager = *netsync::SyncManager::New(sc);
    }
    ~node() { close(); }

    void startSync() { srv->syncManager->Start(); }

    void close() {
        if (!srv) return;
        for (auto& c : conns) {
            peer::testing::shutDown(c.sp->Peer);
            if (!c.sp->quit->Closed()) c.sp->quit->Close();
        }
        if (!srv->quit->Closed()) srv->quit->Close();
        // Also ends questions still waiting on a loop that never ran.
        (void)srv->syncManager->Stop();
        conns.clear();
        srv.reset();
    }

    // A connected inbound server peer whose remote speaks pver.
    conn& connect(uint32_t pver = wire::ProtocolVersion,
                  const std::function<void(wire::MsgVersion&)>& version = nullptr) {
        conn c;
        c.sp = std::make_shared<serverPeer>(srv.get(), false);
        serverPeer* sp = c.sp.get();
        peer::Config pc = peer::testing::testConfig(h.c.params);
        pc.Services = srv->services;
        pc.ProtocolVersion = maxProtocolVersion;
        auto& l = pc.Listeners;
        l.OnMemPool = [sp](peer::Peer& p, auto m) { sp->OnMemPool(p, std::move(m)); };
        l.OnTx = [sp](peer::Peer& p, auto m) { sp->OnTx(p, std::move(m)); };
        l.OnBlock = [sp](peer::Peer& p, auto m, base::Bytes b) {
            sp->OnBlock(p, std::move(m), std::move(b));
        };
        l.BeforeMessage = [sp](peer::Peer& p, const wire::Message& m) { sp->BeforeMessage(p, m); };
        l.OnInv = [sp](peer::Peer& p, auto m) { sp->OnInv(p, std::move(m)); };
        l.OnHeaders = [sp](peer::Peer& p, auto m) { sp->OnHeaders(p, std::move(m)); };
        auto in = c.inGetData;
        l.OnGetData = [sp, in](peer::Peer& p, auto m) {
            *in = true;
            sp->OnGetData(p, std::move(m));
            *in = false;
        };
        l.OnGetBlocks = [sp](peer::Peer& p, auto m) { sp->OnGetBlocks(p, std::move(m)); };
        l.OnGetHeaders = [sp](peer::Peer& p, auto m) { sp->OnGetHeaders(p, std::move(m)); };
        auto written = c.writtenInGetData;
        auto mu = c.mu;
        l.OnWrite = [in, written, mu](peer::Peer&, size_t, const wire::Message& m,
                                      const base::Error&) {
            // A pong of the last drain may report its write after the next getdata began.
            if (!*in || m.Command() == std::string_view("pong")) return;
            std::lock_guard lk(*mu);
            written->emplace_back(m.Command());
        };

        auto [d, a] = peer::testing::connPair();
        c.sp->Peer = peer::NewInboundPeer(pc);
        c.r = std::make_unique<peer::testing::remote>(d, h.c.params.Net, pver);
        c.sp->Peer->AssociateConnection(a);
        auto v = c.r->Version(int32_t(pver));
        if (version) version(*v);
        c.r->Send(*v);
        EXPECT_TRUE(c.r->Expect<wire::MsgVersion>()) << c.r->err.Message();
        EXPECT_TRUE(c.r->Expect<wire::MsgVerAck>()) << c.r->err.Message();
        c.r->Send(wire::MsgVerAck());
        EXPECT_TRUE(eventually([&] { return c.sp->Peer->VerAckReceived(); }));
        conns.push_back(std::move(c));
        return conns.back();
    }

    // A peer state holding the connections as inbound peers.
    peerState state() {
        peerState st;
        for (auto& c : conns) st.inboundPeers[c.sp->Peer->ID()] = c.sp;
        return st;
    }

    mempool::pooltest::harness h;
    std::shared_ptr<const config> cfg;
    std::unique_ptr<server> srv;
    std::deque<conn> conns;
};

// Installs capturing PEER and SRVR loggers; restores the defaults at the end.
class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = serverLogs();
        logs = std::make_shared<logCapture>();
        auto backend = vornlog::NewBackend(logs);
        for (auto* l : {&serverLogs().peer, &serverLogs().srvr}) {
            *l = backend->Logger(l == &serverLogs().peer ? "PEER" : "SRVR");
            (*l)->SetLevel(vornlog::LevelTrace);
        }
    }
    void TearDown() override { serverLogs() = saved; }

    std::shared_ptr<logCapture> logs;
    serverLoggers saved;
};

}  // namespace vornd::server::servetest
