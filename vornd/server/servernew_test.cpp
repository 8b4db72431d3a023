#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <random>

#include "base/workerpool.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "mining/cpuminer/cpuminer.h"
#include "vornd/server/servertestutil_test.h"

namespace vornd::server::testing {

using vornd::config::cfg;
using vornd::config::config;
using vornd::config::defaultHome;
using vornd::config::newConfig;

namespace {

// A fresh regression-test database and the options of a node that listens nowhere.
class NewServerTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        savedCfg = cfg;
        opts.nolisten = true;
        opts.norpc = true;
        opts.regtest = true;
        openDB();
    }
    void TearDown() override {
        built.reset();
        if (db) (void)db->Close();
        cfg = savedCfg;
        ServerTest::TearDown();
    }
    void openDB() {
        if (db) (void)db->Close();
        auto d = database::Open(ffldb::dbType, {dir / "db", database::BitcoinNet{wire::TestNet}});
        if (!d)
            d = database::Create(ffldb::dbType, {dir / "db", database::BitcoinNet{wire::TestNet}});
        ASSERT_TRUE(d) << d.error().Message();
        db = std::move(*d);
    }
    base::Error build() {
        built.reset();
        auto r =
            newServerFromOptions(std::make_shared<config>(opts), parts, {}, {}, {}, db.get(),
                                 chaincfg::RegressionNetParams(), base::MakeChan<std::monostate>());
        if (!r) return r.error();
        built = std::move(*r);
        return {};
    }
    std::optional<base::Bytes> savedState() {
        std::optional<base::Bytes> out;
        (void)db->View([&](database::Tx& tx) -> base::Error {
            auto v = tx.Metadata()->Get(base::AsBytes("estimatefee"));
            if (v) out = *v;
            return {};
        });
        return out;
    }

    std::shared_ptr<const config> savedCfg;
    serverParts parts;
    std::unique_ptr<database::DB> db;
    std::unique_ptr<server> built;
};

