// The machine's own ceiling for a block's script checks: the same verifications
// as checkBlockScripts does (1,000 one-input pay-to-key-hash spends per block), on
// N plain threads with no pool, no caches and nothing shared between them.
#include <benchmark/benchmark.h>

#include <barrier>
#include <thread>

#include "blockchain/scriptval.h"
#include "txscript/engine.h"
#include "txscript/opcode.h"
#include "txscript/scriptbuilder.h"
#include "txscript/sighash.h"
#include "txscript/testsigner_test.h"
#include "vornutil/hash160.h"
#include "wire/tokenvalidity.h"

namespace {

using namespace blockchain;

// Builds eight blocks of signed spends once, then times the verification of all of them in two
// ways. One run calls the script engine directly from threads that split each block's spends, the
// other hands whole blocks to the pooled block check. Both take their data from one lazily built
// fixture, in which blocks, views and spends run parallel by block number. A check that fails ends
// the process, so a reported rate covers only verifications that passed.
constexpr int numBlocks = 8;
constexpr int spendsPerBlock = 1000;

// Both benchmarks pass this same set; a flag given to only one of them would make their rates
// incomparable.
constexpr txscript::ScriptFlags blockFlags =
    txscript::ScriptBip16 | txscript::ScriptVerifyDERSignatures |
    txscript::ScriptVerifyCheckLockTimeVerify | txscript::ScriptVerifyStrictEncoding |
    txscript::ScriptVerifyBip143SigHash | txscript::ScriptVerifyLowS |
    txscript::ScriptVerifyNullFail | txscript::ScriptVerifyCleanStack |
    txscript::ScriptVerifySigPushOnly | txscript::ScriptVerifyCheckDataSig |
    txscript::ScriptVerifySchnorr | txscript::ScriptVerifyAllowSegwitRecovery |
    txscript::ScriptVerifyMinimalData | txscript::ScriptVerifySchnorrMultisig |
    txscript::ScriptReportSigChecks | txscript::ScriptVerifyReverseBytes |
    txscript::ScriptVerify64BitIntegers | txscript::ScriptVerifyNativeIntrospection |
    txscript::ScriptAllowCashTokens | txscript::ScriptVerifyCheckSequenceVerify;

// Aborts rather than returning an error because it also runs on worker threads, where a plain
// return would let the timing go on.
void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "scriptval_bench: %s\n", what);
        std::abort();
    }
}

struct spend {
    std::shared_ptr<vornutil::Tx> tx;
    wire::TxOut spent;
};

// Entry b of blocks, views and spends describes the same block. The transactions in spends are the
// block's own objects, held through shared pointers.
struct fixture {
    txscript::testing::PrivKey key{7};
    base::Bytes pkScript;
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    std::vector<std::unique_ptr<UtxoViewpoint>> views;  // what each block spends
    std::vector<std::vector<spend>> spends;             // by block

    fixture() {
        auto h = vornutil::Hash160(key.PubCompressed());
        // 0x14 pushes the 20 hash bytes inserted next, which makes a 25-byte script: 3 + 20 + 2.
        pkScript = {txscript::OP_DUP, txscript::OP_HASH160, 0x14};
        pkScript.insert(pkScript.end(), h.begin(), h.end());
        pkScript.push_back(txscript::OP_EQUALVERIFY);
        pkScript.push_back(txscript::OP_CHECKSIG);
        auto code = *txscript::parseScript(pkScript);
        constexpr uint32_t hashType = txscript::SigHashAll | txscript::SigHashForkID;
        // The digest commits to the spent amount, so the signature, the view entry and the spend
        // record must all use this value.
        constexpr int64_t each = 1000000;
        chainhash::Hash funding{};
        funding[0] = 1;
        for (int b = 0; b < numBlocks; b++) {
            auto mb = std::make_shared<wire::MsgBlock>();
            auto cb = std::make_shared<wire::MsgTx>(1);
            // The zero hash with the maximum index marks a coinbase input. The second script byte,
            // 3 to 10, differs by block and keeps the coinbases distinct.
            cb->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex},
                                      base::Bytes{0x01, uint8_t(b + 3)}));
            cb->AddTxOut(wire::NewTxOut(5000000000, pkScript));
            mb->Transactions.push_back(cb);
            auto view = std::make_unique<UtxoViewpoint>();
            for (int i = 0; i < spendsPerBlock; i++) {
                // Unique over all blocks, so no two spends share an outpoint: b = 2, i = 5 gives
                // 2005.
                uint32_t index = uint32_t(b * spendsPerBlock + i);
                auto tx = std::make_shared<wire::MsgTx>(2);
                tx->AddTxIn(wire::NewTxIn({funding, index}, {}));
                tx->AddTxOut(wire::NewTxOut(each - 100, pkScript));
                auto sh = txscript::NewTxSigHashes(*tx);
                auto digest =
                    *txscript::calcSignatureHash(code, sh.get(), hashType, *tx, 0, each, true);
                base::Bytes sig = key.SignECDSA(digest);
                // The signature check reads the hash type from the last byte, so it must match the
                // type used in the digest.
                sig.push_back(uint8_t(hashType));
                auto [script, err] =
                    txscript::NewScriptBuilder().AddData(sig).AddData(key.PubCompressed()).Script();
                tx->TxIn[0].SignatureScript = script;
                mb->Transactions.push_back(tx);
                view->Entries()[{funding, index}] = std::make_shared<UtxoEntry>(
                    each, wire::Script(pkScript), 1, wire::TokenData{}, txoFlags(tfCoinBase));
            }
            blocks.push_back(vornutil::NewBlock(mb));
            std::vector<spend> s;
            const auto& txs = blocks.back()->Transactions();
            // Starts at 1 to skip the coinbase, which spends no output.
            for (size_t i = 1; i < txs.size(); i++) {
                s.push_back({txs[i], wire::NewTxOut(each, pkScript)});
                txs[i]->Hash();  // not inside the timing
            }
            spends.push_back(std::move(s));
            views.push_back(std::move(view));
        }
    }
};

