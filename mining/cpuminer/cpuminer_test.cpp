#include "mining/cpuminer/cpuminer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "mempool/pooltest_test.h"
#include "mining/cpuminer/log.h"
#include "vornlog/log.h"

namespace cpuminer {

using namespace std::chrono_literals;

struct minerAccess {
    static int32_t liveWorkers(CPUMiner& m) { return m.liveWorkers_.load(); }
    static bool submit(CPUMiner& m, const std::shared_ptr<vornutil::Block>& b) {
        return m.submitBlock(b);
    }
    // From now on every thread start after the first `allowed` ones fails as the
    // system fails it when it has no thread to give.
    static void failThreadsAfter(CPUMiner& m, int allowed) {
        auto left = std::make_shared<std::atomic<int>>(allowed);
        m.startThread_ = [left](std::function<void()> f) {
            if (left->fetch_sub(1) <= 0)
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(f));
        };
    }
    // solveBlock with the monitor running, as both modes run it.
    static bool solve(CPUMiner& m, wire::MsgBlock& block, int32_t height, base::Ticker& ticker,
                      base::Chan<std::monostate>* quit) {
        auto monitorQuit = base::MakeChan<std::monostate>();
        std::thread monitor([&] { m.speedMonitor(monitorQuit); });
        bool solved = m.solveBlock(block, height, ticker, quit);
        monitorQuit->Close();
        monitor.join();
        return solved;
    }
};

namespace {

using blockchain::enginetest::coin;

class logCapture final : public base::Writer {
  public:
    base::Error Write(base::ByteSpan p) override {
        std::lock_guard lk(mu_);
        text_.append(p.begin(), p.end());
        return {};
    }
    size_t Count(std::string_view s) const {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (size_t at = text_.find(s); at != std::string::npos; at = text_.find(s, at + 1)) n++;
        return n;
    }
    bool Contains(std::string_view s) const { return Count(s) > 0; }

  private:
    mutable std::mutex mu_;
    std::string text_;
};

// The pool as the generator's source, with a last-update time the test can move.
struct poolSource final : mining::TxSource {
    bool HaveTransaction(const chainhash::Hash& h) override { return pool->HaveTransaction(h); }
    std::chrono::system_clock::time_point LastUpdated() override {
        std::lock_guard lk(mu);
        lastUpdatedReads++;
        return lastUpdated ? *lastUpdated : pool->LastUpdated();
    }
    std::vector<std::shared_ptr<const mining::TxDesc>> MiningDescs() override {
        return pool->MiningDescs();
    }
    void setLastUpdated(std::chrono::system_clock::time_point t) {
        std::lock_guard lk(mu);
        lastUpdated = t;
    }

    std::shared_ptr<mempool::TxPool> pool;
    std::mutex mu;
    std::optional<std::chrono::system_clock::time_point> lastUpdated;
    int lastUpdatedReads = 0;
};

mining::Policy templatePolicy() {
    mining::Policy p;
    p.BlockMaxSize = 1'000'000;
    p.BlockPrioritySize = 50'000;
    p.TxMinFreeFee = vornutil::Amount(1000);
    return p;
}

// Short periods so ticks come within a test; the stale-pool age stays long unless
// a test shortens it.
Intervals fastIntervals() {
    Intervals iv;
    iv.HashRate = 20ms;
    iv.HashUpdate = 20ms;
    iv.Idle = 5ms;
    iv.StaleTxAge = 1h;
    return iv;
}

// Polls until cond holds or a generous bound passes.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 2000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// A miner over a real regression-test chain, its pool and the template generator;
// ProcessBlock goes to the chain and clears the pool of the block's transactions
// as the sync manager does.
struct minerHarness {
    explicit minerHarness(Intervals iv = fastIntervals()) {
        logs = std::make_shared<logCapture>();
        auto logger = std::make_shared<vornlog::Backend>(logs, 0)->Logger("MINR");
        logger->SetLevel(vornlog::LevelTrace);
        UseLogger(logger);
        source->pool = h.pool;
        gen = mining::NewBlkTmplGenerator(policy, h.c.params, source, h.c.chain, time,
                                          h.c.chain->sigCache, h.c.chain->hashCache);
        for (uint8_t i = 1; i <= 2; i++) {
            auto a = vornutil::NewAddressPubKeyHash(base::Bytes(20, i), h.c.params);
            EXPECT_TRUE(a);
            addrs.push_back(*a);
        }
        Config cfg;
        cfg.ChainParams = &h.c.params;
        cfg.BlockTemplateGenerator = gen;
        cfg.MiningAddrs = addrs;
        cfg.ProcessBlock = [this](std::shared_ptr<vornutil::Block> b, blockchain::BehaviorFlags f) {
            return processBlock(std::move(b), f);
        };
        cfg.ConnectedCount = [this] { return connected.load(); };
        cfg.IsCurrent = [this] { return current.load(); };
        cfg.Quit = quit;
        miner = std::make_unique<CPUMiner>(cfg, iv);
    }
    ~minerHarness() {
        miner.reset();
        DisableLog();
    }

