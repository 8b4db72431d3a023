// A JSON-RPC server over a real regression-test chain (low fork heights), the real
// template generator and CPU miner, and a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "blockchain/enginetest_test.h"
#include "mempool/estimatefee.h"
#include "mining/cpuminer/cpuminer.h"
#include "vornd/config/config.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcservertestutil_test.h"

namespace vornd::rpc::testing {

using vornd::config::config;

using blockchain::enginetest::coin;

// The pool as the generator sees it: descriptors the test adds and a last-update
// time it moves.
struct fakeSource final : mining::TxSource {
    bool HaveTransaction(const chainhash::Hash& h) override {
        std::lock_guard lk(mu);
        for (const auto& d : descs)
            if (d->Tx->Hash() == h) return true;
        return false;
    }
    std::chrono::system_clock::time_point LastUpdated() override {
        std::lock_guard lk(mu);
        return std::chrono::system_clock::time_point(std::chrono::seconds(lastUpdated));
    }
    // Hands out a copy of the list, so the generator can walk it without the lock while a test
    // adds more.
    std::vector<std::shared_ptr<const mining::TxDesc>> MiningDescs() override {
        std::lock_guard lk(mu);
        return descs;
    }
    void touch(int64_t t) {
        std::lock_guard lk(mu);
        lastUpdated = t;
    }
    // Public because gbtNode::add takes it to append to descs directly.
    std::mutex mu;
    std::vector<std::shared_ptr<const mining::TxDesc>> descs;
    // Zero is the epoch, older than any template, so the pool counts as unchanged until touch() is
    // called.
    int64_t lastUpdated = 0;
};

// A clock the test moves while request threads read it.
struct movingClock final : blockchain::MedianTimeSource {
    explicit movingClock(int64_t unix) : secs(unix) {}
    // Samples are dropped and the offset is zero, so time moves only when the test moves it.
    void AddTimeSample(const std::string&, std::chrono::system_clock::time_point) override {}
    std::chrono::sys_seconds AdjustedTime() const override {
        return std::chrono::sys_seconds(std::chrono::seconds(secs.load()));
    }
    std::chrono::seconds Offset() const override { return std::chrono::seconds(0); }
    void advance(std::chrono::seconds d) { secs += d.count(); }
    // Atomic, since a test advances it while request threads are reading it.
    std::atomic<int64_t> secs;
};

inline mining::Policy gbtPolicy() {
    mining::Policy p;
    p.BlockMaxSize = 1'000'000;
    p.BlockPrioritySize = 50'000;
    p.TxMinFreeFee = vornutil::Amount(1000);
    return p;
}

// A server over a real regression-test chain (low fork heights) and the real template
// generator, with a clock the test sets.
struct gbtNode {
    // Builds from the chain outwards: generator and miner need an open chain, and the server
    // config points to all of them. tweak runs last before the server is made, so it can override
    // what was set here.
    explicit gbtNode(int blocks = 25, std::function<void(rpcserverConfig&)> tweak = nullptr) {
        auto err = tc.open();
        EXPECT_FALSE(err) << err.Message();
        tc.extend(blocks);
        opts->regtest = true;
        // The config is process-wide and the destructor clears it, so only one node may be alive
        // at a time.
        vornd::config::cfg = opts;
        gen = mining::NewBlkTmplGenerator(policy, tc.params, source, tc.chain, clock,
                                          tc.chain->sigCache, tc.chain->hashCache);
        cpuminer::Config mc;
        mc.ChainParams = &tc.params;
        mc.BlockTemplateGenerator = gen;
        // Pays a different address than addMiningAddr() adds, so the two can be told apart in a
        // coinbase.
        auto payee = vornutil::NewAddressPubKeyHash(base::Bytes(20, 9), tc.params);
        EXPECT_TRUE(payee);
        mc.MiningAddrs = {*payee};
        // The miner wants to know only whether the block was an orphan, so the chain's fuller
        // result is narrowed to that. The lambda holds this node, so the miner must not outlive
        // it.
        mc.ProcessBlock = [this](std::shared_ptr<vornutil::Block> b,
                                 blockchain::BehaviorFlags f) -> base::Result<bool> {
            auto r = tc.chain->ProcessBlock(b, f);
            if (!r) return base::Fail(r.error());
            return r->IsOrphan;
        };
        // Tells the miner it has a peer and a current chain, the state in which it may work.
        mc.ConnectedCount = [] { return 1; };
        mc.IsCurrent = [] { return true; };
        miner = std::make_unique<cpuminer::CPUMiner>(mc);
        rpcserverConfig rc;
        rc.ChainParams = &tc.params;
        // Here and below, raw pointers lend the server objects that this node owns.
        rc.Chain = tc.chain.get();
        rc.TimeSource = clock;
        rc.Generator = gen.get();
        rc.CPUMiner = miner.get();
        rc.FeeEstimator = fees.get();
        rc.TxMemPool = &pool;
        rc.ConnMgr = conn;
        rc.SyncMgr = sync;
        if (tweak) tweak(rc);
        auto s = newRPCServer(std::move(rc));
        srv = std::move(*s);
    }
    // The server goes first because it holds plain pointers to the rest, then the miner, whose
    // callback uses the chain, and only then is the chain closed.
    ~gbtNode() {
        srv.reset();
        miner.reset();
        tc.close();
        vornd::config::cfg.reset();
    }
    std::string call(std::string_view params = "[]") {
        return callServer(*srv, "getblocktemplate", params);
    }
    // The whole reply, with a close signal of the test's.
    std::string callWith(std::string_view params, const closeChan& closed) {
        auto body = fmt::format(
            R"({{"jsonrpc":"1.0","id":1,"method":"getblocktemplate","params":{}}})", params);
        return srv->jsonRPCReply(body, true, closed);
    }
    void addMiningAddr() {
        auto a = vornutil::NewAddressPubKeyHash(base::Bytes(20, 7), tc.params);
        ASSERT_TRUE(a);
        // The running server sees the new address, because opts is the object the global config
        // points to.
        opts->miningAddrs.push_back(*a);
    }
    // The pool descriptor of tx spending the coins.
    void add(std::shared_ptr<wire::MsgTx> tx, const std::vector<coin>& spent) {
        // Nothing is validated: spent must list the coins of all inputs, or the fee comes out
        // wrong. The pool's update time is left alone, so a template already kept is not replaced
        // until touch() is called.
        auto d = std::make_shared<mining::TxDesc>();
        d->Tx = vornutil::NewTx(tx);
        int64_t in = 0, out = 0;
        for (const auto& c : spent) in += c.value;
        for (const auto& o : tx->TxOut) out += o.Value;
        d->Fee = in - out;
        // Whole-number division: a fee of 10,000 on 200 bytes gives 50,000 per 1000 bytes.
        d->FeePerKB = d->Fee * 1000 / tx->SerializeSize();
        d->Height = tc.tip()->height;
        std::lock_guard lk(source->mu);
        source->descs.push_back(d);
    }
    // Returns the value as it stands in the JSON, quotes included, or an empty string when the key
    // is missing. It suits strings, numbers and booleans; the first match of the key counts.
    static std::string field(const std::string& json, std::string_view key) {
        auto at = json.find(fmt::format("\"{}\":", key));
        if (at == std::string::npos) return "";
        // Skips the key, its two quotes and the colon: 13 characters for "longpollid".
        at += key.size() + 3;
        // For a string the search for the end starts at its closing quote, so a comma or brace
        // inside the text does not cut it short.
        auto end = json.find_first_of(",}", json[at] == '"' ? json.find('"', at + 1) : at);
        return json.substr(at, end - at);
    }

    blockchain::enginetest::testChain tc;
    std::shared_ptr<config> opts = std::make_shared<config>();
    mining::Policy policy = gbtPolicy();
    std::shared_ptr<fakeSource> source = std::make_shared<fakeSource>();
    // Starts from the chain's time, so tc has to be declared above it.
    std::shared_ptr<movingClock> clock = std::make_shared<movingClock>(tc.now);
    std::shared_ptr<mining::BlkTmplGenerator> gen;
    std::unique_ptr<cpuminer::CPUMiner> miner;
    std::shared_ptr<mempool::FeeEstimator> fees = mempool::NewFeeEstimator(
        mempool::DefaultEstimateFeeMaxRollback, mempool::DefaultEstimateFeeMinRegisteredBlocks);
    fakePool pool;
    std::shared_ptr<fakeConnMgr> conn = std::make_shared<fakeConnMgr>();
    std::shared_ptr<fakeSyncMgr> sync = std::make_shared<fakeSyncMgr>();
    std::unique_ptr<rpcServer> srv;
};

}  // namespace vornd::rpc::testing
