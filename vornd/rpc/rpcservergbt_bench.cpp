// getblocktemplate answered from the kept template of a 5,000-transaction pool,
// beside the same request answered with a template made anew, and beside making the
// template alone: what keeping the template saves a miner that polls.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mempool/pooltest_test.h"
#include "mining/mining.h"
#include "txscript/sigcache.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcservergbt.h"
#include "vornd/rpc/rpcservertestutil_test.h"

namespace vornd::rpc {

using vornd::config::config;
using vornd::config::defaultSigCacheMaxSize;
using vornd::config::setLogLevels;

// Drops the kept template, so the next request makes a new one.
struct gbtAccess {
    static void drop(gbtWorkState& st) {
        std::lock_guard lk(st.mu_);
        st.template_.reset();
    }
};

namespace {

using blockchain::enginetest::coin;
using mempool::pooltest::payKind;
using mempool::pooltest::testChain;

constexpr int kPoolTxs = 5'000;
constexpr int kOutputsPerFanOut = 1'000;

chaincfg::Params benchParams() {
    chaincfg::Params p = blockchain::enginetest::testParams();
    p.ABLAForkHeight = 1'000'000;
    return p;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "getblocktemplate bench: %s\n", why.c_str());
    std::abort();
}

// A chain, a pool of kPoolTxs signed one-input spends, its generator and a server.
struct gbtEnv {
    gbtEnv() : c(benchParams()) {
        setLogLevels("warn");
        // One signature cache for the chain, the pool and the generator, as in the node.
        if (auto err = c.open([this](blockchain::Config& cfg) { cfg.SigCache = sigCache; }))
            fail(err.Message());
        const int fanOuts = (kPoolTxs + kOutputsPerFanOut - 1) / kOutputsPerFanOut;
        c.extend(fanOuts + 10);
        std::vector<std::shared_ptr<wire::MsgTx>> funding;
        for (int i = 0; i < fanOuts; ++i) {
            coin cb = c.matureCoinbase();
            funding.push_back(c.spend({cb}, std::vector<int64_t>(kOutputsPerFanOut, 1'000'000)));
        }
        c.connect(funding);
        // The pool shares it too: its checks then spare the generator's and the chain's.
        auto pc = mempool::pooltest::configFor(*c.chain, c.params, mempool::pooltest::testPolicy());
        pc.SigCache = sigCache;
        pool = std::make_shared<mempool::TxPool>(pc);
        int n = 0;
        for (const auto& f : funding) {
            for (const auto& co : testChain::coinsOf(*f, c.tip()->height, payKind::p2pkh)) {
                if (n++ == kPoolTxs) break;
                auto tx = vornutil::NewTx(c.spend({co}, {499'000, 499'000}));
                auto r = pool->ProcessTransaction(tx, false, false, 0);
                if (!r) fail(r.error().Message());
            }
        }
        if (pool->Count() != kPoolTxs) fail("pool of " + std::to_string(pool->Count()));
        // The generator keeps a reference to the policy: it lives as long as the env.
        mp.BlockMaxSize = 32'000'000;
        mp.TxMinFreeFee = vornutil::Amount(1000);
        gen = mining::NewBlkTmplGenerator(mp, c.params, pool, c.chain, c.chain->timeSource,
                                          sigCache, c.chain->hashCache);
        auto opts = std::make_shared<config>();
        opts->regtest = true;
        vornd::config::cfg = opts;
        rpcserverConfig rc;
        rc.ChainParams = &c.params;
        rc.Chain = c.chain.get();
        rc.TimeSource = c.chain->timeSource;
        rc.Generator = gen.get();
        rc.ConnMgr = std::make_shared<fakeConnMgr>();
        rc.SyncMgr = std::make_shared<fakeSyncMgr>();
        srv = std::move(*newRPCServer(std::move(rc)));
    }

    // The reply to a template request; aborts unless it holds the whole pool.
    std::string request(const closeChan& closed) {
        std::string r = srv->jsonRPCReply(body, true, closed);
        size_t txs = 0;
        for (size_t at = r.find("\"data\":"); at != std::string::npos;
             at = r.find("\"data\":", at + 1))
            ++txs;
        if (txs != size_t(kPoolTxs))
            fail("template of " + std::to_string(txs) + ": " + r.substr(0, 300));
        return r;
    }

    static constexpr std::string_view body =
        R"({"jsonrpc":"1.0","id":1,"method":"getblocktemplate","params":[]})";
    testChain c;
    std::shared_ptr<txscript::SigCache> sigCache = txscript::NewSigCache(defaultSigCacheMaxSize);
    std::shared_ptr<mempool::TxPool> pool;
    mining::Policy mp;
    std::shared_ptr<mining::BlkTmplGenerator> gen;
    std::unique_ptr<rpcServer> srv;
};

gbtEnv& env() {
    static gbtEnv e;
    return e;
}

void BM_GetBlockTemplateKept(benchmark::State& state) {
    auto& e = env();
    const closeChan closed = newCloseChan();
    const std::string first = e.request(closed);
    for (auto _ : state) benchmark::DoNotOptimize(e.srv->jsonRPCReply(e.body, true, closed));
    state.counters["reply_bytes"] = double(first.size());
}
BENCHMARK(BM_GetBlockTemplateKept)->Unit(benchmark::kMillisecond);

// The same request and reply with no template kept: the server makes one every time.
void BM_GetBlockTemplateRemade(benchmark::State& state) {
    auto& e = env();
    const closeChan closed = newCloseChan();
    const std::string first = e.request(closed);
    for (auto _ : state) {
        state.PauseTiming();
        gbtAccess::drop(e.srv->GBT());
        state.ResumeTiming();
        benchmark::DoNotOptimize(e.srv->jsonRPCReply(e.body, true, closed));
    }
    state.counters["reply_bytes"] = double(first.size());
}
BENCHMARK(BM_GetBlockTemplateRemade)->Unit(benchmark::kMillisecond);

void BM_NewBlockTemplateSamePool(benchmark::State& state) {
    auto& e = env();
    size_t included = 0;
    for (auto _ : state) {
        auto t = e.gen->NewBlockTemplate(nullptr);
        if (!t) {
            state.SkipWithError(t.error().Message().c_str());
            break;
        }
        included = t->Block->Transactions.size() - 1;
    }
    state.counters["txs"] = double(included);
}
BENCHMARK(BM_NewBlockTemplateSamePool)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornd::rpc
