// Helpers of the sync manager's tests: a node (real chain on a temporary database,
// a recording pool and server, the manager), real peers on loopback, and a scripted
// remote that serves a generated chain.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "blockchain/enginetest_test.h"
#include "mempool/error.h"
#include "netsync/log.h"
#include "netsync/manager.h"
#include "peer/testutil_test.h"

namespace netsync {

// Runs a function on the loop and waits for it; the tests read the loop's state so.
struct managerAccess {
    // The function and the manager are captured by reference, which works because the caller
    // blocks here while the loop runs it. Messages queued earlier are handled first, so a probe
    // with an empty function serves as a barrier.
    static void probe(SyncManager& sm, const std::function<void(SyncManager&)>& fn) {
        // Room for one value lets the loop signal without waiting for the reader.
        auto done = base::MakeChan<std::monostate>(1);
        bool sent = sm.send(SyncManager::probeMsg{[&sm, &fn, done] {
            fn(sm);
            done->TrySend({});
        }});
        // Also wakes on quit, so a manager that stops does not leave the test hanging; if the
        // message was not accepted there is nothing to wait for.
        if (sent) base::Select().Recv(done).Recv(&sm.quit).Wait();
    }
    // These accessors read the loop's own fields without a lock, so call them from inside a probe.
    static size_t requestedBlocks(SyncManager& sm) { return sm.requestedBlocks.size(); }
    static size_t requestedTxns(SyncManager& sm) { return sm.requestedTxns.size(); }
    static size_t rejectedTxns(SyncManager& sm) { return sm.rejectedTxns.size(); }
    static bool headersFirst(SyncManager& sm) { return sm.headersFirstMode; }
    static bool fastSync(SyncManager& sm) { return sm.fastSyncMode; }
    static peer::PeerPtr syncPeer(SyncManager& sm) { return sm.syncPeer; }
    static const chaincfg::Checkpoint* nextCheckpoint(SyncManager& sm) { return sm.nextCheckpoint; }
    static size_t headerListSize(SyncManager& sm) { return sm.headerList.size(); }
    // The largest per-peer sizes: {requestedTxns, requestedBlocks, requestQueue}.
    static std::array<size_t, 3> peerSizes(SyncManager& sm) {
        // Each maximum is taken on its own and may come from a different peer: sizes {5, 0, 2} and
        // {1, 9, 0} give {5, 9, 2}. Without peers the result is all zeros.
        std::array<size_t, 3> m{};
        for (const auto& [_, s] : sm.peerStates) {
            m[0] = std::max(m[0], s.requestedTxns.size());
            m[1] = std::max(m[1], s.requestedBlocks.size());
            m[2] = std::max(m[2], s.requestQueue.size());
        }
        return m;
    }
    static size_t peerCount(SyncManager& sm) { return sm.peerStates.size(); }
    // Calls the handler directly on the caller's thread instead of going through the loop.
    static void notify(SyncManager& sm, const blockchain::Notification& n) {
        sm.handleBlockchainNotification(n);
    }
};

namespace testing {

using namespace std::chrono_literals;
using blockchain::enginetest::testChain;
using peer::testing::logCapture;

// Records what the manager tells the server.
struct fakeNotifier final : PeerNotifier {
    // announceCalls counts batches while announced flattens them, so a test can tell one call with
    // two transactions from two calls with one each.
    void AnnounceNewTransactions(const TxDescList& txns) override {
        std::lock_guard lk(mu);
        announceCalls++;
        for (const auto& d : txns) announced.push_back(d->Tx->Hash());
    }
    void RelayInventory(const wire::InvVect& iv, std::shared_ptr<const void>) override {
        std::lock_guard lk(mu);
        relayed.push_back(iv);
    }
    void TransactionConfirmed(const vornutil::Tx& tx) override {
        std::lock_guard lk(mu);
        confirmed.push_back(tx.Hash());
    }
    void UpdatePeerHeights(const chainhash::Hash&, int32_t height, const peer::PeerPtr&) override {
        std::lock_guard lk(mu);
        heightUpdates.push_back(height);
    }
    // Guards the fields below. Tests read them directly, so they must hold it while the manager is
    // running.
    std::mutex mu;
    int announceCalls = 0;
    std::vector<chainhash::Hash> announced;
    std::vector<wire::InvVect> relayed;
    std::vector<chainhash::Hash> confirmed;
    std::vector<int32_t> heightUpdates;
};

// A pool that accepts every transaction except those it is told to refuse, files
// those spending a parent it is told is missing as orphans, and records its calls.
struct fakePool final : TxMemPool {
    // Refusal is checked first, then missing parents, then the transaction is added. An error
    // means refused, an empty list means filed as an orphan, and a list of one means accepted. A
    // transaction already in the pool is not refused by itself: it must be listed in refuse.
    base::Result<TxDescList> ProcessTransaction(std::shared_ptr<vornutil::Tx> tx, bool, bool,
                                                mempool::Tag tag) override {
        std::lock_guard lk(mu);
        const auto& h = tx->Hash();
        calls.push_back("process");
        if (refuseAll || refuse.contains(h)) {
            return std::unexpected(
                mempool::txRuleErrorf(wire::RejectDuplicate, "already have transaction {}", h));
        }
        for (const auto& in : tx->MsgTx()->TxIn) {
            if (missingParents.contains(in.PreviousOutPoint.Hash)) {
                orphans[h] = {tx, tag};
                return TxDescList{};
            }
        }
        return TxDescList{add(tx)};
    }
    // Orphans count as had, as they do in the real pool. The query is not recorded, so it does not
    // disturb a comparison of calls.
    bool HaveTransaction(const chainhash::Hash& h) override {
        std::lock_guard lk(mu);
        return pool.contains(h) || orphans.contains(h);
    }
    // The redeemers flag changes the recorded name but not the effect: transactions spending this
    // one stay in the pool.
    void RemoveTransaction(const vornutil::Tx& tx, bool redeemers) override {
        std::lock_guard lk(mu);
        calls.push_back(redeemers ? "remove+redeemers" : "remove");
        pool.erase(tx.Hash());
    }
    // Records the call and removes nothing, so tests of actual double spends need the real pool.
    void RemoveDoubleSpends(const vornutil::Tx&) override {
        std::lock_guard lk(mu);
        calls.push_back("doublespends");
    }
    void RemoveOrphan(const vornutil::Tx& tx) override {
        std::lock_guard lk(mu);
        calls.push_back("orphan");
        orphans.erase(tx.Hash());
    }
    // One input spending tx is enough to release an orphan, even if another parent is still
    // missing. It makes a single pass: orphans that depend on a released orphan stay until they
    // are processed for it.
    TxDescList ProcessOrphans(const vornutil::Tx& tx) override {
        std::lock_guard lk(mu);
        calls.push_back("orphans");
        TxDescList out;
        for (auto it = orphans.begin(); it != orphans.end();) {
            bool unlocked = false;
            for (const auto& in : it->second.first->MsgTx()->TxIn) {
                if (in.PreviousOutPoint.Hash == tx.Hash()) unlocked = true;
            }
            if (!unlocked) {
                ++it;
                continue;
            }
            out.push_back(add(it->second.first));
            // erase returns the next element, so the iterator is advanced by hand only on the path
            // that keeps the orphan.
            it = orphans.erase(it);
        }
        return out;
    }
    // Looks at refuse but not at refuseAll or missingParents. An empty error means accepted.
    base::Error MaybeAcceptTransaction(std::shared_ptr<vornutil::Tx> tx, bool, bool) override {
        std::lock_guard lk(mu);
        calls.push_back("accept");
        if (refuse.contains(tx->Hash())) return base::Errorf("refused");
        add(tx);
        return {};
    }
    bool inPool(const chainhash::Hash& h) {
        std::lock_guard lk(mu);
        return pool.contains(h);
    }
    // Hands over the log and leaves it empty, so each step of a test compares just its own calls.
    std::vector<std::string> takeCalls() {
        std::lock_guard lk(mu);
        return std::exchange(calls, {});
    }

