/*
 * Checks signature verification in the script engine and the caches that back it, from whole
 * scripts down to single encodings. Script tests take the transaction from fixtureTx, have signer
 * produce a signature for input 0, wrap it with pushOf and pass it to runInput, which returns the
 * engine's error and its signature-check count. Signing and running must agree on amount, script
 * code, hash type and digest rule; several cases break that agreement on purpose. The encoding
 * tests call the check functions directly with hand-made bytes. The later tests overfill the
 * signature and hash caches, partly from several threads, and check the size bound and which
 * entries survive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "txscript/engine.h"
#include "txscript/error.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"
#include "txscript/testsigner_test.h"
#include "txscript/testutil_test.h"

namespace txscript {
namespace {

using testing::Asm;
using testing::PrivKey;
using E = ErrorCode;

// The decode result is dereferenced without a test, so the text must be valid hex with an even
// number of digits.
base::Bytes hex(std::string_view s) { return *base::HexDecode(s); }
base::Bytes cat(base::Bytes a, base::ByteSpan b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Builds the script bytes that push d. Up to 75 bytes the length itself is the opcode, so a
// 33-byte key becomes 0x21 plus the key; longer data gets OP_PUSHDATA1 and a one-byte length,
// which limits d to 255 bytes. Empty data becomes the single byte 0x00, which is OP_0. One-byte
// values are not turned into OP_1 to OP_16, so callers that want those opcodes write them out.
base::Bytes pushOf(base::ByteSpan d) {
    base::Bytes out;
    if (d.size() < OP_PUSHDATA1) {
        out.push_back(static_cast<uint8_t>(d.size()));
    } else {
        out = {OP_PUSHDATA1, static_cast<uint8_t>(d.size())};
    }
    return cat(out, d);
}

// Value of the output being spent. The fork-id digest commits to it, so signer and runInput both
// use this constant; if one of them used another number, good fork-id signatures would fail.
constexpr int64_t amount = 5000;

// A two-input, two-output transaction; input 0 is the one verified.
wire::MsgTx fixtureTx() {
    wire::MsgTx tx(2);
    for (int i = 0; i < 2; i++) {
        wire::TxIn in;
        // The two inputs get different previous hashes, filled with 0x20 and 0x21, so they spend
        // distinct outpoints. With two outputs, a SigHashSingle signature on input 0 has an output
        // at the same index to commit to.
        in.PreviousOutPoint.Hash.bytes.fill(static_cast<uint8_t>(0x20 + i));
        in.PreviousOutPoint.Index = i;
        in.Sequence = 0xfffffffe;
        tx.TxIn.push_back(in);
        wire::TxOut out;
        out.Value = 1000 * (i + 1);
        out.PkScript = {OP_1};
        tx.TxOut.push_back(out);
    }
    return tx;
}

// Bundles the choices that shape one signature. The key is held by reference and must outlive the
// signer; the tests mostly use a temporary signer that lives for a single sign call.
struct signer {
    const PrivKey& key;
    bool schnorr;
    uint32_t hashType;
    bool forkid;
    // Optional precomputed mid-states. When null, sign builds them from the transaction it is
    // given, so they can't be stale after the transaction changes.
    const TxSigHashes* sh = nullptr;

    // Signs input 0 only. The script code has to be what the engine will hash at the signature
    // opcode: the whole locking script, or the part after the last executed OP_CODESEPARATOR. It
    // must also parse, because the result is dereferenced unchecked.
    base::Bytes sign(const wire::MsgTx& tx, base::ByteSpan scriptCode) const {
        auto pops = *parseScript(scriptCode);
        // Declared outside the branch so that the records rec points to stay alive until the
        // digest is computed.
        std::shared_ptr<TxSigHashes> own;
        const TxSigHashes* rec = sh;
        if (rec == nullptr) {
            own = NewTxSigHashes(tx);
            rec = own.get();
        }
        auto h = *calcSignatureHash(pops, rec, hashType, tx, 0, amount, forkid);
        base::Bytes sig = schnorr ? key.SignSchnorr(h) : key.SignECDSA(h);
        // The hash type travels as the last byte of the signature, so a 64-byte Schnorr signature
        // becomes 65 bytes on the stack. The digest takes the full 32-bit value while only the low
        // byte is appended.
        sig.push_back(static_cast<uint8_t>(hashType));
        return sig;
    }
};

// Gets the hash from the engine itself: a two-instruction program pushes b and applies OP_HASH160,
// one Step for each, and the top stack item is the 20-byte result. Execute isn't called, so no
// rule about the final stack comes into play.
base::Bytes hash160(base::ByteSpan b) {
    wire::MsgTx tx = testing::SpendingTx({});
    base::Bytes prog = cat(pushOf(b), base::Bytes{OP_HASH160});
    auto vm = NewEngine(prog, tx, 0, 0, nullptr, nullptr, nullptr, 0);
    (void)(*vm)->Step();
    (void)(*vm)->Step();
    return (*vm)->GetStack().back();
}

// The result is 25 bytes: three opcodes, the 20-byte hash and two closing opcodes. OP_DATA_20 is
// the push opcode for exactly the 20 bytes that hash160 returns.
base::Bytes p2pkh(const base::Bytes& pub) {
    return cat(cat(base::Bytes{OP_DUP, OP_HASH160, OP_DATA_20}, hash160(pub)),
               base::Bytes{OP_EQUALVERIFY, OP_CHECKSIG});
}

// What one run left behind. An err that tests false means success; sigChecks stays 0 when the
// engine could not even be created.
struct runResult {
    base::Error err;
    int sigChecks = 0;
};

// Takes the transaction by value, so the signature script set here never reaches the caller's copy
// and one fixture can serve many runs. A failure to create the engine comes back in err just like
// a failure while running, so a test can't tell the two apart except by error code.
runResult runInput(wire::MsgTx tx, base::ByteSpan sigScript, base::ByteSpan pk, ScriptFlags flags,
                   SigCache* cache = nullptr, const TxSigHashes* sh = nullptr,
                   const UtxoCache* utxos = nullptr) {
    tx.TxIn[0].SignatureScript.assign(sigScript.begin(), sigScript.end());
    auto vm = NewEngine(pk, tx, 0, flags, cache, sh, utxos, amount);
    if (!vm) return {vm.error()};
    auto err = (*vm)->Execute();
    return {err, (*vm)->SigChecks()};
}

// Flags for the digest without fork id. Signatures for these runs are made with the signer's
// forkid false and a hash type without SigHashForkID.
const ScriptFlags legacy =
    ScriptVerifyStrictEncoding | ScriptVerifyDERSignatures | ScriptVerifyLowS;
const ScriptFlags forkid = StandardVerifyFlags;

TEST(CheckSig, P2PKH) {
    PrivKey key(1);
    wire::MsgTx tx = fixtureTx();
    // Signing and verifying are set separately: useForkid selects the digest the signer uses,
    // while flags decides which rules the engine applies. Rows where the two disagree show which
    // error wins. An empty want means success with exactly one signature check.
    struct {
        base::Bytes pub;
        bool schnorr;
        uint32_t ht;
        bool useForkid;
        ScriptFlags flags;
        std::optional<ErrorCode> want;
    } cases[] = {
        {key.PubCompressed(), false, SigHashAll, false, legacy, std::nullopt},
        {key.PubUncompressed(), false, SigHashAll, false, legacy, std::nullopt},
        {key.PubUncompressed(), false, SigHashAll, false, legacy | ScriptVerifyCompressedPubkey,
         E::ErrPubKeyType},
        {key.PubCompressed(), false, SigHashAll | SigHashForkID, true, forkid, std::nullopt},
        {key.PubCompressed(), false, SigHashSingle | SigHashForkID | SigHashAnyOneCanPay, true,
         forkid, std::nullopt},
        {key.PubCompressed(), false, SigHashNone | SigHashForkID, true, forkid, std::nullopt},
        {key.PubCompressed(), true, SigHashAll | SigHashForkID, true, forkid, std::nullopt},
        {key.PubCompressed(), true, SigHashAll | SigHashForkID, true, forkid & ~ScriptVerifySchnorr,
         E::ErrSigInvalidSeqID},
        // Fork-id signature without the fork-id digest rule: wrong digest.
        {key.PubCompressed(), false, SigHashAll | SigHashForkID, true,
         legacy & ~ScriptVerifyStrictEncoding, E::ErrEvalFalse},
        {key.PubCompressed(), false, SigHashAll, false, forkid, E::ErrInvalidSigHashType},
        {key.PubCompressed(), false, SigHashAll | SigHashForkID | SigHashUTXO, true, forkid,
         E::ErrInvalidSigHashType},
        {key.PubCompressed(), false, SigHashAll | SigHashForkID | SigHashUTXO, true,
         forkid | ScriptAllowCashTokens, std::nullopt},
    };
    for (const auto& c : cases) {
        base::Bytes pk = p2pkh(c.pub);
        // With ScriptVerifySchnorr cleared, the 64 bytes left after removing the hash type are
        // judged as DER. That length lies within the DER limits of 8 and 72, so the first rule to
        // fail is the leading 0x30 marker, hence ErrSigInvalidSeqID in that row.
        base::Bytes sig = signer{key, c.schnorr, c.ht, c.useForkid}.sign(tx, pk);
        base::Bytes sigScript = cat(pushOf(sig), pushOf(c.pub));
        auto r = runInput(tx, sigScript, pk, c.flags);
        SCOPED_TRACE(fmt::format("ht={:x} schnorr={} got {}", c.ht, c.schnorr, r.err.Message()));
        if (!c.want) {
            EXPECT_FALSE(r.err);
            EXPECT_EQ(r.sigChecks, 1);
        } else {
            EXPECT_TRUE(IsErrorCode(r.err, *c.want));
        }
    }
}

// Separates the ways a check can fail: a verification that ran and said no counts as one, whereas
// an empty signature or a key that can't be parsed counts as none. NULLFAIL turns only the first
// kind into an error.
TEST(CheckSig, FailuresAndCounting) {
    PrivKey key(2);
    wire::MsgTx tx = fixtureTx();
    base::Bytes pub = key.PubCompressed();
    base::Bytes pk = cat(pushOf(pub), base::Bytes{OP_CHECKSIG});
    base::Bytes good = signer{key, false, SigHashAll | SigHashForkID, true}.sign(tx, pk);
    // In DER the R bytes start at index 4, so index 10 falls inside R. The markers and lengths
    // stay intact, and the failure comes from the curve check rather than from the encoding rules.
    base::Bytes bad = good;
    bad[10] ^= 1;
    // A wrong signature yields false, or fails the script under NULLFAIL.
    auto r = runInput(tx, pushOf(bad), pk, forkid & ~ScriptVerifyNullFail);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrEvalFalse));
    EXPECT_EQ(r.sigChecks, 1);
    r = runInput(tx, pushOf(bad), pk, forkid);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrNullFail));
    EXPECT_EQ(r.err.Message(), "signature not empty on failed checksig");
    // An empty signature is false without error and counts nothing.
    r = runInput(tx, Asm("0"), cat(pk, base::Bytes{OP_NOT}), forkid);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.sigChecks, 0);
    // A key whose X is not on the curve: false, no count, no NULLFAIL.
    base::Bytes offCurve(33, 0);
    offCurve[0] = 0x02;
    offCurve[32] = 0x05;
    base::Bytes pk2 = cat(pushOf(offCurve), base::Bytes{OP_CHECKSIG, OP_NOT});
    r = runInput(tx, pushOf(good), pk2, forkid);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.sigChecks, 0);
    // CHECKSIGVERIFY
    base::Bytes pkv = cat(pushOf(pub), base::Bytes{OP_CHECKSIGVERIFY, OP_1});
    base::Bytes goodv = signer{key, false, SigHashAll | SigHashForkID, true}.sign(tx, pkv);
    EXPECT_FALSE(runInput(tx, pushOf(goodv), pkv, forkid).err);
    // NULLFAIL has to be off here, otherwise its error would come before the one from
    // OP_CHECKSIGVERIFY.
    r = runInput(tx, pushOf(bad), pkv, forkid & ~ScriptVerifyNullFail);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrCheckSigVerify));
    EXPECT_EQ(r.err.Message(), "OP_CHECKSIGVERIFY failed");
}

TEST(CheckSig, CodeSeparator) {
    PrivKey key(3);
    wire::MsgTx tx = fixtureTx();
    base::Bytes pub = key.PubCompressed();
    // The executed separator leaves only the tail in the script code.
    base::Bytes pk =
        cat(cat(base::Bytes{OP_NOP, OP_CODESEPARATOR}, pushOf(pub)), base::Bytes{OP_CHECKSIG});
    base::Bytes tail = cat(pushOf(pub), base::Bytes{OP_CHECKSIG});
    // Both digest algorithms must cut the script at the executed separator. In each, the signature
    // over the tail passes and the one over the whole script fails.
    for (bool fork : {false, true}) {
        uint32_t ht = fork ? (SigHashAll | SigHashForkID) : SigHashAll;
        ScriptFlags f = fork ? forkid : legacy;
        base::Bytes sigTail = signer{key, false, ht, fork}.sign(tx, tail);
        base::Bytes sigWhole = signer{key, false, ht, fork}.sign(tx, pk);
        EXPECT_FALSE(runInput(tx, pushOf(sigTail), pk, f).err);
        EXPECT_TRUE(runInput(tx, pushOf(sigWhole), pk, f).err);
    }
    // A separator in a branch that does not run changes nothing.
    base::Bytes pk2 = cat(cat(base::Bytes{OP_0, OP_IF, OP_CODESEPARATOR, OP_ENDIF}, pushOf(pub)),
                          base::Bytes{OP_CHECKSIG});
    // Signed over the complete script, with the skipped separator still in it: OP_0 makes OP_IF
    // jump over the branch, so the start of the script code never moves.
    base::Bytes sig2 = signer{key, false, SigHashAll | SigHashForkID, true}.sign(tx, pk2);
    EXPECT_FALSE(runInput(tx, pushOf(sig2), pk2, forkid).err);
}

// With an empty dummy the signatures are matched against the keys one at a time, walking back from
// the last key. Signatures must therefore stand in the same order as their keys.
TEST(CheckSig, MultisigKeyByKey) {
    PrivKey k1(11), k2(12), k3(13);
    wire::MsgTx tx = fixtureTx();
    base::Bytes pk =
        cat(cat(cat(base::Bytes{OP_2}, pushOf(k1.PubCompressed())), pushOf(k2.PubCompressed())),
            pushOf(k3.PubCompressed()));
    pk = cat(pk, base::Bytes{OP_3, OP_CHECKMULTISIG});
    const uint32_t ht = SigHashAll | SigHashForkID;
    // Captures pk by reference and signs it when called, so the script has to be complete before
    // the first use; adding to pk later would change what is signed.
    auto sig = [&](const PrivKey& k) { return signer{k, false, ht, true}.sign(tx, pk); };
    auto script = [&](const base::Bytes& a, const base::Bytes& b) {
        return cat(cat(base::Bytes{OP_0}, pushOf(a)), pushOf(b));
    };
    auto r = runInput(tx, script(sig(k1), sig(k2)), pk, forkid);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.sigChecks, 3);
    // Both signatures match at once here, k3 and then k2, so two comparisons would be enough, yet
    // the expected count is still 3. The count follows the number of keys in the script and not
    // the number of attempts.
    r = runInput(tx, script(sig(k2), sig(k3)), pk, forkid);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.sigChecks, 3);
    // In reversed order the signature by k1 is tried first and matches only after k3 and k2 have
    // been used up. No key is left for the signature by k2, so the result is false, or a NULLFAIL
    // error when that flag is on.
    r = runInput(tx, script(sig(k2), sig(k1)), pk, forkid & ~ScriptVerifyNullFail);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrEvalFalse));
    r = runInput(tx, script(sig(k2), sig(k1)), pk, forkid);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrNullFail));
    // A non-empty dummy is refused under the strict multisig rule without Schnorr multisig.
    base::Bytes withDummy = cat(cat(base::Bytes{OP_1}, pushOf(sig(k1))), pushOf(sig(k2)));
    // Schnorr multisig must be off for this case: with it on, a non-empty dummy is read as a bit
    // field that selects keys, as the bit-field test shows.
    r = runInput(tx, withDummy, pk, (forkid | ScriptStrictMultiSig) & ~ScriptVerifySchnorrMultisig);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrSigNullDummy));
    EXPECT_EQ(r.err.Message(), "multisig dummy argument has length 1 instead of 0");

    // 1-of-2 matching the first key: the loop tries the last key, then the first.
    base::Bytes pk12 =
        cat(cat(cat(base::Bytes{OP_1}, pushOf(k1.PubCompressed())), pushOf(k2.PubCompressed())),
            base::Bytes{OP_2, OP_CHECKMULTISIG});
    base::Bytes s1 = signer{k1, false, ht, true}.sign(tx, pk12);
    r = runInput(tx, cat(base::Bytes{OP_0}, pushOf(s1)), pk12, forkid);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.sigChecks, 2);
    // A 65-byte signature is refused in key-by-key mode under the Schnorr rule.
    base::Bytes sch = signer{k1, true, ht, true}.sign(tx, pk12);
    r = runInput(tx, cat(base::Bytes{OP_0}, pushOf(sch)), pk12, forkid);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrSigInvalidDataLen));
    EXPECT_EQ(r.err.Message(), "Signature cannot be 65 bytes in CHECKMULTISIG");

    // 0-of-0
    r = runInput(tx, Asm("0"), Asm("0 0 CHECKMULTISIG"), forkid);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.sigChecks, 0);
    // The message equals the one for ErrSigNullDummy above, and only the error code tells the two
    // paths apart. With Schnorr multisig on, the one-byte dummy is measured against the bit field
    // that zero keys need, which is 0 bytes.
    r = runInput(tx, Asm("1"), Asm("0 0 CHECKMULTISIG"), forkid);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrInvalidDummy));
    EXPECT_EQ(r.err.Message(), "multisig dummy argument has length 1 instead of 0");

    // Counts and limits.
    EXPECT_EQ(runInput(tx, Asm("0"), Asm("0 -1 CHECKMULTISIG"), forkid).err.Message(),
              "number of pubkeys -1 is negative");
    EXPECT_EQ(runInput(tx, Asm("0"), Asm("0 21 CHECKMULTISIG"), forkid).err.Message(),
              "too many pubkeys: 21 > 20");
    EXPECT_EQ(runInput(tx, Asm("0"), Asm("2 0 CHECKMULTISIG"), forkid).err.Message(),
              "more signatures than pubkeys: 2 > 0");
    EXPECT_EQ(runInput(tx, Asm("0"), Asm("-1 0 CHECKMULTISIG"), forkid).err.Message(),
              "number of signatures -1 is negative");
    // Each executed multisig counts 1 + N operations: the tenth with N = 20 exceeds 201.
    std::string ms = "0 0 20x0x00 20 CHECKMULTISIGVERIFY ";
    std::string nine, ten;
    for (int i = 0; i < 9; i++) nine += ms;
    ten = nine + ms;
    EXPECT_FALSE(runInput(tx, {}, Asm(nine + "1"), forkid & ~ScriptVerifyCleanStack).err);
    EXPECT_TRUE(IsErrorCode(runInput(tx, {}, Asm(ten + "1"), forkid).err, E::ErrTooManyOperations));
}

// In this mode the dummy is a bit field: bit i says that key i signed, and the signatures follow
// in key order. Each signature is checked once against its selected key, so the count equals the
// number of signatures, 2 here, and not the 3 keys of the key-by-key mode.
TEST(CheckSig, MultisigBitField) {
    PrivKey k1(21), k2(22), k3(23);
    wire::MsgTx tx = fixtureTx();
    const uint32_t ht = SigHashAll | SigHashForkID;
    base::Bytes pk =
        cat(cat(cat(base::Bytes{OP_2}, pushOf(k1.PubCompressed())), pushOf(k2.PubCompressed())),
            pushOf(k3.PubCompressed()));
    pk = cat(pk, base::Bytes{OP_3, OP_CHECKMULTISIG});
    auto sig = [&](const PrivKey& k) { return signer{k, true, ht, true}.sign(tx, pk); };
    auto script = [&](uint8_t dummy, const base::Bytes& a, const base::Bytes& b) {
        // Minimal push of the one-byte dummy.
        base::Bytes d = dummy <= 16 ? base::Bytes{static_cast<uint8_t>(OP_1 - 1 + dummy)}
                                    : pushOf(base::Bytes{dummy});
        return cat(cat(d, pushOf(a)), pushOf(b));
    };
    // 0x05 is binary 101 and selects k1 and k3, which match the two signatures.
    auto r = runInput(tx, script(0x05, sig(k1), sig(k3)), pk, forkid);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.sigChecks, 2);
    // 0x09 sets bit 3, but three keys use only bits 0 to 2. Two bits are set for two signatures,
    // so the range rule alone can refuse it.
    r = runInput(tx, script(0x09, sig(k1), sig(k3)), pk, forkid);
    EXPECT_EQ(r.err.Message(), "Invalid bit range");
    // 0x07 stays within the range but selects three keys for two signatures.
    r = runInput(tx, script(0x07, sig(k1), sig(k3)), pk, forkid);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrInvalidBitCount));
    EXPECT_EQ(
        r.err.Message(),
        "Number of set bits in schnorr multisig (3) is greater than number of signatures (2)");
    // A valid but wrong Schnorr signature fails with NULLFAIL whatever the flag.
    r = runInput(tx, script(0x03, sig(k1), sig(k3)), pk, forkid & ~ScriptVerifyNullFail);
    EXPECT_TRUE(IsErrorCode(r.err, E::ErrNullFail));
    // ECDSA signatures are not accepted here.
    base::Bytes ecdsa = signer{k1, false, ht, true}.sign(tx, pk);
    r = runInput(tx, script(0x05, ecdsa, sig(k3)), pk, forkid);
    EXPECT_EQ(r.err.Message(), "Schnorr signatures must be 64 bytes in CHECKMULTISIG");

    // N = 9 needs a two-byte dummy; bit 8 is bit 0 of the second byte.
    std::vector<std::unique_ptr<PrivKey>> keys;
    // A 1-of-9 script: OP_1 is the number of required signatures and nine keys follow.
    base::Bytes pk9 = {OP_1};
    for (int i = 0; i < 9; i++) {
        keys.push_back(std::make_unique<PrivKey>(100 + i));
        pk9 = cat(pk9, pushOf(keys.back()->PubCompressed()));
    }
    pk9 = cat(pk9, base::Bytes{OP_9, OP_CHECKMULTISIG});
    base::Bytes s9 = signer{*keys[8], true, ht, true}.sign(tx, pk9);
    // Nine keys need nine bits, which round up to two bytes. The first byte covers keys 0 to 7, so
    // 00 01 selects keys[8], the one that signed. OP_1 in the next run pushes a single byte and
    // fails on its length before any bit is looked at.
    r = runInput(tx, cat(pushOf(base::Bytes{0x00, 0x01}), pushOf(s9)), pk9, forkid);
    EXPECT_FALSE(r.err) << r.err.Message();
    r = runInput(tx, cat(base::Bytes{OP_1}, pushOf(s9)), pk9, forkid);
    EXPECT_EQ(r.err.Message(), "multisig dummy argument has length 1 instead of 2");
}

// OP_CHECKDATASIG verifies a signature over the hash of a message taken from the stack. The
// transaction is not part of that digest, so signatures carry no hash type byte and the same one
// works in pk and pkv. The stack order is signature, message, key.
TEST(CheckSig, CheckDataSig) {
    PrivKey key(31);
    wire::MsgTx tx = fixtureTx();
    base::Bytes msg = base::ToBytes("message");
    chainhash::Hash h = chainhash::HashH(msg);
    base::Bytes pub = key.PubCompressed();
    base::Bytes pk = cat(cat(pushOf(msg), pushOf(pub)), base::Bytes{OP_CHECKDATASIG});
    auto r = runInput(tx, pushOf(key.SignECDSA(h)), pk, forkid);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.sigChecks, 1);
    EXPECT_FALSE(runInput(tx, pushOf(key.SignSchnorr(h)), pk, forkid).err);
    EXPECT_TRUE(IsErrorCode(
        runInput(tx, pushOf(key.SignECDSA(h)), pk, forkid & ~ScriptVerifyCheckDataSig).err,
        E::ErrDisabledOpcode));
    base::Bytes badKey = {0x05, 0x01};
    base::Bytes pkBad = cat(cat(pushOf(msg), pushOf(badKey)), base::Bytes{OP_CHECKDATASIG});
    // The signature is empty, yet the run fails on the key: its encoding is checked even when
    // there is nothing to verify. With a well-formed key, the next run gives plain false and a
    // count of 0.
    EXPECT_TRUE(IsErrorCode(runInput(tx, Asm("0"), pkBad, forkid).err, E::ErrPubKeyType));
    auto rf = runInput(tx, Asm("0"), cat(pk, base::Bytes{OP_NOT}), forkid);
    EXPECT_FALSE(rf.err);
    EXPECT_EQ(rf.sigChecks, 0);
    base::Bytes pkv = cat(cat(pushOf(msg), pushOf(pub)), base::Bytes{OP_CHECKDATASIGVERIFY, OP_1});
    EXPECT_FALSE(runInput(tx, pushOf(key.SignECDSA(h)), pkv, forkid).err);
    // A well-formed signature over another message, so it passes the encoding rules and fails only
    // when verified.
    base::Bytes wrong = key.SignECDSA(chainhash::HashH(base::ToBytes("other")));
    EXPECT_TRUE(IsErrorCode(runInput(tx, pushOf(wrong), pkv, forkid).err, E::ErrNullFail));
    EXPECT_EQ(runInput(tx, pushOf(wrong), pkv, forkid & ~ScriptVerifyNullFail).err.Message(),
              "OP_CHECKDATASIGVERIFY failed");
}

// Calls the hash type check directly. The base type sits in the low bits and must be 1, 2 or 3;
// 0x40 marks the fork id, 0x20 the spent outputs and 0x80 ANYONECANPAY. So 0x61 is 0x40 + 0x20 +
// 0x01 and is accepted only with ScriptAllowCashTokens, while 0xe1 adds 0x80 and is refused
// because the two options exclude each other. Without any flags even 0x00 passes.
TEST(SigEncoding, HashType) {
    // ScriptVerifyBip143SigHash makes the fork id bit mandatory. Under strict encoding alone it is
    // the other way round: 0x41 is refused and 0x81 accepted.
    const ScriptFlags all =
        ScriptVerifyStrictEncoding | ScriptVerifyBip143SigHash | ScriptAllowCashTokens;
    struct {
        ScriptFlags flags;
        uint32_t ht;
        const char* text;  // nullptr: accepted
    } cases[] = {
        {0, 0x00, nullptr},
        {0, 0xff, nullptr},
        {all, 0x41, nullptr},
        {all, 0x42, nullptr},
        {all, 0x43, nullptr},
        {all, 0xc1, nullptr},
        {all, 0xc3, nullptr},
        {all, 0x61, nullptr},
        {all, 0x63, nullptr},
        {all, 0xe1,
         "invalid hash type containing both SIGHASH_UTXOS and SIGHASH_ANYONECANPAY 0xe1"},
        {all, 0x01, "hash type does not contain uahf forkID 0x1"},
        {all, 0x40, "invalid hash type 0x40"},
        {all, 0x44, "invalid hash type 0x44"},
        {all, 0x5f, "invalid hash type 0x5f"},
        {all & ~ScriptAllowCashTokens, 0x61, "invalid hash type containing SIGHASH_UTXOS 0x61"},
        {ScriptVerifyStrictEncoding, 0x41, "invalid hash type 0x41"},
        {ScriptVerifyStrictEncoding, 0x81, nullptr},
    };
    for (const auto& c : cases) {
        auto err = checkHashTypeEncoding(c.flags, c.ht);
        if (c.text == nullptr) {
            EXPECT_FALSE(err) << c.ht;
        } else {
            EXPECT_TRUE(IsErrorCode(err, E::ErrInvalidSigHashType));
            EXPECT_EQ(err.Message(), c.text);
        }
    }
}

// The encoding check looks at length and prefix only, so the key bodies can be plain filler that
// need not be points on the curve. Without flags even an empty key passes. The compressed-key rule
// works without strict encoding too, and its message is the one reported when both are set.
TEST(SigEncoding, PubKey) {
    base::Bytes comp(33, 1), uncomp(65, 1), hybrid(65, 1);
    comp[0] = 0x02;
    uncomp[0] = 0x04;
    hybrid[0] = 0x06;
    const ScriptFlags se = ScriptVerifyStrictEncoding, cp = ScriptVerifyCompressedPubkey;
    EXPECT_FALSE(checkPubKeyEncoding(se, comp));
    EXPECT_FALSE(checkPubKeyEncoding(se, uncomp));
    EXPECT_EQ(checkPubKeyEncoding(se, hybrid).Message(), "unsupported public key type");
    EXPECT_FALSE(checkPubKeyEncoding(0, hybrid));
    EXPECT_FALSE(checkPubKeyEncoding(0, {}));
    EXPECT_EQ(checkPubKeyEncoding(se | cp, uncomp).Message(),
              "compressed public keys are required");
    EXPECT_EQ(checkPubKeyEncoding(cp, uncomp).Message(), "compressed public keys are required");
    EXPECT_FALSE(checkPubKeyEncoding(cp, comp));
    EXPECT_TRUE(IsErrorCode(checkPubKeyEncoding(se, {}), E::ErrPubKeyType));
}

// Each bad row breaks one rule of the layout 30 len 02 rlen R 02 slen S, given without a hash type
// byte. In the row with R length 4, S would have to start at index 8 of an 8-byte signature, so
// its marker is missing; with length 3 the marker fits at index 7 but its length does not. A
// leading zero byte is allowed only if the next byte has its top bit set: 00 80 passes, 00 7f is
// excess padding.
TEST(SigEncoding, DER) {
    const ScriptFlags der = ScriptVerifyDERSignatures | ScriptVerifyLowS;
    // A well-formed 8-byte form: 30 06 02 01 01 02 01 01.
    struct {
        std::string sig;
        std::optional<ErrorCode> want;
        const char* text;
    } cases[] = {
        {"3006020101020101", std::nullopt, nullptr},
        {"30050201010201", E::ErrSigTooShort, "malformed signature: too short: 7 < 8"},
        {"3047" + std::string(142, '0'), E::ErrSigTooLong,
         "malformed signature: too long: 73 > 72"},
        {"3106020101020101", E::ErrSigInvalidSeqID,
         "malformed signature: format has wrong type: 0x31"},
        {"3007020101020101", E::ErrSigInvalidDataLen, "malformed signature: bad length: 7 != 6"},
        {"3006020401010201", E::ErrSigMissingSTypeID,
         "malformed signature: S type indicator missing"},
        {"3006020301010101", E::ErrSigMissingSLen, "malformed signature: S length missing"},
        {"3006020101020201", E::ErrSigInvalidSLen, "malformed signature: invalid S length"},
        {"3006030101020101", E::ErrSigInvalidRIntID,
         "malformed signature: R integer marker: 0x3 != 0x2"},
        {"3006020002020101", E::ErrSigZeroRLen, "malformed signature: R length is zero"},
        {"3006020181020101", E::ErrSigNegativeR, "malformed signature: R is negative"},
        {"300702020080020101", std::nullopt, nullptr},
        {"30070202007f020101", E::ErrSigTooMuchRPadding,
         "malformed signature: R value has too much padding"},
        {"3006020101030101", E::ErrSigInvalidSIntID,
         "malformed signature: S integer marker: 0x3 != 0x2"},
        {"3006020201010200", E::ErrSigZeroSLen, "malformed signature: S length is zero"},
        {"3006020101020181", E::ErrSigNegativeS, "malformed signature: S is negative"},
        {"30070201010202007f", E::ErrSigTooMuchSPadding,
         "malformed signature: S value has too much padding"},
        {"302502010102207fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0",
         std::nullopt, nullptr},
        {"302502010102207fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1",
         E::ErrSigHighS, "signature is not canonical due to unnecessarily high S value"},
    };
    // The last two rows differ by one in S and fix the low-S limit: the value ending in a0 is
    // still accepted, the one ending in a1 is high.
    for (const auto& c : cases) {
        auto err = checkSignatureEncoding(der, hex(c.sig));
        SCOPED_TRACE(c.sig);
        if (!c.want) {
            EXPECT_FALSE(err) << err.Message();
        } else {
            EXPECT_TRUE(IsErrorCode(err, *c.want)) << err.Message();
            EXPECT_EQ(err.Message(), c.text);
        }
    }
    // With the Schnorr flag, 64 bytes are taken as a Schnorr signature and skip the DER rules;
    // without it the same bytes fail them.
    base::Bytes sixtyFour(64, 0xff);
    EXPECT_FALSE(checkSignatureEncoding(der | ScriptVerifySchnorr, sixtyFour));
    EXPECT_TRUE(checkSignatureEncoding(der, sixtyFour));
    EXPECT_FALSE(checkSignatureEncoding(0, hex("00")));
}

// Covers capacities 0, 1 and 2. An entry is filed under its digest, and a lookup hits only if
// signature, kind and key match as well.
TEST(SigCache, Bounds) {
    Signature ecdsa, schnorr;
    schnorr.kind = sigType::Schnorr;
    ecdsa.RS.fill(7);
    schnorr.RS.fill(7);
    PublicKey key;
    key.XY.fill(9);
    chainhash::Hash h1, h2, h3;
    h1.bytes.fill(1);
    h2.bytes.fill(2);
    h3.bytes.fill(3);

    SigCache off(0);
    off.Add(h1, ecdsa, key);
    EXPECT_FALSE(off.Exists(h1, ecdsa, key));

    // With one slot, filing h2 has to push out h1, so the outcome is certain even though eviction
    // is random.
    SigCache one(1);
    one.Add(h1, ecdsa, key);
    EXPECT_TRUE(one.Exists(h1, ecdsa, key));
    EXPECT_FALSE(one.Exists(h1, schnorr, key));  // the kind is part of the triple
    one.Add(h2, ecdsa, key);
    EXPECT_FALSE(one.Exists(h1, ecdsa, key));
    EXPECT_TRUE(one.Exists(h2, ecdsa, key));
    EXPECT_EQ(one.Size(), 1u);

    SigCache two(2);
    two.Add(h1, ecdsa, key);
    two.Add(h2, ecdsa, key);
    two.Add(h2, schnorr, key);  // full: evicts first, even for a digest already present
    // Either 1 or 2 entries can remain. If h1 is evicted, the new signature replaces the old one
    // under h2 and one entry is left; if h2 is evicted, h1 stays beside the new entry. In both
    // cases the ECDSA entry for h2 is gone.
    EXPECT_LE(two.Size(), 2u);
    EXPECT_TRUE(two.Exists(h2, schnorr, key));
    EXPECT_FALSE(two.Exists(h2, ecdsa, key));
}

TEST(SigCache, WarmHitSkipsVerification) {
    PrivKey key(41);
    wire::MsgTx tx = fixtureTx();
    base::Bytes pub = key.PubCompressed();
    base::Bytes pk = p2pkh(pub);
    base::Bytes sig = signer{key, false, SigHashAll | SigHashForkID, true}.sign(tx, pk);
    SigCache cache(10);
    EXPECT_FALSE(runInput(tx, cat(pushOf(sig), pushOf(pub)), pk, forkid, &cache).err);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_FALSE(runInput(tx, cat(pushOf(sig), pushOf(pub)), pk, forkid, &cache).err);
    EXPECT_EQ(cache.Size(), 1u);
    base::Bytes bad = sig;
    // Index 8 lies within R, so the altered signature keeps its DER structure and gets as far as
    // verification.
    bad[8] ^= 1;
    runInput(tx, cat(pushOf(bad), pushOf(pub)), pk, forkid, &cache);
    EXPECT_EQ(cache.Size(), 1u);  // failures are not remembered
}

// Asked with a key's bytes, the cache answers exactly as parsing them and asking
// with the parsed key would: every encoding of the stored point hits, and nothing
// else does, whatever the parity byte, prefix or length.
TEST(SigCache, EncodedKeyHitsOnlyWhereItsParseWould) {
    Signature sig;
    sig.RS.fill(7);
    chainhash::Hash h;
    h.bytes.fill(5);
    for (uint64_t seed : {11, 12, 13, 14}) {
        PrivKey priv(seed);
        const base::Bytes comp = priv.PubCompressed(), full = priv.PubUncompressed();
        auto stored = ParsePubKey(comp);
        ASSERT_TRUE(stored);
        SigCache cache(4);
        cache.Add(h, sig, *stored);
        // The stored key in both forms, an empty string and a compressed key one byte short; the
        // loop below adds prefixes 0 to 7 on both forms.
        std::vector<base::Bytes> encodings{
            comp, full, {}, base::Bytes(comp.begin(), comp.end() - 1)};
        for (uint8_t prefix = 0; prefix < 8; prefix++) {
            base::Bytes c = comp, f = full;
            c[0] = prefix;
            f[0] = prefix;
            encodings.push_back(c);
            encodings.push_back(f);
        }
        base::Bytes otherX = comp, otherY = full;
        // Changing the last byte of X or Y leaves prefix and length valid, so only a comparison of
        // the coordinates can reject these two. Flipping bit 1 of Y keeps its parity, so a parity
        // test alone would not notice.
        otherX[32] ^= 1;
        otherY[64] ^= 2;
        encodings.push_back(otherX);
        encodings.push_back(otherY);
        int hits = 0;
        for (const auto& b : encodings) {
            auto parsed = ParsePubKey(b);
            // The slow path is the reference: parse first, then ask with the parsed key.
            // ExistsEncoded must give the same answer, including a miss for bytes that don't
            // parse.
            const bool want = parsed && cache.Exists(h, sig, *parsed);
            EXPECT_EQ(cache.ExistsEncoded(h, sig, b), want) << base::HexEncode(b);
            hits += want;
        }
        // Six hits: the original compressed and full forms, the compressed form rebuilt with its
        // own prefix, the full form with 04 and 05, and the hybrid prefix whose low bit fits Y.
        // The sum is the same for either parity of Y.
        EXPECT_EQ(hits, 1 + 1 + 1 + 2 + 1) << "compressed twice, 04, 05, its hybrid";
        Signature schnorr = sig;
        schnorr.kind = sigType::Schnorr;
        EXPECT_FALSE(cache.ExistsEncoded(h, schnorr, comp));
        chainhash::Hash other;
        EXPECT_FALSE(cache.ExistsEncoded(other, sig, comp));
    }
}

// OP_CHECKDATASIG's digest does not depend on the key: a signature remembered under
// one encoding of its key is a hit under every other, and key bytes that name
// another point fail as they would without the cache.
TEST(SigCache, WarmHitsFollowTheKeyBytes) {
    PrivKey key(43);
    wire::MsgTx tx = fixtureTx();
    const base::Bytes msg{1, 2, 3};
    const base::Bytes sig = key.SignECDSA(chainhash::HashH(msg));
    const base::Bytes comp = key.PubCompressed(), full = key.PubUncompressed();
    base::Bytes hybrid = full, wrongHybrid = full, flipped = comp;
    // A compressed prefix is 02 for even Y and 03 for odd, so its low bit gives the matching
    // hybrid prefix, 06 or 07. Flipping that bit produces a hybrid whose prefix contradicts its Y.
    hybrid[0] = 0x06 | (comp[0] & 1);
    wrongHybrid[0] = hybrid[0] ^ 1;
    flipped[0] ^= 1;  // the other point with this X
    // Strict encoding would refuse hybrid keys before the cache or the parser saw them, so it is
    // off. With NULLFAIL off, a failed check ends as a false result on the stack.
    const ScriptFlags loose = forkid & ~ScriptVerifyStrictEncoding & ~ScriptVerifyNullFail;
    const base::Bytes lock{OP_CHECKDATASIG};
    struct encoding {
        const base::Bytes& pub;
        bool valid;
    };
    // In the cold pass the cache starts empty, but the compressed key comes first in the list and
    // its success is stored, so later encodings already meet a filled cache. The warm pass has the
    // entry before the first of them runs.
    for (bool warm : {false, true}) {
        SigCache cache(10);
        if (warm) {
            ASSERT_FALSE(
                runInput(tx, cat(cat(pushOf(sig), pushOf(msg)), pushOf(comp)), lock, loose, &cache)
                    .err);
            ASSERT_EQ(cache.Size(), 1u);
        }
        for (const auto& e : {encoding{comp, true}, encoding{full, true}, encoding{hybrid, true},
                              encoding{wrongHybrid, false}, encoding{flipped, false}}) {
            auto r = runInput(tx, cat(cat(pushOf(sig), pushOf(msg)), pushOf(e.pub)), lock, loose,
                              &cache);
            EXPECT_EQ(!r.err, e.valid) << base::HexEncode(e.pub) << (warm ? " warm" : " cold");
            // The wrong hybrid does not parse, so nothing is verified and the count is 0. The
            // flipped compressed key is a real point and is verified in vain, which counts 1. A
            // cache hit also counts 1, so the count doesn't depend on what the cache holds.
            EXPECT_EQ(r.sigChecks, e.pub.size() == 65 && !e.valid ? 0 : 1)
                << base::HexEncode(e.pub);
        }
    }
}

}  // namespace
}  // namespace txscript

namespace txscript {
namespace {

// The engines of one transaction's inputs share its mid-states, spent outputs
// and the signature cache while they run at once.
TEST(CheckSig, ParallelInputsShareRecords) {
    PrivKey key(61);
    wire::MsgTx tx = fixtureTx();
    UtxoCache utxos;
    base::Bytes pub = key.PubCompressed();
    base::Bytes pk = cat(pushOf(pub), base::Bytes{OP_CHECKSIG});
    for (int i = 0; i < 2; i++) {
        // SigHashUTXO makes the digest cover the spent outputs with their token data, so both
        // entries must be in place before the complete records are built from them.
        wire::TxOut o{amount, pk, {}};
        o.TokenData.CategoryID.fill(0x99);
        o.TokenData.BitField = wire::HAS_AMOUNT;
        o.TokenData.Amount = 3;
        utxos.AddEntry(i, o);
    }
    auto complete = NewTxSigHashes(tx);
    complete->AddTxSigHashUtxoFromUtxoCache(tx, &utxos);
    const uint32_t ht = SigHashAll | SigHashForkID | SigHashUTXO;
    auto pops = *parseScript(pk);
    // Signs each input under its own index. Writing one signature script doesn't disturb the other
    // digest, since signature scripts are not part of it.
    for (int i = 0; i < 2; i++) {
        auto h = *calcSignatureHash(pops, complete.get(), ht, tx, i, amount, true);
        base::Bytes sig = key.SignECDSA(h);
        sig.push_back(static_cast<uint8_t>(ht));
        tx.TxIn[i].SignatureScript = pushOf(sig);
    }
    // These records lack the spent outputs the hash type needs, so the engines using them must get
    // those from utxos. The records are shared and const: the check after the join confirms that
    // no engine filled them in.
    std::shared_ptr<const TxSigHashes> shared = NewTxSigHashes(tx);  // spent outputs left out
    SigCache cache(8);
    const ScriptFlags flags = forkid | ScriptAllowCashTokens;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        // The loop variable t is captured by value because it changes while the threads run; the
        // rest is by reference and stays valid until the joins below.
        workers.emplace_back([&, t] {
            for (int rep = 0; rep < 3; rep++) {
                // Neighbouring rounds switch inputs, so thread 1 runs inputs 1, 0, 1. Odd threads
                // use the incomplete records and even ones the complete records, so both kinds are
                // in use at once.
                int idx = (t + rep) % 2;
                const TxSigHashes* rec = (t % 2) ? shared.get() : complete.get();
                auto vm = NewEngine(pk, tx, idx, flags, &cache, rec, &utxos, amount);
                if (!vm || (*vm)->Execute()) failures++;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(shared->tokenDataList);
}

}  // namespace
}  // namespace txscript

namespace txscript {
namespace {

// A full cache evicts at random, so what it just learned mostly stays: a signature
// checked when a transaction enters the pool is still there when its block comes.
TEST(CacheEviction, FreshEntriesSurviveAFullCache) {
    Signature sig;
    sig.RS.fill(7);
    PublicKey key;
    key.XY.fill(9);
    // Writes the counter into the first four bytes, which makes every digest distinct for the
    // numbers used here.
    auto digest = [](uint32_t i) {
        chainhash::Hash h;
        std::memcpy(h.bytes.data(), &i, sizeof(i));
        return h;
    };
    constexpr uint32_t sigEntries = 100000, fresh = 1000;
    SigCache sigs(sigEntries);
    for (uint32_t i = 0; i < sigEntries + fresh; i++) sigs.Add(digest(i), sig, key);
    int kept = 0;
    for (uint32_t i = sigEntries; i < sigEntries + fresh; i++)
        kept += sigs.Exists(digest(i), sig, key);
    // If evictions fell evenly on 100,000 entries, a fresh entry would face 500 of the 1,000
    // evictions on average, so about 5 of the 1,000 would be lost. In the hash cache, ten times
    // smaller, about 50 would go. The limit of 900 leaves room for chance in both.
    EXPECT_GE(kept, 900) << "of " << fresh;
    EXPECT_EQ(sigs.Size(), sigEntries);

    constexpr uint32_t txEntries = 10000;
    HashCache hashes(txEntries);
    wire::MsgTx tx = fixtureTx();
    std::vector<chainhash::Hash> ids;
    for (uint32_t i = 0; i < txEntries + fresh; i++) {
        // The lock time is part of the transaction hash, so each round files a new transaction.
        // The object is reused, so the hash of a fresh one has to be recorded within the same
        // round.
        tx.LockTime = i;
        hashes.AddSigHashes(tx);
        if (i >= txEntries) ids.push_back(tx.TxHash());
    }
    kept = 0;
    for (const auto& id : ids) kept += hashes.ContainsHashes(id);
    EXPECT_GE(kept, 900) << "of " << fresh;
    EXPECT_EQ(hashes.Size(), txEntries);
}

}  // namespace
}  // namespace txscript

namespace txscript {
namespace {

chainhash::Hash numberedDigest(uint32_t i) {
    chainhash::Hash h;
    std::memcpy(h.bytes.data(), &i, sizeof(i));
    return h;
}

// A large cache is split into stripes, and the bound still holds for the whole:
// when every entry sits in one stripe, filing into another evicts from the full one.
TEST(CacheEviction, StripesShareOneBound) {
    detail::stripedMap<int> m(2048);
    ASSERT_EQ(m.Stripes(), 2u);
    // Stripes are told apart by address: two digests share a stripe when Of returns the same
    // object for both.
    const auto* first = &m.Of(numberedDigest(0));
    uint32_t i = 0, filed = 0;
    // The counter i moves on for every candidate but filed only for those in the first stripe.
    // Afterwards i stands behind the last filed number, and the search for a digest of the other
    // stripe goes on from there.
    for (; filed < 2048; i++) {
        if (&m.Of(numberedDigest(i)) != first) continue;
        m.Put(numberedDigest(i), int(i), false);
        filed++;
    }
    EXPECT_EQ(m.Size(), 2048u);
    while (&m.Of(numberedDigest(i)) == first) i++;
    // The map is full and this stripe is empty, so room can come only from the other one. A bound
    // kept per stripe would let the size reach 2049.
    m.Put(numberedDigest(i), 1, false);
    EXPECT_EQ(m.Size(), 2048u);
    {
        const auto& other = m.Of(numberedDigest(i));
        // Reading a stripe's map directly needs its lock; the block ends the lock before the
        // erasures below.
        std::shared_lock lock(other.mu);
        EXPECT_TRUE(other.map.contains(numberedDigest(i)));
    }
    m.Erase(numberedDigest(i));
    // Erasing a missing digest must not lower the size again: 2048 goes to 2047, not 2046.
    m.Erase(numberedDigest(i));
    EXPECT_EQ(m.Size(), 2047u);
}

// Workers filing, replacing and purging at once never pass the bound, and a
// quiet cache that was overfilled is exactly full.
TEST(CacheEviction, ConcurrentFilingKeepsTheBoundExact) {
    constexpr uint32_t bound = 4096, perThread = 3000;
    SigCache sigs(bound);
    HashCache hashes(bound);
    Signature sig;
    PublicKey key;
    wire::MsgTx tx = fixtureTx();
    std::vector<std::thread> workers;
    std::atomic<bool> over{false};
    for (uint32_t t = 0; t < 6; t++) {
        workers.emplace_back([&, t] {
            // Each worker changes the lock time of its own copy; a shared transaction would be a
            // data race.
            wire::MsgTx mine = tx;
            auto view = sigs.NewHeldView();  // held entries are passed over, to a point
            for (uint32_t i = 0; i < perThread; i++) {
                // Gives each worker its own range, for example 6000 to 8999 for worker 2, so
                // together they file 18,000 different digests into 4,096 places.
                uint32_t n = t * perThread + i;
                // Workers 0 and 1 file through their views. Worker 1 lets go after 1,500 rounds
                // and goes on adding through the released view, while worker 0 keeps its hold
                // until its thread ends.
                if (i == perThread / 2 && t % 2) view->Release();
                (t < 2 ? *view : sigs).Add(numberedDigest(n), sig, key);
                if (i % 5 == 0) sigs.Add(numberedDigest(n), sig, key);  // already present
                (void)sigs.Exists(numberedDigest(n), sig, key);
                mine.LockTime = n;
                hashes.AddSigHashes(mine);
                if (i % 7 == 0) hashes.PurgeSigHashes(mine.TxHash());
                if (i % 100 == 0 && (sigs.Size() > bound || hashes.Size() > bound)) over = true;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_FALSE(over.load());
    EXPECT_LE(sigs.Size(), bound);
    EXPECT_GE(sigs.Size(), bound - 6);  // a refiling when full may leave one short
    sigs.Add(numberedDigest(1u << 30), sig, key);
    sigs.Add(numberedDigest((1u << 30) + 1), sig, key);
    EXPECT_LE(sigs.Size(), bound);
    // Purges leave gaps, but they are refilled: a worker's last purge comes at i = 2996, and three
    // more filings follow it.
    EXPECT_EQ(hashes.Size(), bound);
}

// Digests spread over the buckets like real ones; numbered ones fill neighbouring
// buckets, which no real digests do.
chainhash::Hash spreadDigest(uint64_t i) {
    chainhash::Hash h;
    // The multiplier is odd, so different i give different products modulo 2^64. Adding 1 keeps i
    // = 0 from yielding a zero product, and the number itself is stored in the next eight bytes.
    const uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ull;
    std::memcpy(h.bytes.data(), &x, sizeof(x));
    std::memcpy(h.bytes.data() + 8, &i, sizeof(i));
    return h;
}

// What a held view files survives the additions that evict everything else, until
// the view is released; then it evicts like the rest. The bound holds throughout,
// and held entries alone never stop the cache from taking a new one. Few are held:
// eviction takes a held entry once it has met eight buckets of them in a row, which
// with 64 of 1,024 held happened in one run in 3,000; with 16 it should be about
// 4^8 times rarer.
TEST(CacheEviction, HeldEntriesStayUntilReleased) {
    constexpr uint32_t bound = 1024, held = 16;
    Signature sig;
    PublicKey key;
    // Counts how many of n consecutive digests are present. A view can be passed as well, since it
    // is itself a SigCache.
    auto kept = [&](const SigCache& c, uint32_t from, uint32_t n) {
        uint32_t k = 0;
        for (uint32_t i = from; i < from + n; i++) k += c.Exists(spreadDigest(i), sig, key);
        return k;
    };
    SigCache sigs(bound);
    auto view = sigs.NewHeldView();
    // Without a hold in force the survival checks below would say nothing about holding, so the
    // test stops here.
    ASSERT_TRUE(view->Holding());
    for (uint32_t i = 0; i < held; i++) view->Add(spreadDigest(i), sig, key);
    // Unheld, these would nearly all be gone (e^-20 each).
    for (uint32_t i = 0; i < 20 * bound; i++) sigs.Add(spreadDigest(held + i), sig, key);
    EXPECT_EQ(kept(sigs, 0, held), held);
    EXPECT_EQ(kept(*view, 0, held), held);  // a view sees every entry
    EXPECT_EQ(sigs.Size(), bound);

    // Released, they go like the rest: most, nearly always all (an old entry behind
    // newer ones in its bucket is passed over for a while; 4 of 16 were left once in
    // 20,000 runs).
    view->Release();
    EXPECT_FALSE(view->Holding());
    // 20 * 1,024 is 20,480, far below 2^24, so the OR acts as an addition. The later rounds use
    // other high bits, so no two rounds share a digest.
    for (uint32_t i = 0; i < 20 * bound; i++) sigs.Add(spreadDigest(1u << 24 | i), sig, key);
    EXPECT_LE(kept(sigs, 0, held), held / 2);
    // Filed after its release, entries are not held either.
    for (uint32_t i = 0; i < held; i++) view->Add(spreadDigest(1u << 25 | i), sig, key);
    for (uint32_t i = 0; i < 20 * bound; i++) sigs.Add(spreadDigest(1u << 26 | i), sig, key);
    EXPECT_LE(kept(sigs, 1u << 25, held), held / 2);

    // A cache full of held entries still takes new ones, and stays at its bound.
    auto all = sigs.NewHeldView();
    // Files twice as many held entries as fit. Holding only makes eviction prefer others, so held
    // entries have to displace one another and the size stays at 1,024.
    for (uint32_t i = 0; i < 2 * bound; i++) all->Add(spreadDigest(1u << 27 | i), sig, key);
    EXPECT_EQ(sigs.Size(), bound);
    sigs.Add(spreadDigest(1u << 28), sig, key);
    EXPECT_TRUE(sigs.Exists(spreadDigest(1u << 28), sig, key));
    EXPECT_EQ(sigs.Size(), bound);
    // The smallest case: the only entry is held, and an ordinary addition still takes its place.
    SigCache one(1);
    auto oneView = one.NewHeldView();
    oneView->Add(spreadDigest(1), sig, key);
    one.Add(spreadDigest(2), sig, key);
    EXPECT_TRUE(one.Exists(spreadDigest(2), sig, key));
    EXPECT_EQ(one.Size(), 1u);

    // A view that is off stores nothing.
    SigCache off(0);
    auto offView = off.NewHeldView();
    offView->Add(spreadDigest(1), sig, key);
    EXPECT_FALSE(off.Exists(spreadDigest(1), sig, key));
    EXPECT_EQ(off.Size(), 0u);
}

// Views hold apart: one released or gone leaves the others' entries held; past the
// number of holds in force at once a view holds nothing, until a hold ends. Few are
// held, as above.
TEST(CacheEviction, ViewsHoldApart) {
    constexpr uint32_t bound = 1024, each = 16;
    Signature sig;
    PublicKey key;
    SigCache sigs(bound);
    auto kept = [&](uint32_t from) {
        uint32_t k = 0;
        for (uint32_t i = from; i < from + each; i++) k += sigs.Exists(spreadDigest(i), sig, key);
        return k;
    };
    // Three views cover the ways a hold can end or go on: a is released explicitly, c is destroyed
    // at the end of its block and b stays alive. Their digests are 0 to 15, 16 to 31 for b, and 32
    // to 47 for c, while the flood starts at 1000.
    auto a = sigs.NewHeldView();
    auto b = sigs.NewHeldView();
    for (uint32_t i = 0; i < each; i++) {
        a->Add(spreadDigest(i), sig, key);
        b->Add(spreadDigest(each + i), sig, key);
    }
    {
        auto c = sigs.NewHeldView();
        for (uint32_t i = 0; i < each; i++) c->Add(spreadDigest(2 * each + i), sig, key);
    }
    a->Release();
    for (uint32_t i = 0; i < 20 * bound; i++) sigs.Add(spreadDigest(1000 + i), sig, key);
    EXPECT_LE(kept(0), each / 2);
    EXPECT_EQ(kept(each), each);
    EXPECT_LE(kept(2 * each), each / 2);

    // Keeping the views in the vector keeps their holds in force. One of the places is already
    // taken by b, so some of the 100 views come up empty, among them the last.
    std::vector<std::unique_ptr<SigCache>> views;
    size_t holding = 0;
    for (int i = 0; i < 100; i++) {
        views.push_back(sigs.NewHeldView());
        holding += views.back()->Holding();
    }
    EXPECT_GT(holding, 8u);
    EXPECT_LT(holding, 100u);
    EXPECT_FALSE(views.back()->Holding());
    // Ending b's hold frees one place while the vector still occupies the others, so the next view
    // created must get it.
    b.reset();
    EXPECT_TRUE(sigs.NewHeldView()->Holding());
}

}  // namespace
}  // namespace txscript
