// Cases where the engine and the transaction rules must give the network's answer,
// each with the outcome the network gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chaincfg/chainhash/chainhash.h"
#include "txscript/engine.h"
#include "txscript/error.h"
#include "txscript/sighash.h"
#include "txscript/testsigner_test.h"
#include "txscript/testutil_test.h"
#include "vornutil/hash160.h"
#include "wire/error.h"
#include "wire/tokenvalidity.h"

namespace txscript {
namespace {

using testing::Asm;
using testing::PrivKey;

constexpr ScriptFlags STRICT = ScriptVerifyStrictEncoding;
constexpr ScriptFlags P2SH = ScriptBip16;
constexpr ScriptFlags CT = ScriptAllowCashTokens;
constexpr ScriptFlags NI = ScriptVerifyNativeIntrospection;
constexpr ScriptFlags B64 = ScriptVerify64BitIntegers;
constexpr ScriptFlags CDS = ScriptVerifyCheckDataSig;

base::Bytes cat(base::Bytes a, base::ByteSpan b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
base::Bytes push(base::ByteSpan d) { return cat(base::Bytes{static_cast<uint8_t>(d.size())}, d); }
base::Bytes hex(std::string_view s) { return *base::HexDecode(s); }

// The outcome as the table states it: "ok", a script error's code name, or the
// description of a codec error.
std::string outcome(const base::Error& err) {
    if (!err) return "ok";
    if (auto* e = err.As<Error>()) return String(e->ErrorCode);
    if (auto* m = err.As<wire::MessageError>()) return m->Description;
    return "untyped: " + err.Message();
}

const base::Bytes badKey = {0x05, 0x01};  // neither a compressed nor a full key
const PrivKey& key1() {
    static PrivKey k(31);
    return k;
}

// One input spending output 0 of a fixed transaction, one output.
wire::MsgTx spend(base::ByteSpan sigScript) { return testing::SpendingTx(sigScript, 2); }

base::Error runScript(base::ByteSpan sig, base::ByteSpan pk, ScriptFlags flags,
                      const UtxoCache* utxos = nullptr, const wire::MsgTx* txIn = nullptr) {
    wire::MsgTx tx = txIn ? *txIn : spend(sig);
    tx.TxIn[0].SignatureScript.assign(sig.begin(), sig.end());
    auto vm = NewEngine(pk, tx, 0, flags, nullptr, nullptr, utxos, 1000);
    if (!vm) return vm.error();
    return (*vm)->Execute();
}

base::Error runAsm(const char* sig, const char* pk, ScriptFlags flags) {
    return runScript(Asm(sig), Asm(pk), flags);
}

// 1-of-2 Schnorr multisig in bit-field mode with a malformed second key; `dummy`
// selects the key the signature is checked against.
base::Error bitFieldMultisig(uint8_t dummy) {
    base::Bytes pk = cat(cat(base::Bytes{OP_1}, push(key1().PubCompressed())), push(badKey));
    pk = cat(pk, base::Bytes{OP_2, OP_CHECKMULTISIG});
    wire::MsgTx tx = spend({});
    auto sh = NewTxSigHashes(tx);
    auto h = *calcSignatureHash(*parseScript(pk), sh.get(), SigHashAll | SigHashForkID, tx, 0, 1000,
                                true);
    base::Bytes sig = key1().SignSchnorr(h);
    sig.push_back(SigHashAll | SigHashForkID);
    base::Bytes script = cat(base::Bytes{static_cast<uint8_t>(OP_1 - 1 + dummy)}, push(sig));
    return runScript(script, pk, StandardVerifyFlags, nullptr, &tx);
}

// A hash lock on the 32-byte digest of the one-byte script OP_0, spent by pushing it:
// as a plain script the lock is met; as a script hash the redeem script leaves false.
base::Error hashLock32(ScriptFlags flags) {
    base::Bytes secret = {OP_0};
    auto h = chainhash::DoubleHashH(secret);
    base::Bytes pk = cat(base::Bytes{OP_HASH256, OP_DATA_32}, h.bytes);
    pk.push_back(OP_EQUAL);
    return runScript(push(secret), pk, flags);
}

base::Error hashLock20(ScriptFlags flags) {
    base::Bytes secret = {OP_0};
    base::Bytes pk = cat(base::Bytes{OP_HASH160, OP_DATA_20}, vornutil::Hash160(secret));
    pk.push_back(OP_EQUAL);
    return runScript(push(secret), pk, flags);
}

// A token record of category 0xaa.. holding an amount.
wire::TokenData fungible() {
    wire::TokenData td;
    td.CategoryID.fill(0xaa);
    td.BitField = wire::HAS_AMOUNT;
    td.Amount = 5;
    return td;
}

// OP_UTXOBYTECODE or OP_OUTPUTBYTECODE of an output with a token prefix, compared
// with the whole script field (prefix and locking script).
base::Error bytecodeSeesField(bool utxo, ScriptFlags flags) {
    wire::TxOut out{1000, {OP_1}, fungible()};
    base::Bytes field = cat(out.TokenData.TokenDataBuffer(), out.PkScript);
    base::Bytes pk = {OP_0, static_cast<uint8_t>(utxo ? OP_UTXOBYTECODE : OP_OUTPUTBYTECODE)};
    pk = cat(cat(pk, push(field)), base::Bytes{OP_EQUAL});
    UtxoCache utxos;
    utxos.AddEntry(0, out);
    wire::MsgTx tx = spend({});
    tx.TxOut[0] = out;
    return runScript({}, pk, flags | NI, &utxos, &tx);
}

class mapCache final : public wire::utxoCacheInterface {
  public:
    void AddEntry(int, const wire::TxOut& o) override { out_ = o; }
    base::Result<wire::TxOut> GetEntry(int) const override { return out_; }

  private:
    wire::TxOut out_;
};

// Decodes a transaction whose only output has `field` as its script field, checks that
// its id is the hash of the bytes received, then runs the token rules on it. The input
// spends output 0 of category 0xaa.., so a well-formed genesis passes.
base::Error createOutput(const base::Bytes& field) {
    base::Bytes raw =
        hex("02000000"
            "01");
    raw = cat(raw, base::Bytes(32, 0xaa));
    raw = cat(raw, hex("00000000"
                       "00"
                       "ffffffff"
                       "01"
                       "e803000000000000"));
    raw.push_back(static_cast<uint8_t>(field.size()));
    raw = cat(raw, field);
    raw = cat(raw, hex("00000000"));
    wire::MsgTx tx;
    base::BytesReader r(raw);
    if (auto err = tx.Deserialize(r)) return err;
    if (!(tx.TxHash() == chainhash::DoubleHashH(raw)))
        return base::New("id differs from the bytes");
    mapCache cache;
    cache.AddEntry(0, wire::TxOut{1000, {OP_1}, {}});
    return wire::RunCashTokensValidityAlgorithm(cache, tx);
}

base::Bytes prefix(std::string_view tail) {
    return cat(cat(base::Bytes{wire::PREFIX_BYTE}, base::Bytes(32, 0xaa)), hex(tail));
}

const char* malformed = "ErrCashTokensValidation: output 0 has a malformed token prefix";

struct consensusCase {
    const char* name;
    std::function<base::Error()> run;
    std::string want;
};

TEST(Consensus, NetworkRules) {
    base::Bytes zeroCategory = cat(base::Bytes{wire::PREFIX_BYTE}, base::Bytes(32, 0));
    zeroCategory = cat(zeroCategory, hex("1005"
                                         "51"));
    std::vector<consensusCase> cases = {
        // A key's encoding is checked before an empty signature gives false.
        {"checksig empty sig bad key strict",
         [] { return runAsm("0 0x020501", "CHECKSIG NOT", STRICT); }, "ErrPubKeyType"},
        {"checksig empty sig bad key lax", [] { return runAsm("0 0x020501", "CHECKSIG NOT", 0); },
         "ok"},
        {"checksigverify empty sig bad key",
         [] { return runAsm("0 0x020501", "CHECKSIGVERIFY 1", STRICT); }, "ErrPubKeyType"},
        {"checksigverify empty sig lax", [] { return runAsm("0 0x020501", "CHECKSIGVERIFY 1", 0); },
         "ErrCheckSigVerify"},
        {"checkdatasig empty sig bad key",
         [] { return runAsm("0 'm' 0x020501", "CHECKDATASIG NOT", STRICT | CDS); },
         "ErrPubKeyType"},
        {"checkdatasigverify empty sig bad key",
         [] { return runAsm("0 'm' 0x020501", "CHECKDATASIGVERIFY 1", STRICT | CDS); },
         "ErrPubKeyType"},
        // Key by key: the keys the loop walks through are checked, the others not.
        {"multisig empty sig tries bad key",
         [] {
             return runScript(
                 Asm("0 0"),
                 cat(cat(Asm("1"), push(badKey)), Asm("0x21 33x0x02 2 CHECKMULTISIG NOT")), STRICT);
         },
         "ErrPubKeyType"},
        {"multisig empty sigs never reach bad key",
         [] {
             return runScript(Asm("0 0 0"),
                              cat(cat(Asm("2"), push(badKey)),
                                  Asm("0x21 33x0x02 0x21 33x0x03 3 CHECKMULTISIG NOT")),
                              STRICT);
         },
         "ok"},
        {"multisig empty sig bad key lax",
         [] {
             return runScript(
                 Asm("0 0"),
                 cat(cat(Asm("1"), push(badKey)), Asm("0x21 33x0x02 2 CHECKMULTISIG NOT")), 0);
         },
         "ok"},
        {"multisig unparsable sig still checks key",
         [] {
             // DER-valid with R = 0, which no key can match.
             return runScript(Asm("0 0x09300602010002010101"),
                              cat(cat(Asm("1"), push(badKey)), Asm("1 CHECKMULTISIG NOT")), STRICT);
         },
         "ErrPubKeyType"},
        // Bit field: only the selected keys are checked.
        {"bit field unselected bad key", [] { return bitFieldMultisig(1); }, "ok"},
        {"bit field selected bad key", [] { return bitFieldMultisig(2); }, "ErrPubKeyType"},
        // The 32-byte script-hash form needs the token rules.
        {"hash256 lock before tokens", [] { return hashLock32(P2SH); }, "ok"},
        {"hash256 script hash with tokens", [] { return hashLock32(P2SH | CT); }, "ErrEvalFalse"},
        {"hash160 script hash", [] { return hashLock20(P2SH); }, "ErrEvalFalse"},
        {"hash160 without bip16", [] { return hashLock20(0); }, "ok"},
        // OP_MUL is disabled, even unexecuted, before the 64-bit integers.
        {"mul unexecuted before 64-bit", [] { return runAsm("", "0 IF MUL ENDIF 1", 0); },
         "ErrDisabledOpcode"},
        {"mul executed before 64-bit", [] { return runAsm("", "2 3 MUL 6 EQUAL", 0); },
         "ErrDisabledOpcode"},
        {"mul unexecuted with 64-bit", [] { return runAsm("", "0 IF MUL ENDIF 1", B64); }, "ok"},
        {"mul executed with 64-bit", [] { return runAsm("", "2 3 MUL 6 EQUAL", B64); }, "ok"},
        // Before the token rules the bytecode opcodes see the whole script field.
        {"utxobytecode before tokens", [] { return bytecodeSeesField(true, 0); }, "ok"},
        {"utxobytecode with tokens", [] { return bytecodeSeesField(true, CT); }, "ErrEvalFalse"},
        {"outputbytecode before tokens", [] { return bytecodeSeesField(false, 0); }, "ok"},
        {"outputbytecode with tokens", [] { return bytecodeSeesField(false, CT); }, "ErrEvalFalse"},
        // Creating an output whose field begins 0xEF without a valid prefix.
        {"well-formed genesis prefix",
         [] {
             return createOutput(
                 prefix("1005"
                        "51"));
         },
         "ok"},
        {"no prefix byte", [] { return createOutput({OP_1}); }, "ok"},
        {"prefix amount 0",
         [] {
             return createOutput(
                 prefix("1000"
                        "51"));
         },
         malformed},
        {"prefix amount 2^63",
         [] {
             return createOutput(
                 prefix("10ff0000000000000080"
                        "51"));
         },
         malformed},
        {"prefix commitment 41 bytes",
         [] { return createOutput(cat(prefix("6029"), base::Bytes(41, 0x01))); }, malformed},
        {"prefix bad bit field", [] { return createOutput(prefix("40")); }, malformed},
        {"prefix reserved bit", [] { return createOutput(prefix("b005")); }, malformed},
        {"prefix too short",
         [] {
             return createOutput(base::Bytes{wire::PREFIX_BYTE, 0xaa});
         },
         malformed},
        {"prefix without bit field", [] { return createOutput(prefix("")); }, malformed},
        {"prefix with all-zero category", [=] { return createOutput(zeroCategory); }, malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.run()), c.want);
    }
}

}  // namespace
}  // namespace txscript
