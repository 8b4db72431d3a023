// Acceptance of pre-signed one-in, two-out P2PKH transactions, each spending its
// own confirmed output from the real chain's cache, beside one ECDSA verification
// of the same kind; the same from many threads into one pool, beside verifications
// on as many threads; and a block template from a pool of 100,000 such transactions.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "mempool/pooltest_test.h"
#include "mining/mining.h"
#include "txscript/sighash.h"
#include "vornec/pubkey.h"
#include "vornec/signature.h"

namespace mempool {
namespace {

using pooltest::coin;
using pooltest::payKind;
using pooltest::testChain;

constexpr int kAcceptTxs = 5'000;
constexpr int kParallelAcceptTxs = 48'000;
constexpr int kTemplateTxs = 100'000;
constexpr int kOutputsPerFanOut = 2'000;

chaincfg::Params benchParams() {
    chaincfg::Params p = blockchain::enginetest::testParams();
    // The excessive block size, not the adaptive limit, bounds the template.
    p.ABLAForkHeight = 1'000'000;
    return p;
}

// A chain holding confirmed outputs of 1,000,000 satoshi, and a signed spend of
// each into two outputs.
struct benchEnv {
    explicit benchEnv(int n) : c(benchParams()) {
        c.cacheSize = 1ull << 30;
        auto err = c.open([](blockchain::Config& cfg) {
            cfg.SigCache = txscript::NewSigCache(2 * kTemplateTxs);
            cfg.HashCache = txscript::NewHashCache(2 * kTemplateTxs);
        });
        if (err) std::abort();
        const int fanOuts = (n + kOutputsPerFanOut - 1) / kOutputsPerFanOut;
        c.extend(fanOuts + 10);
        std::vector<std::shared_ptr<wire::MsgTx>> funding;
        for (int i = 0; i < fanOuts; ++i) {
            coin cb = c.matureCoinbase();
            std::vector<int64_t> values(kOutputsPerFanOut, 1'000'000);
            funding.push_back(c.spend({cb}, values));
        }
        c.connect(funding);
        for (const auto& f : funding) {
            for (const auto& co : testChain::coinsOf(*f, c.tip()->height, payKind::p2pkh)) {
                if (int(txs.size()) == n) break;
                txs.push_back(vornutil::NewTx(c.spend({co}, {499'000, 499'000})));
            }
        }
    }

    // With twoPass, the pool is not told of the chain's tip and changes, so every
    // transaction takes the lock before and after its scripts.
    std::shared_ptr<TxPool> newPool(bool twoPass = false) {
        auto cfg = pooltest::configFor(*c.chain, c.params, pooltest::testPolicy());
        if (twoPass) {
            cfg.CurrentTip = nullptr;
            cfg.UtxoSetChanges = nullptr;
        }
        return std::make_shared<TxPool>(std::move(cfg));
    }

    testChain c;
    std::vector<std::shared_ptr<vornutil::Tx>> txs;
};

benchEnv& acceptEnv() {
    static benchEnv env(kAcceptTxs);
    return env;
}

void BM_AcceptP2PKH(benchmark::State& state) {
    auto& env = acceptEnv();
    // A fresh pool and cold signature cache each run, so every transaction is
    // checked in full.
    env.c.chain->sigCache = txscript::NewSigCache(2 * kTemplateTxs);
    auto pool = env.newPool();
    size_t i = 0;
    for (auto _ : state) {
        auto r = pool->ProcessTransaction(env.txs[i++ % env.txs.size()], true, true, 1);
        benchmark::DoNotOptimize(r);
    }
    state.counters["tx/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AcceptP2PKH)->Iterations(kAcceptTxs)->Unit(benchmark::kMicrosecond);

benchEnv& parallelAcceptEnv() {
    static benchEnv env(kParallelAcceptTxs);
    return env;
}

// Callers submitting at once into one pool, each its own share of the transactions,
// as the JSON-RPC handlers do; the threads' counts add up to the whole rate. twoPass:1
// is the road of a transaction with pool parents, for the same transactions.
void BM_AcceptP2PKHParallel(benchmark::State& state) {
    auto& env = parallelAcceptEnv();
    static std::shared_ptr<TxPool> pool;
    const auto threads = size_t(state.threads());
    const size_t share = env.txs.size() / threads;
    if (state.thread_index() == 0) {
        env.c.chain->sigCache = txscript::NewSigCache(2 * kParallelAcceptTxs);
        pool = env.newPool(state.range(0) == 1);
    }
    size_t i = size_t(state.thread_index()) * share;
    size_t rejected = 0;
    for (auto _ : state) {
        auto r = pool->ProcessTransaction(env.txs[i++], true, false, 1);
        if (!r) ++rejected;
    }
    if (rejected) state.SkipWithError("a transaction was refused");
    state.counters["tx/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AcceptP2PKHParallel)
    ->Iterations(kParallelAcceptTxs / 16)
    ->ArgName("twoPass")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The one signature of such a transaction: parse, digest already known, verify.
void BM_VerifyOneSignature(benchmark::State& state) {
    auto& env = acceptEnv();
    const auto& tx = *env.txs[0]->MsgTx();
    auto view = env.c.chain->FetchUtxoView(*env.txs[0]);
    auto entry = view->LookupEntry(tx.TxIn[0].PreviousOutPoint);
    auto pops = *txscript::parseScript(entry->PkScript());
    auto sh = txscript::NewTxSigHashes(tx);
    const uint32_t hashType = txscript::SigHashAll | txscript::SigHashForkID;
    auto digest =
        *txscript::calcSignatureHash(pops, sh.get(), hashType, tx, 0, entry->Amount(), true);
    // The signature script is <sig+type> <pubkey>.
    const auto& script = tx.TxIn[0].SignatureScript;
    const size_t sigLen = script[0];
    base::Bytes sig(script.begin() + 1, script.begin() + 1 + sigLen - 1);
    base::Bytes pub(script.begin() + 2 + sigLen, script.end());
    for (auto _ : state) {
        auto s = vornec::ParseDERSignature(sig, vornec::S256());
        auto k = vornec::ParsePubKey(pub, vornec::S256());
        bool ok = s && k && s->Verify(digest.bytes, *k);
        if (!ok) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(ok);
    }
    state.counters["verifies/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyOneSignature)->Unit(benchmark::kMicrosecond);
// On every core: the limit the parallel acceptance is held against.
BENCHMARK(BM_VerifyOneSignature)
    ->Threads(int(std::thread::hardware_concurrency()))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Template100k(benchmark::State& state) {
    static benchEnv env(kTemplateTxs);
    static std::shared_ptr<TxPool> pool = [] {
        auto p = env.newPool();
        for (const auto& tx : env.txs) {
            if (!p->ProcessTransaction(tx, true, false, 1)) std::abort();
        }
        return p;
    }();
    mining::Policy mp;
    mp.BlockMaxSize = 32'000'000;
    mp.BlockPrioritySize = 0;
    mp.TxMinFreeFee = vornutil::Amount(1000);
    auto gen =
        mining::NewBlkTmplGenerator(mp, env.c.params, pool, env.c.chain, env.c.chain->timeSource,
                                    env.c.chain->sigCache, env.c.chain->hashCache);
    size_t included = 0;
    for (auto _ : state) {
        auto t = gen->NewBlockTemplate(nullptr);
        if (!t) {
            state.SkipWithError(t.error().Message().c_str());
            break;
        }
        included = t->Block->Transactions.size() - 1;
    }
    state.counters["txs"] = double(included);
    state.counters["per_tx"] =
        benchmark::Counter(double(included) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Template100k)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mempool