fixture& shared() {
    // Built on the first call and then reused. Both benchmarks call this ahead of their loops,
    // which keeps the signing of 8,000 spends out of the timing.
    static fixture f;
    return f;
}

// One spend as checkBlockScripts handles it (mid-states, spent outputs, token
// rules, the engine), with nothing cached and nothing shared.
void verifyAlone(const spend& s) {
    const wire::MsgTx& msgTx = *s.tx->MsgTx();
    auto sigHashes = txscript::NewTxSigHashes(msgTx);
    auto spent = txscript::NewUtxoCache();
    spent->AddEntry(0, s.spent);
    must(!wire::RunCashTokensValidityAlgorithm(*spent, msgTx), "tokens");
    // Adds the spent-output part to the mid-states, so the output must already be in the cache and
    // the engine must come after.
    sigHashes->AddTxSigHashUtxoFromUtxoCache(msgTx, spent.get());
    auto vm = txscript::NewEngine(s.spent.PkScript, msgTx, 0, blockFlags, nullptr, sigHashes.get(),
                                  spent.get(), s.spent.Value);
    // The engine is tested first, so a failed creation is never dereferenced; Execute returns an
    // error that is true on failure.
    must(bool(vm) && !(*vm)->Execute(), "verify");
}

// N threads, each with a fixed share of the spends. Argument 1 selects how they
// meet: 0 once at the end of all blocks (the ceiling), 1 at the end of every block
// (as a block's checks must join before the next block).
void BM_ScriptChecksPlainThreads(benchmark::State& state) {
    fixture& f = shared();
    const size_t n = size_t(state.range(0));
    const bool perBlock = state.range(1) != 0;
    for (auto _ : state) {
        // One place more than the workers, for the thread that starts them.
        std::barrier meet(std::ptrdiff_t(n + 1));
        std::vector<std::thread> threads;
        threads.reserve(n);
        for (size_t t = 0; t < n; t++) {
            // t is copied because the loop changes it; the rest is captured by reference and
            // outlives the threads, which are joined within the iteration.
            threads.emplace_back([&, t] {
                for (const auto& block : f.spends) {
                    // Neighbouring shares meet exactly, so each spend is verified once even when n
                    // does not divide the block. With 1,000 spends and n = 15, thread 0 takes 0 to
                    // 65 and thread 1 takes 66 to 132.
                    size_t from = block.size() * t / n, to = block.size() * (t + 1) / n;
                    for (size_t i = from; i < to; i++) verifyAlone(block[i]);
                    if (perBlock) meet.arrive_and_wait();
                }
            });
        }
        if (perBlock) {
            // Must arrive as often as each worker does, once per block, or the workers would stay
            // blocked and the joins below would never return.
            for (size_t b = 0; b < f.spends.size(); b++) meet.arrive_and_wait();
        }
        for (auto& t : threads) t.join();
    }
    int64_t inputs = 0;
    // Counts a single pass, 8,000 inputs; the counter type multiplies by the iterations before
    // dividing by the time.
    for (const auto& s : f.spends) inputs += int64_t(s.size());
    state.counters["inputs/s"] =
        benchmark::Counter(double(inputs), benchmark::Counter::kIsIterationInvariantRate);
}
// Wall-clock time is needed because the measuring thread mostly waits while others do the work.
BENCHMARK(BM_ScriptChecksPlainThreads)
    ->ArgsProduct({{1, 2, 4, 8, 15}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// checkBlockScripts over the same blocks on a pool of N, with empty caches each
// time: the pool's run against the plain threads above.
void BM_ScriptChecksPool(benchmark::State& state) {
    fixture& f = shared();
    // Created outside the loop, so starting the workers is not timed, whereas the plain run starts
    // its threads inside each iteration.
    base::WorkerPool pool(size_t(state.range(0)));
    int64_t inputs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // New caches for each iteration, since signatures kept from the previous pass would be
        // found again instead of verified.
        auto sigCache = txscript::NewSigCache(100000);
        auto hashCache = txscript::NewHashCache(100000);
        state.ResumeTiming();
        for (size_t i = 0; i < f.blocks.size(); i++) {
            // Each call returns before the next block starts, as in the plain run with a meeting
            // per block. The first zero leaves the block's signature checks unlimited.
            must(!checkBlockScripts(*f.blocks[i], *f.views[i], blockFlags, sigCache.get(),
                                    hashCache.get(), 0, 0, pool),
                 "scripts");
        }
    }
    for (const auto& s : f.spends) inputs += int64_t(s.size());
    state.counters["inputs/s"] =
        benchmark::Counter(double(inputs), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScriptChecksPool)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