    base::Result<bool> processBlock(std::shared_ptr<vornutil::Block> b,
                                    blockchain::BehaviorFlags f) {
        processed++;
        {
            std::unique_lock lk(gateMu);
            if (gateClosed) {
                waiting = true;
                gateCv.notify_all();
                gateCv.wait(lk, [&] { return !gateClosed; });
            }
        }
        if (failWrites) return std::unexpected(base::New("write block: no space left on device"));
        auto r = h.c.chain->ProcessBlock(b, f);
        if (!r) return std::unexpected(r.error());
        for (const auto& tx : b->Transactions()) {
            h.pool->RemoveTransaction(*tx, false);
            h.pool->RemoveDoubleSpends(*tx);
        }
        return r->IsOrphan;
    }

    // Holds the next ProcessBlock call until open() and waits for it to arrive.
    void closeGate() {
        std::lock_guard lk(gateMu);
        gateClosed = true;
    }
    void awaitGate() {
        std::unique_lock lk(gateMu);
        gateCv.wait(lk, [&] { return waiting; });
    }
    void openGate() {
        std::lock_guard lk(gateMu);
        gateClosed = false;
        gateCv.notify_all();
    }

    int32_t height() { return h.c.chain->BestSnapshot()->Height; }

    mempool::pooltest::harness h;
    mining::Policy policy = templatePolicy();
    std::shared_ptr<poolSource> source = std::make_shared<poolSource>();
    std::shared_ptr<blockchain::testing::fixedTime> time =
        std::make_shared<blockchain::testing::fixedTime>(h.c.now);
    std::shared_ptr<mining::BlkTmplGenerator> gen;
    std::vector<vornutil::AddressPtr> addrs;
    std::atomic<int32_t> connected{1};
    std::atomic<bool> current{true};
    std::atomic<int> processed{0};
    std::atomic<bool> failWrites{false};
    base::ChanPtr<std::monostate> quit = base::MakeChan<std::monostate>();
    std::shared_ptr<logCapture> logs;
    std::unique_ptr<CPUMiner> miner;

