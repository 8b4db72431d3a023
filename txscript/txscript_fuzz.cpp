// Runs arbitrary bytes through parsing, disassembly and execution under the
// standard flags (and with tokens and 64-bit integers), as unlocking and
// locking script of a small fixed transaction.
#include <cstddef>
#include <cstdint>

#include "txscript/engine.h"
#include "txscript/opcode.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"

using namespace txscript;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    base::ByteSpan in(data, size);
    // The first byte splits the input into unlocking and locking script.
    size_t cut = size == 0 ? 0 : (static_cast<size_t>(data[0]) * (size - 1)) / 255 + 1;
    // With 11 bytes of input, a first byte of 0 gives cut 1 and an empty unlocking script, 128
    // gives cut 6 and five bytes for each script, and 255 gives all ten to the unlocking script.
    // Empty input makes both scripts empty.
    if (cut > size) cut = size;
    base::ByteSpan sig = in.subspan(size == 0 ? 0 : 1, cut - (size == 0 ? 0 : 1));
    base::ByteSpan pk = in.subspan(cut);

    base::Error err;
    (void)DisasmString(pk, &err);
    (void)IsPushOnlyScript(sig);
    (void)ExtractDataElements(pk);
    if (auto pops = parseScript(pk)) {
        (void)unparseScript(*pops);
        (void)removeOpcodeByData(*pops, sig.first(sig.size() < 4 ? sig.size() : 4));
    }

    // Built once and kept between runs. It must be initialised before the cache below, which
    // copies its outputs.
    static wire::MsgTx tx = [] {
        wire::MsgTx t(2);
        for (int i = 0; i < 2; i++) {
            wire::TxIn txin;
            txin.PreviousOutPoint.Hash.bytes.fill(static_cast<uint8_t>(i + 1));
            txin.PreviousOutPoint.Index = static_cast<uint32_t>(i);
            // One below the highest value, so the input is not final and the lock time set below
            // stays in force.
            txin.Sequence = 0xfffffffe;
            t.TxIn.push_back(txin);
        }
        wire::TxOut out;
        out.Value = 1000;
        out.PkScript = {OP_1};
        t.TxOut.push_back(out);
        // The first output has already been copied in, so the token data reaches the second output
        // alone.
        out.TokenData.CategoryID.fill(0x42);
        out.TokenData.BitField = wire::HAS_AMOUNT | wire::HAS_NFT;
        out.TokenData.Amount = 5;
        t.TxOut.push_back(out);
        t.LockTime = 100;
        return t;
    }();
    static UtxoCache& utxos = *[] {
        auto* c = new UtxoCache();
        // Input 0, the one executed below, spends the plain output; input 1 spends the one with
        // tokens.
        for (int i = 0; i < 2; i++) c->AddEntry(i, tx.TxOut[i]);
        return c;
    }();
    static SigCache cache(64);

    // Works on a copy, so one run's unlocking script does not carry over to the next.
    wire::MsgTx spend = tx;
    spend.TxIn[0].SignatureScript.assign(sig.begin(), sig.end());
    auto sh = NewTxSigHashes(spend);
    sh->AddTxSigHashUtxoFromUtxoCache(spend, &utxos);
    const ScriptFlags flagSets[] = {
        StandardVerifyFlags,
        StandardVerifyFlags | ScriptAllowCashTokens,
        0,
    };
    for (ScriptFlags flags : flagSets) {
        auto vm = NewEngine(pk, spend, 0, flags, &cache, sh.get(), &utxos, 1000);
        // A script pair that the engine refuses up front is an ordinary outcome, so the next flag
        // set is tried.
        if (!vm) continue;
        (void)(*vm)->DisasmPC();
        (void)(*vm)->Execute();
        (void)(*vm)->SigChecks();
    }
    return 0;
}
