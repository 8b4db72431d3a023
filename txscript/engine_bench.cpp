/*
 * Benchmarks the script engine and the signature hashing and verification beneath it. Each fixture
 * builds, outside the timed loops, a locking script, a transaction spending it and a fork-id
 * signature. The order within a fixture matters: the signature is made over the finished locking
 * script and goes into the unlocking script last. The multisig benchmarks split one cost into the
 * full input, the verifications alone, and the verifications with key parsing.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "txscript/engine.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"
#include "txscript/testsigner_test.h"

namespace txscript {
namespace {

// The length byte doubles as the push opcode, which works for 1 to 75 bytes: a 33-byte compressed
// key becomes 0x21 and the key. Longer data would need one of the OP_PUSHDATA forms, since 76 is
// already OP_PUSHDATA1.
base::Bytes pushOf(base::ByteSpan d) {
    base::Bytes out(d.size() + 1);
    out[0] = static_cast<uint8_t>(d.size());
    std::copy(d.begin(), d.end(), out.begin() + 1);
    return out;
}

struct p2pkhFixture {
    testing::PrivKey key{7};
    wire::MsgTx tx{2};
    base::Bytes pkScript;
    std::shared_ptr<TxSigHashes> sh;

    p2pkhFixture() {
        wire::TxIn in;
        in.PreviousOutPoint.Hash.bytes.fill(3);
        tx.TxIn.push_back(in);
        tx.TxOut.push_back(wire::TxOut{900, {OP_1}, {}});
        base::Bytes pub = key.PubCompressed();
        // HASH160 of the key, computed by the engine's own opcode.
        base::Bytes prog = pushOf(pub);
        prog.push_back(OP_HASH160);
        // The unlocking script is still empty here, so stepping begins in prog: the first step
        // pushes the key, the second replaces it with its 20-byte hash, which is then the top of
        // the stack.
        auto vm = *NewEngine(prog, tx, 0, 0, nullptr, nullptr, nullptr, 0);
        (void)vm->Step();
        (void)vm->Step();
        base::Bytes h = vm->GetStack().back();
        pkScript = {OP_DUP, OP_HASH160, OP_DATA_20};
        pkScript.insert(pkScript.end(), h.begin(), h.end());
        pkScript.push_back(OP_EQUALVERIFY);
        pkScript.push_back(OP_CHECKSIG);
        sh = NewTxSigHashes(tx);
        const uint32_t ht = SigHashAll | SigHashForkID;
        // The fork-id digest commits to the amount being spent, so the 1000 here has to equal the
        // 1000 that verify passes to the engine. It does not cover the unlocking scripts, so sh
        // stays valid when the signature is put in below.
        auto digest = *calcSignatureHash(*parseScript(pkScript), sh.get(), ht, tx, 0, 1000, true);
        base::Bytes sig = key.SignECDSA(digest);
        sig.push_back(static_cast<uint8_t>(ht));
        tx.TxIn[0].SignatureScript = pushOf(sig);
        base::Bytes pp = pushOf(pub);
        // The key is pushed after the signature so that it lies on top, where OP_DUP and
        // OP_HASH160 look for it.
        tx.TxIn[0].SignatureScript.insert(tx.TxIn[0].SignatureScript.end(), pp.begin(), pp.end());
    }

    bool verify(SigCache* cache) const {
        auto vm = NewEngine(pkScript, tx, 0, StandardVerifyFlags, cache, sh.get(), nullptr, 1000);
        return vm && !(*vm)->Execute();
    }
};

void BM_P2PKHColdSigCache(benchmark::State& state) {
    p2pkhFixture f;
    for (auto _ : state) {
        state.PauseTiming();
        // A new cache in each round makes the signature miss every time; building it is kept out
        // of the timing.
        SigCache cache(16);
        state.ResumeTiming();
        if (!f.verify(&cache)) state.SkipWithError("verification failed");
    }
}
BENCHMARK(BM_P2PKHColdSigCache);

void BM_P2PKHWarmSigCache(benchmark::State& state) {
    p2pkhFixture f;
    SigCache cache(16);
    // This untimed run stores the signature, so the timed ones find it in the cache.
    f.verify(&cache);
    for (auto _ : state) {
        if (!f.verify(&cache)) state.SkipWithError("verification failed");
    }
}
BENCHMARK(BM_P2PKHWarmSigCache);

// The same on every core at once, each thread with its own input and cache, as the
// workers of a block's scripts run: what they share in the libraries shows here.
void BM_P2PKHWarmSigCacheOnEveryCore(benchmark::State& state) { BM_P2PKHWarmSigCache(state); }
// hardware_concurrency may return 0 when the count is unknown, hence the minimum of one thread.
// Wall time is used because CPU time adds up over the threads.
BENCHMARK(BM_P2PKHWarmSigCacheOnEveryCore)
    ->Threads(int(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

void BM_ForkIdSigHash10x10(benchmark::State& state) {
    wire::MsgTx tx(2);
    for (int i = 0; i < 10; i++) {
        wire::TxIn in;
        in.PreviousOutPoint.Hash.bytes.fill(static_cast<uint8_t>(i));
        in.PreviousOutPoint.Index = i;
        in.SignatureScript = base::Bytes(107, 0x30);
        tx.TxIn.push_back(in);
        tx.TxOut.push_back(wire::TxOut{1000 + i, base::Bytes(25, 0x76), {}});
    }
    base::Bytes code = {OP_DUP, OP_HASH160, OP_DATA_20};
    code.insert(code.end(), 20, 0x55);
    code.push_back(OP_EQUALVERIFY);
    code.push_back(OP_CHECKSIG);
    auto pops = *parseScript(code);
    auto sh = NewTxSigHashes(tx);
    for (auto _ : state) {
        // The mid-states in sh are built once above, so the loop times the per-input work for
        // input 5 alone.
        auto h = calcSignatureHash(pops, sh.get(), SigHashAll | SigHashForkID, tx, 5, 1000, true);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_ForkIdSigHash10x10);

// The mid-states themselves, computed once per transaction.
void BM_NewTxSigHashes10x10(benchmark::State& state) {
    wire::MsgTx tx(2);
    for (int i = 0; i < 10; i++) {
        wire::TxIn in;
        in.PreviousOutPoint.Index = i;
        tx.TxIn.push_back(in);
        tx.TxOut.push_back(wire::TxOut{1000 + i, base::Bytes(25, 0x76), {}});
    }
    for (auto _ : state) benchmark::DoNotOptimize(NewTxSigHashes(tx));
}
BENCHMARK(BM_NewTxSigHashes10x10);

// A 1-of-20 multisig input whose signature matches the first key, so the engine
// tries every key from the last: twenty verifications, no signature cache.
struct multisigFixture {
    std::vector<std::unique_ptr<testing::PrivKey>> keys;
    wire::MsgTx tx{2};
    base::Bytes pkScript;
    std::shared_ptr<TxSigHashes> sh;
    chainhash::Hash digest;
    base::Bytes sig;

    multisigFixture() {
        wire::TxIn in;
        in.PreviousOutPoint.Hash.bytes.fill(4);
        tx.TxIn.push_back(in);
        tx.TxOut.push_back(wire::TxOut{900, {OP_1}, {}});
        pkScript = {OP_1};
        for (int i = 0; i < 20; i++) {
            keys.push_back(std::make_unique<testing::PrivKey>(200 + i));
            base::Bytes p = pushOf(keys.back()->PubCompressed());
            pkScript.insert(pkScript.end(), p.begin(), p.end());
        }
        pkScript.push_back(OP_DATA_1);  // 20 has no small-number opcode
        pkScript.push_back(20);
        pkScript.push_back(OP_CHECKMULTISIG);
        sh = NewTxSigHashes(tx);
        const uint32_t ht = SigHashAll | SigHashForkID;
        digest = *calcSignatureHash(*parseScript(pkScript), sh.get(), ht, tx, 0, 1000, true);
        sig = keys[0]->SignECDSA(digest);
        sig.push_back(static_cast<uint8_t>(ht));
        // OP_CHECKMULTISIG pops one item beyond the signatures, so an empty one is pushed before
        // them.
        tx.TxIn[0].SignatureScript = {OP_0};
        base::Bytes ps = pushOf(sig);
        tx.TxIn[0].SignatureScript.insert(tx.TxIn[0].SignatureScript.end(), ps.begin(), ps.end());
    }
};

void BM_Multisig1of20Input(benchmark::State& state) {
    multisigFixture f;
    // A bare 1-of-20 is far above the standard signature-check density; the rule
    // is not what is measured here.
    const ScriptFlags flags = StandardVerifyFlags & ~ScriptVerifyInputSigChecks;
    for (auto _ : state) {
        auto vm = NewEngine(f.pkScript, f.tx, 0, flags, nullptr, f.sh.get(), nullptr, 1000);
        if (!vm || (*vm)->Execute()) state.SkipWithError("verification failed");
    }
}
BENCHMARK(BM_Multisig1of20Input);

// The twenty verifications alone, on parsed keys and signature.
void BM_Multisig1of20BareVerifications(benchmark::State& state) {
    multisigFixture f;
    std::vector<PublicKey> keys;
    for (const auto& k : f.keys) keys.push_back(*ParsePubKey(k->PubCompressed()));
    // The last byte is the hash type, which is not part of the DER encoding.
    Signature sig = *ParseDERSignature(base::ByteSpan(f.sig.data(), f.sig.size() - 1));
    for (auto _ : state) {
        for (const auto& k : keys) benchmark::DoNotOptimize(Verify(sig, f.digest, k));
    }
}
BENCHMARK(BM_Multisig1of20BareVerifications);

// The same with the keys parsed each time, as the engine must (a compressed key is
// decompressed on parsing).
void BM_Multisig1of20ParseAndVerify(benchmark::State& state) {
    multisigFixture f;
    std::vector<base::Bytes> pubs;
    // The keys are serialized before the loop, so the extra time over the previous benchmark is
    // that of parsing.
    for (const auto& k : f.keys) pubs.push_back(k->PubCompressed());
    Signature sig = *ParseDERSignature(base::ByteSpan(f.sig.data(), f.sig.size() - 1));
    for (auto _ : state) {
        for (const auto& p : pubs) benchmark::DoNotOptimize(Verify(sig, f.digest, *ParsePubKey(p)));
    }
}
BENCHMARK(BM_Multisig1of20ParseAndVerify);

}  // namespace
}  // namespace txscript