    std::mutex gateMu;
    std::condition_variable gateCv;
    bool gateClosed = false;
    bool waiting = false;
};

bool paysOneOf(const wire::MsgBlock& b, const std::vector<vornutil::AddressPtr>& addrs) {
    const auto& pk = b.Transactions[0]->TxOut[0].PkScript;
    for (const auto& a : addrs) {
        auto h = a->ScriptAddress();
        if (std::search(pk.begin(), pk.end(), h.begin(), h.end()) != pk.end()) return true;
    }
    return false;
}

// A block the node could not store is an error of generate, never a hash in its
// answer, and the blocks after it are not tried.
TEST(GenerateNBlocks, ABlockThatCouldNotBeStoredFailsTheCall) {
    minerHarness m;
    const int32_t start = m.height();
    m.failWrites = true;
    auto hashes = m.miner->GenerateNBlocks(5);
    ASSERT_FALSE(hashes);
    EXPECT_EQ(hashes.error().Message(), "write block: no space left on device");
    EXPECT_EQ(m.processed.load(), 1);
    EXPECT_EQ(m.height(), start);
    EXPECT_FALSE(m.miner->IsMining());
}

TEST(GenerateNBlocks, MinesBlocksTheChainAcceptsWithPoolTransactions) {
    minerHarness m;
    auto tx = m.h.spendCoinbase(5'000);
    m.h.mustAccept(tx);
    const int32_t start = m.height();

    auto hashes = m.miner->GenerateNBlocks(3);
    ASSERT_TRUE(hashes) << hashes.error().Message();
    ASSERT_EQ(hashes->size(), 3u);
    EXPECT_EQ(m.height(), start + 3);
    for (int i = 0; i < 3; i++) {
        auto b = m.h.c.chain->BlockByHeight(start + 1 + i);
        ASSERT_TRUE(b);
        EXPECT_EQ((*b)->Hash(), (*hashes)[i]);
        EXPECT_TRUE(paysOneOf(*(*b)->MsgBlock(), m.addrs));
        EXPECT_TRUE(m.logs->Contains(
            fmt::format("Block submitted via CPU miner accepted (hash {}, amount ", (*hashes)[i])));
    }
    // The pool's transaction went into the first block.
    auto first = m.h.c.chain->BlockByHeight(start + 1);
    ASSERT_EQ((*first)->MsgBlock()->Transactions.size(), 2u);
    EXPECT_EQ((*first)->MsgBlock()->Transactions[1]->TxHash(), tx->Hash());
    EXPECT_EQ(m.h.pool->Count(), 0);
    EXPECT_TRUE(m.logs->Contains(" BCH)"));
    EXPECT_TRUE(m.logs->Contains("Generating 3 blocks"));
    EXPECT_TRUE(m.logs->Contains("Generated 3 blocks"));
    EXPECT_FALSE(m.miner->IsMining());

    // Nothing to mine for zero, and the miner stays idle.
    auto none = m.miner->GenerateNBlocks(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(m.height(), start + 3);
}

TEST(GenerateNBlocks, RefusedWhileContinuousMiningRuns) {
    minerHarness m;
    m.connected = 0;  // workers idle, so the chain stays put
    m.miner->SetNumWorkers(2);
    m.miner->Start();
    const int32_t start = m.height();
    auto r = m.miner->GenerateNBlocks(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrAlreadyMining);
    EXPECT_EQ(r.error().Message(),
              "server is already CPU mining. Please call `setgenerate 0` before calling discrete "
              "`generate` commands");
    EXPECT_TRUE(m.miner->IsMining());
    EXPECT_EQ(m.miner->NumWorkers(), 2);
    EXPECT_EQ(m.height(), start);
    m.miner->Stop();
    EXPECT_FALSE(m.miner->IsMining());
    EXPECT_EQ(minerAccess::liveWorkers(*m.miner), 0);
}

// While a generation is held inside block processing: Start, Stop and worker-count
// changes return at once and change no state but the stored count, and the
// generation then finishes.
TEST(GenerateNBlocks, StartStopAndWorkerCountsDuringDiscreteMining) {
    minerHarness m;
    m.miner->SetNumWorkers(1);
    const int32_t start = m.height();
    m.closeGate();
    auto gen = std::async(std::launch::async, [&] { return m.miner->GenerateNBlocks(2); });
    m.awaitGate();

    EXPECT_TRUE(m.miner->IsMining());
    auto others = std::async(std::launch::async, [&] {
        m.miner->Start();
        m.miner->Stop();
        m.miner->SetNumWorkers(3);
        m.miner->SetNumWorkers(0);
        m.miner->SetNumWorkers(5);
        return m.miner->NumWorkers();
    });
    ASSERT_EQ(others.wait_for(30s), std::future_status::ready) << "blocked during discrete mining";
    EXPECT_EQ(others.get(), 5);
    EXPECT_TRUE(m.miner->IsMining());
    EXPECT_FALSE(m.logs->Contains("CPU miner started"));
    EXPECT_EQ(minerAccess::liveWorkers(*m.miner), 0);

    m.openGate();
    ASSERT_EQ(gen.wait_for(30s), std::future_status::ready);
    auto hashes = gen.get();
    ASSERT_TRUE(hashes) << hashes.error().Message();
    EXPECT_EQ(hashes->size(), 2u);
    EXPECT_EQ(m.height(), start + 2);
    EXPECT_FALSE(m.miner->IsMining());
    EXPECT_EQ(m.miner->NumWorkers(), 5);
    EXPECT_EQ(minerAccess::liveWorkers(*m.miner), 0);
}

TEST(GenerateNBlocks, GivesUpAfterARunOfTemplateFailures) {
    minerHarness m;
    const int32_t start = m.height();
    // A generator clock three hours ahead of the chain's: every template is too new.
    m.time->now = std::chrono::sys_seconds(std::chrono::seconds(m.h.c.now)) + 3h;
    auto r = m.miner->GenerateNBlocks(2);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error(), ErrShuttingDown);
    EXPECT_EQ(m.logs->Count(fmt::format("Failed to create new block template: {}", r.error())),
              size_t(maxTemplateFailures));
    EXPECT_EQ(m.height(), start);
    EXPECT_EQ(m.processed.load(), 0);
    EXPECT_FALSE(m.miner->IsMining());

    // Once templates work again the miner is usable.
    m.time->now = std::chrono::sys_seconds(std::chrono::seconds(m.h.c.now));
    auto ok = m.miner->GenerateNBlocks(1);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(m.height(), start + 1);
}

TEST(GenerateNBlocks, StopsAtShutdown) {
    minerHarness m;
    const int32_t start = m.height();
    // Shut down while the first block is being processed: that block counts, no
    // other is mined.
    m.closeGate();
    auto gen = std::async(std::launch::async, [&] { return m.miner->GenerateNBlocks(5); });
    m.awaitGate();
    m.quit->Close();
    m.openGate();
    ASSERT_EQ(gen.wait_for(30s), std::future_status::ready);
    auto r = gen.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrShuttingDown);
    EXPECT_EQ(m.height(), start + 1);
    EXPECT_EQ(m.processed.load(), 1);
    EXPECT_FALSE(m.miner->IsMining());

    // Already shut down: nothing is mined.
    auto again = m.miner->GenerateNBlocks(1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ErrShuttingDown);
    EXPECT_EQ(m.height(), start + 1);
}

// The count of a request reserves nothing: a generation of the most blocks that can
// be asked for ends at shut-down like any other.
TEST(GenerateNBlocks, AHugeCountReservesNothing) {
    minerHarness m;
    m.quit->Close();
    auto r = m.miner->GenerateNBlocks(std::numeric_limits<uint32_t>::max());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrShuttingDown);
    EXPECT_FALSE(m.miner->IsMining());
}