TEST_F(NewServerTest, ServicesIndexesAndFastSync) {
    struct tc {
        const char* name;
        std::function<void(config&)> set;
        uint64_t services;
        std::vector<std::string> indexLines;
        bool cfIndex;
    };
    const tc cases[] = {
        {"defaults", [](config&) {}, 0x125, {"Committed filter index is enabled"}, true},
        {"no bloom filters", [](config& c) { c.nopeerbloomfilters = true; }, 0x121, {}, true},
        {"no committed filters", [](config& c) { c.nocfilters = true; }, 0x25, {}, false},
        {"fast sync", [](config& c) { c.fastsync = true; }, 0x125, {}, false},
        {"pruned", [](config& c) { c.prune = true; }, 0x524, {}, true},
        {"address index",
         [](config& c) { c.addrindex = true; },
         0x125,
         {"Transaction index enabled because it is required by the address index",
          "Address index is enabled", "Committed filter index is enabled"},
         true},
        {"both indexes",
         [](config& c) {
             c.addrindex = true;
             c.txindex = true;
         },
         0x125,
         {"Transaction index is enabled", "Address index is enabled"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = opts;
        c.set(opts);
        logs = std::make_shared<logCapture>();
        serverLogs().indx = vornlog::NewBackend(logs)->Logger("INDX");
        auto err = build();
        opts = saved;
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(static_cast<uint64_t>(built->services), c.services);
        EXPECT_EQ(built->cfIndex != nullptr, c.cfIndex);
        // The lines come in the order the indexes are made.
        auto text = logs->Text();
        size_t at = 0;
        for (const auto& l : c.indexLines) {
            auto p = text.find(l, at);
            EXPECT_NE(p, std::string::npos) << l << "\n" << text;
            if (p != std::string::npos) at = p;
        }
        if (built->addrIndex) {
            EXPECT_TRUE(built->txIndex);
            EXPECT_TRUE(cfg->txindex);
        }
        // The regression test network has no checkpoints: fast sync is off.
        EXPECT_FALSE(cfg->fastsync);
        built.reset();
        // Each case starts from a fresh chain.
        (void)db->Close();
        db.reset();
        std::filesystem::remove_all(dir / "db");
        openDB();
    }
}

TEST_F(NewServerTest, FeeEstimatorSavedAtStopAndRestoredOnce) {
    ASSERT_FALSE(build());
    EXPECT_FALSE(savedState());
    built->Start();
    ASSERT_FALSE(built->Stop());
    ASSERT_FALSE(built->Stop());
    built->WaitForShutdown();
    EXPECT_EQ(logs->Count("Server shutting down"), 1u);
    EXPECT_EQ(logs->Count("Server is already in the process of shutting down"), 1u);
    EXPECT_TRUE(logs->Contains("Peer handler complete"));
    auto state = savedState();
    ASSERT_TRUE(state);

    // The next start consumes it.
    ASSERT_FALSE(build());
    EXPECT_FALSE(savedState());
    EXPECT_EQ(built->feeEstimator->Save(), *state);

    // A state that does not rebuild is logged, dropped and replaced.
    built.reset();
    ASSERT_FALSE(db->Update([](database::Tx& tx) {
        return tx.Metadata()->Put(base::AsBytes("estimatefee"), base::AsBytes("junk"));
    }));
    ASSERT_FALSE(build());
    EXPECT_TRUE(logs->Contains("Failed to restore fee estimator")) << logs->Text();
    EXPECT_FALSE(savedState());
    EXPECT_TRUE(built->feeEstimator);
}

TEST_F(NewServerTest, FastSyncOffPastTheLastCheckpoint) {
    // Two blocks mined through the running server's miner and sync manager.
    ASSERT_FALSE(build());
    built->Start();
    auto hashes = built->cpuMiner->GenerateNBlocks(2);
    ASSERT_TRUE(hashes) << hashes.error().Message();
    ASSERT_EQ(hashes->size(), 2u);
    ASSERT_FALSE(built->Stop());
    built->WaitForShutdown();
    built.reset();

    // A checkpoint at height 1 lies below the tip at 2: fast sync is turned off
    // before the sync manager is made, and the added checkpoint is the chain's.
    opts.fastsync = true;
    chaincfg::Checkpoint cp;
    cp.Height = 1;
    cp.Hash = (*hashes)[0];
    opts.addCheckpoints = {cp};
    ASSERT_FALSE(build());
    EXPECT_EQ(built->chain->BestSnapshot()->Height, 2);
    ASSERT_TRUE(built->chain->HasCheckpoints());
    EXPECT_EQ(built->chain->LatestCheckpoint()->Hash, (*hashes)[0]);
    EXPECT_FALSE(cfg->fastsync);
    EXPECT_FALSE(built->cfIndex);
}

TEST_F(NewServerTest, FailedConstructionLeavesNothingRunning) {
    auto baseline = peer::testing::threadCount();
    // The bad address is the last step before the API servers: the chain, the
    // pool, the sync manager and the connection manager were made by then.
    opts.addpeer = {"127.0.0.1:18444", "no-such-host.invalid:18444"};
    parts.addrStringToNetAddr = [](std::string_view a) -> base::Result<connmgr::AddrPtr> {
        if (a.starts_with("no-such-host")) return std::unexpected(base::Errorf("lookup failed"));
        return std::make_shared<connmgr::SimpleAddr>("tcp", std::string(a));
    };
    // The peer listener opened at the start is closed again.
    opts.nolisten = false;
    base::ListenerPtr opened;
    parts.initListeners = [&](addrmgr::AddrManager&, const std::vector<std::string>&,
                              wire::ServiceFlag) -> base::Result<listenResult> {
        auto l = base::Listen("tcp4", "127.0.0.1:0");
        if (!l) return std::unexpected(l.error());
        opened = *l;
        return listenResult{{*l}, nullptr, nullptr};
    };
    auto err = build();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "lookup failed");
    EXPECT_FALSE(built);
    EXPECT_LE(peer::testing::waitThreads(baseline), baseline);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->Accept());
    auto again = base::Listen("tcp4", opened->Addr().String());
    EXPECT_TRUE(again) << again.error().Message();
    if (again) (*again)->Close();

    // Listeners that all failed to open.
    parts.initListeners = [](addrmgr::AddrManager&, const std::vector<std::string>&,
                             wire::ServiceFlag) -> base::Result<listenResult> {
        return listenResult{};
    };
    err = build();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "no valid listen address");
}

