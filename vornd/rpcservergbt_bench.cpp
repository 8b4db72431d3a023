// getblocktemplate answered from the kept template of a 5,000-transaction pool,
// beside making a new template of the same pool: what keeping the template saves
// a miner that polls.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "mempool/pooltest_test.h"
#include "mining/mining.h"
#include "vornd/config.h"
#include "vornd/rpcserver.h"
#include "vornd/rpcservertestutil_test.h"

namespace vornd {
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

// A chain, a pool of kPoolTxs signed one-input spends, its generator and a server.
struct gbtEnv {
    gbtEnv() : c(benchParams()) {
        if (c.open()) std::abort();
        const int fanOuts = (kPoolTxs + kOutputsPerFanOut - 1) / kOutputsPerFanOut;
        c.extend(fanOuts + 10);
        std::vector<std::shared_ptr<wire::MsgTx>> funding;
        for (int i = 0; i < fanOuts; ++i) {
            coin cb = c.matureCoinbase();
            funding.push_back(c.spend({cb}, std::vector<int64_t>(kOutputsPerFanOut, 1'000'000)));
        }
        c.connect(funding);
        pool = std::make_shared<mempool::TxPool>(
            mempool::pooltest::configFor(*c.chain, c.params, mempool::pooltest::testPolicy()));
        int n = 0;
        for (const auto& f : funding) {
            for (const auto& co : testChain::coinsOf(*f, c.tip()->height, payKind::p2pkh)) {
                if (n++ == kPoolTxs) break;
                auto tx = vornutil::NewTx(c.spend({co}, {499'000, 499'000}));
                if (!pool->ProcessTransaction(tx, false, false, 0)) std::abort();
            }
        }
        mining::Policy mp;
        mp.BlockMaxSize = 32'000'000;
        mp.TxMinFreeFee = vornutil::Amount(1000);
        gen = mining::NewBlkTmplGenerator(mp, c.params, pool, c.chain, c.chain->timeSource,
                                          c.chain->sigCache, c.chain->hashCache);
        auto opts = std::make_shared<config>();
        opts->regtest = true;
        vornd::cfg = opts;
        rpcserverConfig rc;
        rc.ChainParams = &c.params;
        rc.Chain = c.chain.get();
        rc.TimeSource = c.chain->timeSource;
        rc.Generator = gen.get();
        rc.ConnMgr = std::make_shared<fakeConnMgr>();
        rc.SyncMgr = std::make_shared<fakeSyncMgr>();
        srv = std::move(*newRPCServer(std::move(rc)));
    }

    testChain c;
    std::shared_ptr<mempool::TxPool> pool;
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
    const std::string body = R"({"jsonrpc":"1.0","id":1,"method":"getblocktemplate","params":[]})";
    std::string first = e.srv->jsonRPCReply(body, true, closed);
    if (first.find("\"transactions\":[{") == std::string::npos) {
        state.SkipWithError("no template");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(e.srv->jsonRPCReply(body, true, closed));
    state.counters["reply_bytes"] = double(first.size());
}
BENCHMARK(BM_GetBlockTemplateKept)->Unit(benchmark::kMillisecond);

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
}  // namespace vornd