TEST(CPUMiner, WorkerCountIsCapped) {
    minerHarness m;
    m.connected = 0;  // workers idle
    EXPECT_EQ(maxNumWorkers(), 4 * defaultNumWorkers());
    m.miner->SetNumWorkers(100'000);
    EXPECT_EQ(m.miner->NumWorkers(), int32_t(maxNumWorkers()));
    m.miner->SetNumWorkers(std::numeric_limits<int32_t>::max());
    EXPECT_EQ(m.miner->NumWorkers(), int32_t(maxNumWorkers()));
    m.miner->SetNumWorkers(3);
    EXPECT_EQ(m.miner->NumWorkers(), 3);
}

// A thread the system cannot start is an error or a smaller crew, never an abort.
TEST(CPUMiner, ThreadStartFailures) {
    minerHarness m;
    m.connected = 0;  // workers idle
    m.miner->SetNumWorkers(4);
    struct {
        const char* name;
        int allowed;  // thread starts that succeed
        bool mining;
        int32_t live;
    } cases[] = {
        {"no monitor", 0, false, 0},
        {"no controller", 1, false, 0},
        {"two of four workers", 4, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        minerAccess::failThreadsAfter(*m.miner, c.allowed);
        auto err = m.miner->Start();
        EXPECT_EQ(!err, c.mining);
        EXPECT_EQ(m.miner->IsMining(), c.mining);
        EXPECT_TRUE(eventually([&] { return minerAccess::liveWorkers(*m.miner) == c.live; }));
        m.miner->Stop();
        EXPECT_EQ(minerAccess::liveWorkers(*m.miner), 0);
    }
    EXPECT_TRUE(m.logs->Contains("Failed to start the CPU miner"));
    EXPECT_TRUE(m.logs->Contains("Failed to start a CPU miner worker (2 running)"));

    minerAccess::failThreadsAfter(*m.miner, 0);
    auto r = m.miner->GenerateNBlocks(1);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed to start the CPU miner: "));
    EXPECT_FALSE(m.miner->IsMining());
    // With threads again, the miner works as before.
    minerAccess::failThreadsAfter(*m.miner, 1000);
    EXPECT_FALSE(m.miner->Start());
    EXPECT_TRUE(eventually([&] { return minerAccess::liveWorkers(*m.miner) == 4; }));
}

TEST(CPUMiner, WorkerCountChangesInContinuousMining) {
    minerHarness m;
    m.connected = 0;  // workers idle
    EXPECT_EQ(m.miner->NumWorkers(), int32_t(defaultNumWorkers()));
    EXPECT_FALSE(m.miner->IsMining());
    EXPECT_EQ(m.miner->HashesPerSecond(), 0);

    m.miner->SetNumWorkers(4);
    EXPECT_FALSE(m.miner->IsMining());  // storing a count starts nothing
    m.miner->Start();
    EXPECT_TRUE(m.logs->Contains("CPU miner started"));
    EXPECT_TRUE(eventually([&] { return minerAccess::liveWorkers(*m.miner) == 4; }));
    m.miner->Start();  // already running
    EXPECT_EQ(m.logs->Count("CPU miner started"), 1u);

    struct step {
        int32_t set;
        int32_t stored;
        int32_t live;
        bool mining;
    };
    const int32_t cpus = int32_t(defaultNumWorkers());
    const step steps[] = {
        {2, 2, 2, true},                           // the two newest stop
        {3, 3, 3, true},                           // one more starts
        {-1, cpus, cpus, true},                    // the processor count
        {1, 1, 1, true},        {0, 0, 0, false},  // stops continuous mining
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.set);
        m.miner->SetNumWorkers(s.set);
        EXPECT_EQ(m.miner->NumWorkers(), s.stored);
        EXPECT_EQ(m.miner->IsMining(), s.mining);
        EXPECT_TRUE(eventually([&] { return minerAccess::liveWorkers(*m.miner) == s.live; }))
            << minerAccess::liveWorkers(*m.miner);
    }
    EXPECT_TRUE(m.logs->Contains("CPU miner stopped"));

    // With a count of 0 a start runs the monitor and the controller alone.
    m.miner->Start();
    EXPECT_TRUE(m.miner->IsMining());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(minerAccess::liveWorkers(*m.miner), 0);
    EXPECT_EQ(m.miner->HashesPerSecond(), 0);
    m.miner->SetNumWorkers(2);
    EXPECT_TRUE(eventually([&] { return minerAccess::liveWorkers(*m.miner) == 2; }));
    m.miner->Stop();
    EXPECT_FALSE(m.miner->IsMining());
    EXPECT_EQ(minerAccess::liveWorkers(*m.miner), 0);
    m.miner->Stop();  // not running
    EXPECT_EQ(m.logs->Count("CPU miner stopped"), 2u);
    EXPECT_EQ(m.height(), m.h.c.tip()->height);
}

// Workers idle without peers or while the chain is not current, then mine blocks
// the chain accepts and report a hash rate; the miner can start again after a stop.
TEST(CPUMiner, ContinuousMiningMinesOnlyWhenConnectedAndCurrent) {
    minerHarness m;
    m.miner->SetNumWorkers(2);
    const int32_t start = m.height();
    struct gate {
        int32_t connected;
        bool current;
    };
    for (auto g : {gate{0, true}, gate{3, false}}) {
        m.connected = g.connected;
        m.current = g.current;
        m.miner->Start();
        std::this_thread::sleep_for(60ms);
        m.miner->Stop();
        EXPECT_EQ(m.height(), start) << g.connected << " " << g.current;
        EXPECT_EQ(m.processed.load(), 0);
    }

    m.connected = 1;
    m.current = true;
    m.miner->Start();
    EXPECT_TRUE(eventually([&] { return m.height() >= start + 3; }));
    EXPECT_TRUE(eventually([&] { return m.miner->HashesPerSecond() > 0; }));
    m.miner->Stop();
    EXPECT_FALSE(m.miner->IsMining());
    EXPECT_EQ(m.miner->HashesPerSecond(), 0);
    EXPECT_EQ(minerAccess::liveWorkers(*m.miner), 0);
    const int32_t end = m.height();
    // Every submission that reached the chain was accepted, or lost a race at the tip.
    EXPECT_EQ(m.logs->Count("Block submitted via CPU miner accepted"), size_t(end - start));
    EXPECT_FALSE(m.logs->Contains("Unexpected error"));
    EXPECT_FALSE(m.logs->Contains("rejected"));
    EXPECT_TRUE(m.logs->Contains("Hash speed: "));
    // Stopped means stopped.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(m.height(), end);
}

TEST(CPUMiner, HashRateIsZeroBeforeTheFirstTick) {
    Intervals iv = fastIntervals();
    iv.HashRate = 1h;
    minerHarness m(iv);
    m.miner->SetNumWorkers(1);
    m.miner->Start();
    const int32_t start = m.height();
    EXPECT_TRUE(eventually([&] { return m.height() >= start + 2; }));
    EXPECT_EQ(m.miner->HashesPerSecond(), 0);
    m.miner->Stop();
}

TEST(CPUMiner, AStaleBlockIsNeverSubmitted) {
    minerHarness m;
    auto t = m.gen->NewBlockTemplate(m.addrs[0]);
    ASSERT_TRUE(t);
    base::Ticker ticker(1h);
    ASSERT_TRUE(minerAccess::solve(*m.miner, *t->Block, t->Height, ticker, nullptr));
    auto block = vornutil::NewBlock(t->Block);
    // Another block takes the tip first.
    m.h.c.extend(1);
    const int32_t height = m.height();
    EXPECT_FALSE(minerAccess::submit(*m.miner, block));
    EXPECT_EQ(m.processed.load(), 0);
    EXPECT_EQ(m.height(), height);
    EXPECT_TRUE(m.logs->Contains(
        fmt::format("Block submitted via CPU miner with previous block {} is stale",
                    t->Block->Header.PrevBlock)));
}

TEST(CPUMiner, SubmissionOutcomesAreLogged) {
    minerHarness m;
    auto t = m.gen->NewBlockTemplate(m.addrs[0]);
    ASSERT_TRUE(t);
    // A copy three hours ahead of the clock, with a coinbase of its own: a rule error.
    auto early = std::make_shared<wire::MsgBlock>(*t->Block);
    early->Transactions[0] = std::make_shared<wire::MsgTx>(*early->Transactions[0]);
    early->Header.Timestamp += 3h;
    base::Ticker ticker(1h);
    ASSERT_TRUE(minerAccess::solve(*m.miner, *early, t->Height, ticker, nullptr));
    EXPECT_FALSE(minerAccess::submit(*m.miner, vornutil::NewBlock(early)));
    EXPECT_TRUE(m.logs->Contains("Block submitted via CPU miner rejected: "));
    EXPECT_FALSE(m.logs->Contains("Unexpected error"));

    ASSERT_TRUE(minerAccess::solve(*m.miner, *t->Block, t->Height, ticker, nullptr));
    EXPECT_TRUE(minerAccess::submit(*m.miner, vornutil::NewBlock(t->Block)));
    EXPECT_EQ(m.processed.load(), 2);
    EXPECT_EQ(m.h.c.chain->BestSnapshot()->Hash, t->Block->BlockHash());
}

// A search on a target no hash meets, left by the reason each case gives.
TEST(CPUMiner, SearchAbandonsAStaleBlockAtTheTick) {
    struct tc {
        const char* name;
        bool moveTip;
        bool poolChanged;
        base::Duration staleAge;
        bool abandoned;  // otherwise it searches on until quit
    };
    const tc cases[] = {
        {"new best block", true, false, 1h, true},
        {"pool changed, block old enough", false, true, 0s, true},
        {"pool changed, block young", false, true, 1h, false},
        {"nothing changed", false, false, 0s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Intervals iv = fastIntervals();
        iv.StaleTxAge = c.staleAge;
        minerHarness m(iv);
        auto t = m.gen->NewBlockTemplate(m.addrs[0]);
        ASSERT_TRUE(t);
        t->Block->Header.Bits = 0x01003456;  // expands to zero
        base::Ticker ticker(10ms);
        auto quit = base::MakeChan<std::monostate>();
        {
            std::lock_guard lk(m.source->mu);
            m.source->lastUpdatedReads = 0;
        }
        auto solving = std::async(std::launch::async, [&] {
            return minerAccess::solve(*m.miner, *t->Block, t->Height, ticker, quit.get());
        });
        // Change things once the search has read the pool's time.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lk(m.source->mu);
            return m.source->lastUpdatedReads > 0;
        }));
        if (c.moveTip) m.h.c.extend(1);
        if (c.poolChanged) m.source->setLastUpdated(std::chrono::system_clock::now());
        bool ended = solving.wait_for(c.abandoned ? 30s : 100ms) == std::future_status::ready;
        EXPECT_EQ(ended, c.abandoned);
        quit->Close();
        ASSERT_EQ(solving.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(solving.get());
    }
}

}  // namespace
}  // namespace cpuminer