// Ends the process when a test overruns its bound: a deadlock must fail loudly
// instead of hanging the run.
class watchdog {
  public:
    explicit watchdog(base::Duration limit)
        : t_([this, limit] {
              std::unique_lock lk(mu_);
              if (!cv_.wait_for(lk, limit, [&] { return done_; })) {
                  std::fputs("watchdog: server stress test deadlocked\n", stderr);
                  std::abort();
              }
          }) {}
    ~watchdog() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

// Many loopback peers connect, handshake or not, misbehave and leave through the
// whole server while its miner adds blocks and queries run; the server then stops
// with mining still under way, and every thread it started ends.
TEST_F(NewServerTest, StressPeersMisbehaveAndLeaveWhileMining) {
    watchdog dog(120s);
    // Process-wide threads that outlive any server.
    (void)base::NewTimer(0ms);
    (void)base::WorkerPool::Shared();
    const auto baseline = peer::testing::threadCount();
    opts.nolisten = false;
    opts.maxpeers = 12;
    opts.maxpeersperip = 12;
    opts.banthreshold = 100;
    std::string listenAddr;
    parts.initListeners = [&](addrmgr::AddrManager&, const std::vector<std::string>&,
                              wire::ServiceFlag) -> base::Result<listenResult> {
        auto l = base::Listen("tcp4", "127.0.0.1:0");
        if (!l) return std::unexpected(l.error());
        listenAddr = (*l)->Addr().String();
        return listenResult{{*l}, nullptr, nullptr};
    };
    ASSERT_FALSE(build());
    built->Start();
    const auto net = built->chainParams->Net;

    std::atomic<bool> running{true};
    std::atomic<int> mined{0};
    std::thread miner([&] {
        while (running.load()) {
            auto r = built->cpuMiner->GenerateNBlocks(1);
            if (!r) return;  // the shut-down
            mined++;
        }
    });
    std::thread asker([&] {
        while (running.load()) {
            (void)built->ConnectedCount();
            (void)built->OutboundGroupCount("127.0.0.0/16");
            std::this_thread::sleep_for(1ms);
        }
    });

    constexpr int workers = 8, rounds = 12;
    std::vector<std::thread> clients;
    std::atomic<int> handshakes{0};
    for (int w = 0; w < workers; w++) {
        clients.emplace_back([&, w] {
            std::mt19937 rng(w);
            for (int r = 0; r < rounds; r++) {
                auto d = base::Dial("tcp4", listenAddr, 5s);
                if (!d) continue;
                peer::testing::remote rem(*d, net);
                const auto kind = rng() % 5;
                if (kind != 0) {  // 0 leaves before its handshake
                    rem.Send(*rem.Version());
                    if (!rem.Expect<wire::MsgVerAck>(5s)) {
                        rem.conn->Close();
                        continue;
                    }
                    rem.Send(wire::MsgVerAck());
                    handshakes++;
                }
                switch (kind) {
                    case 1:  // an invalid fee filter
                        rem.Send(wire::MsgFeeFilter(-1));
                        (void)rem.WaitClosed(500ms);
                        break;
                    case 2:  // a bloom filter message without a filter
                        rem.Send(wire::MsgFilterClear());
                        (void)rem.WaitClosed(500ms);
                        break;
                    case 3:  // asks for addresses and headers, then leaves
                        rem.Send(wire::MsgGetAddr());
                        rem.Send(wire::MsgGetAddr());
                        rem.Send(wire::MsgMemPool());
                        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
                        break;
                    case 4:  // an empty addr message
                        rem.Send(wire::MsgAddr());
                        (void)rem.WaitClosed(500ms);
                        break;
                }
                rem.conn->Close();
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_GT(handshakes.load(), 0);

    // Some peers are still around while the server goes down.
    std::vector<std::unique_ptr<peer::testing::remote>> lingering;
    for (int i = 0; i < 4; i++) {
        auto d = base::Dial("tcp4", listenAddr, 5s);
        ASSERT_TRUE(d);
        lingering.push_back(std::make_unique<peer::testing::remote>(*d, net));
    }
    lingering[0]->HandshakeWithInbound();

    running = false;
    asker.join();
    ASSERT_FALSE(built->Stop());
    built->WaitForShutdown();
    miner.join();
    EXPECT_GT(mined.load(), 0);
    for (auto& r : lingering) EXPECT_TRUE(r->WaitClosed(10s));
    lingering.clear();
    built.reset();
    EXPECT_LE(peer::testing::waitThreads(baseline, 30s), baseline);
}

TEST(ServerMisc, TargetOutbound) {
    config c = newConfig(defaultHome());
    EXPECT_EQ(targetOutbound(c), 8u);
    c.maxpeers = 4;
    EXPECT_EQ(targetOutbound(c), 4u);
    c.maxpeers = 125;
    c.targetoutboundpeers = 0;
    // 0 leaves the connection manager's own default of 8.
    EXPECT_EQ(targetOutbound(c), 0u);
    EXPECT_EQ(connmgr::defaultTargetOutbound, 8u);
}

}  // namespace
}  // namespace vornd::server::testing