    // Takes no lock: the methods above call it with mu held, and locking again would deadlock.
    // Adding a known hash replaces its descriptor.
    std::shared_ptr<mempool::TxDesc> add(std::shared_ptr<vornutil::Tx> tx) {
        auto d = std::make_shared<mempool::TxDesc>();
        d->Tx = tx;
        pool[tx->Hash()] = d;
        return d;
    }

    std::mutex mu;
    std::vector<std::string> calls;
    std::unordered_set<chainhash::Hash, chainhash::Hasher> refuse;
    bool refuseAll = false;
    std::unordered_set<chainhash::Hash, chainhash::Hasher> missingParents;
    std::unordered_map<chainhash::Hash, std::shared_ptr<mempool::TxDesc>, chainhash::Hasher> pool;
    std::unordered_map<chainhash::Hash, std::pair<std::shared_ptr<vornutil::Tx>, mempool::Tag>,
                       chainhash::Hasher>
        orphans;
};

// Waits up to d for the condition.
inline bool eventually(const std::function<bool()>& cond, base::Duration d = 10s) {
    // Measures real time, not the fixture's manual clock. The condition is tested before the
    // deadline, so it runs at least once even with a zero wait.
    auto until = base::Clock::now() + d;
    while (!cond()) {
        if (base::Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The remote end of one peer, answering getblocks, getheaders and getdata from a
// source chain on a task of its own. Messages it receives are counted by command.
class scriptedRemote {
  public:
    // A null source makes a remote that records messages and answers none. The source is not owned
    // and must outlive this object, so tests declare the source chain before the node.
    scriptedRemote(std::unique_ptr<peer::testing::remote> r, blockchain::BlockChain* source)
        : r_(std::move(r)), source_(source) {}
    ~scriptedRemote() { stop(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // The flag is set before the connection closes, so the task sees one or the other and ends
    // before the join. A second call is harmless, which the destructor relies on after
    // node::close.
    void stop() {
        stop_ = true;
        r_->conn->Close();  // wakes the blocked read
        if (thread_.joinable()) thread_.join();
    }
    // Both the test and the answering task send, and the lock keeps their messages from
    // interleaving on the stream. Write errors are dropped because the node may have hung up, as
    // the misbehaviour tests expect.
    void send(const wire::Message& m) {
        std::lock_guard lk(writeMu_);
        auto r = wire::WriteMessageWithEncodingN(*r_->conn, m, r_->pver, net(), wire::BaseEncoding);
        (void)r;
    }
    int count(const std::string& cmd) {
        std::lock_guard lk(mu_);
        // A command not seen yet is inserted with a count of zero, so asking early is fine.
        return counts_[cmd];
    }
    std::vector<wire::MsgReject> rejects() {
        std::lock_guard lk(mu_);
        return rejects_;
    }
    std::vector<wire::InvVect> lastGetData() {
        std::lock_guard lk(mu_);
        return lastGetData_;
    }
    bool closed() const { return closed_; }

    std::atomic<bool> serveBlocks{true};
    std::atomic<bool> serveHeaders{true};
    // A plain field read by the task, so it must be set before start().
    wire::BitcoinNet netMagic{};

  private:
    wire::BitcoinNet net() const { return netMagic; }
    void run() {
        while (!stop_) {
            // No short deadline: one that expires inside a large message would
            // leave the stream out of step.
            auto m = r_->Read(120s);
            if (!m) {
                // Set after any failed read, whether the connection closed or nothing arrived
                // within the deadline.
                closed_ = true;
                return;
            }
            handle(*m);
        }
    }
    void handle(const wire::Message& m) {
        {
            // Recording comes before answering, and the lock is released before any send, so a
            // slow write does not block a test that is reading the counts.
            std::lock_guard lk(mu_);
            counts_[std::string(m.Command())]++;
            if (auto* rej = dynamic_cast<const wire::MsgReject*>(&m)) rejects_.push_back(*rej);
            if (auto* gd = dynamic_cast<const wire::MsgGetData*>(&m)) lastGetData_ = gd->InvList;
        }
        if (!source_) return;
        if (auto* gb = dynamic_cast<const wire::MsgGetBlocks*>(&m)) {
            auto hashes = source_->LocateBlocks(gb->BlockLocatorHashes, gb->HashStop, 500);
            if (hashes.empty()) return;
            wire::MsgInv inv;
            for (const auto& h : hashes) inv.InvList.push_back({wire::InvTypeBlock, h});
            send(inv);
        } else if (auto* gh = dynamic_cast<const wire::MsgGetHeaders*>(&m)) {
            if (!serveHeaders) return;
            wire::MsgHeaders hm;
            // Unlike getblocks, which stays silent when nothing is found, this sends a reply even
            // with no headers in it.
            hm.Headers = source_->LocateHeaders(gh->BlockLocatorHashes, gh->HashStop);
            send(hm);
        } else if (auto* gd = dynamic_cast<const wire::MsgGetData*>(&m)) {
            if (!serveBlocks) return;
            for (const auto& iv : gd->InvList) {
                // Requests for transactions go unanswered, and a compact block request gets the
                // whole block. Hashes the source lacks are skipped without a notfound.
                if (iv.Type != wire::InvTypeBlock && iv.Type != wire::InvTypeCmpctBlock) continue;
                auto b = source_->BlockByHash(iv.Hash);
                if (b) send(*(*b)->MsgBlock());
            }
        }
    }

    std::unique_ptr<peer::testing::remote> r_;
    blockchain::BlockChain* source_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::mutex writeMu_;
    std::mutex mu_;
    std::map<std::string, int> counts_;
    std::vector<wire::MsgReject> rejects_;
    std::vector<wire::InvVect> lastGetData_;
};

// One node under test: its chain, pool, server and manager.
class node {
  public:
    explicit node(const chaincfg::Params& params = chaincfg::RegressionNetParams())
        : chain(params) {}
    ~node() { close(); }

    // Opens the chain (with optional checkpoints) and makes the manager.
    void open(std::vector<chaincfg::Checkpoint> checkpoints = {},
              const std::function<void(Config&)>& tweak = nullptr) {
        // A failure here returns from open, not from the test, and leaves sm null.
        ASSERT_FALSE(chain.open([&](blockchain::Config& c) { c.Checkpoints = checkpoints; }));
        Config cfg;
        cfg.PeerNotifier = notifier;
        cfg.Chain = chain.chain;
        cfg.TxMemPool = pool;
        cfg.ChainParams = &chain.params;
        cfg.MaxPeers = 8;
        cfg.FeeEstimator = estimator;
        // No unsigned speed is below zero, so slow peers are not counted unless a test raises
        // this.
        cfg.MinSyncPeerNetworkSpeed = 0;
        // Runs after the defaults so that it can override them, and with the chain already open so
        // that it can build on it.
        if (tweak) tweak(cfg);
        sm = *SyncManager::New(cfg);
    }
    // The manager stops before the chain it uses is closed. Safe to repeat: a second call finds
    // the lists empty and sm null.
    void close() {
        // The peers' callbacks call the manager: their tasks end before it goes.
        for (auto& p : peers) peer::testing::shutDown(p);
        for (auto& r : remotes) r->stop();
        if (sm) sm->Stop();
        sm.reset();
        remotes.clear();
        peers.clear();
        if (chain.chain) chain.close();
    }

    // A peer config whose messages go to the manager as the server would send them.
    peer::Config peerConfig() {
        peer::Config c = peer::testing::testConfig(chain.params);
        // A raw pointer, so this needs open() to have run first, and close() must end the peers
        // before it resets sm.
        SyncManager* m = sm.get();
        c.Listeners.OnInv = [m](peer::Peer& p, std::shared_ptr<wire::MsgInv> msg) {
            m->QueueInv(std::move(msg), p.shared_from_this());
        };
        c.Listeners.OnHeaders = [m](peer::Peer& p, std::shared_ptr<wire::MsgHeaders> msg) {
            m->QueueHeaders(std::move(msg), p.shared_from_this());
        };
        c.Listeners.OnBlock = [m](peer::Peer& p, std::shared_ptr<wire::MsgBlock> msg, base::Bytes) {
            // Blocks and transactions hold the peer's callback until the manager has finished with
            // them, while inv and headers return once queued.
            auto done = base::MakeChan<std::monostate>(1);
            m->QueueBlock(vornutil::NewBlock(std::move(msg)), p.shared_from_this(), done);
            done->Recv();
        };
        c.Listeners.OnTx = [m](peer::Peer& p, std::shared_ptr<wire::MsgTx> msg) {
            auto done = base::MakeChan<std::monostate>(1);
            m->QueueTx(vornutil::NewTx(std::move(msg)), p.shared_from_this(), done);
            done->Recv();
        };
        return c;
    }

    // A connected outbound peer to a remote that claims `height` and serves `source`
    // (none: nothing), announced to the manager unless told otherwise.
    std::pair<peer::PeerPtr, scriptedRemote*> connect(
        int32_t height, blockchain::BlockChain* source, bool announce = true,
        wire::ServiceFlag services = wire::SFNodeNetwork, std::string addr = "") {
        peer::testing::rig g;
        if (addr.empty()) {
            g = peer::testing::makeRig(peerConfig(), false);
        } else {
            // A peer known under another host, on a loopback connection.
            auto [d, a] = peer::testing::connPair();
            // On the regression test network another host keeps the peer from being a sync
            // candidate, though the bytes still travel over loopback.
            g.p = peer::NewOutboundPeer(peerConfig(), addr).value();
            g.r = std::make_unique<peer::testing::remote>(a, chain.params.Net);
            g.p->AssociateConnection(d);
        }
        // Plays the remote's half of the handshake by hand: the outbound peer speaks first, then
        // gets a version and a verack.
        auto v = g.r->Expect<wire::MsgVersion>();
        EXPECT_TRUE(v);
        auto mine = g.r->Version();
        // The claim is independent of the source: connect(100, nullptr) gives a peer that promises
        // 100 blocks and delivers none.
        mine->LastBlock = height;
        mine->Services = services;
        g.r->Send(*mine);
        g.r->Send(wire::MsgVerAck());
        EXPECT_TRUE(g.r->Expect<wire::MsgVerAck>());
        // The manager must hear of the peer only once the handshake is done, since it chooses by
        // the height and services given there.
        EXPECT_TRUE(eventually([&] { return g.p->VerAckReceived(); }));
        // Handed over after the handshake, because from start() on the task is the one reading the
        // connection.
        auto remote = std::make_unique<scriptedRemote>(std::move(g.r), source);
        remote->netMagic = chain.params.Net;
        remote->start();
        // Stays valid as the vector grows, since the object itself does not move, but not past
        // close().
        scriptedRemote* raw = remote.get();
        remotes.push_back(std::move(remote));
        peers.push_back(g.p);
        if (announce) sm->NewPeer(g.p);
        return {g.p, raw};
    }

    int32_t height() { return chain.chain->BestSnapshot()->Height; }

    testChain chain;
    std::shared_ptr<fakeNotifier> notifier = std::make_shared<fakeNotifier>();
    std::shared_ptr<fakePool> pool = std::make_shared<fakePool>();
    std::shared_ptr<mempool::FeeEstimator> estimator = mempool::NewFeeEstimator(
        mempool::DefaultEstimateFeeMaxRollback, mempool::DefaultEstimateFeeMinRegisteredBlocks);
    std::unique_ptr<SyncManager> sm;
    std::vector<peer::PeerPtr> peers;
    std::vector<std::unique_ptr<scriptedRemote>> remotes;
};

// Installs a capturing SYNC logger, manual health-check ticks and a clock the test
// moves; restores the defaults at the end.
class SyncTest : public ::testing::Test {
  protected:
    // Runs before the test body, so the hooks are in place when a node makes its manager.
    void SetUp() override {
        logs = std::make_shared<logCapture>();
        auto logger = vornlog::NewBackend(logs)->Logger("SYNC");
        logger->SetLevel(vornlog::LevelDebug);
        UseLogger(logger);
        hooks().ticks = base::MakeChan<base::TimePoint>();
        hooks().now = [this] { return base::TimePoint(base::Duration(clock.load())); };
        // Keeps the message and returns, so a test can check for a fatal error and carry on.
        hooks().fatal = [this](const base::Error& err) {
            std::lock_guard lk(fatalMu);
            fatals.push_back(err.Message());
        };
    }
    void TearDown() override {
        DisableLog();
        // The hooks capture this fixture, so they are replaced before it is destroyed. Nodes are
        // locals of the test body and have closed by now.
        hooks() = Hooks{};
    }

    // One health check, handled before this returns.
    void tick(SyncManager& sm) {
        // The value sent is real time, but the check reads hooks().now. The probe then waits
        // behind the tick until the loop has finished the check.
        hooks().ticks->Send(base::Clock::now());
        managerAccess::probe(sm, [](SyncManager&) {});
    }
    // The manual clock moves only here. Ticks leave it alone, so a test can run many checks
    // without the sync peer appearing stalled.
    void advance(base::Duration d) { clock += d.count(); }

    std::shared_ptr<logCapture> logs;
    std::atomic<int64_t> clock{1'000'000'000'000};
    std::mutex fatalMu;
    std::vector<std::string> fatals;
};

// A source chain of n blocks on the given parameters.
inline std::unique_ptr<testChain> sourceChain(
    int n, const chaincfg::Params& params = chaincfg::RegressionNetParams()) {
    auto c = std::make_unique<testChain>(params);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_FALSE(c->open());
    // Genesis is height 0, so the tip ends at height n.
    c->extend(n);
    return c;
}

}  // namespace testing
}  // namespace netsync
