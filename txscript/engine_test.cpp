/*
 * Checks the script engine against small scripts written as text. The tests of control flow,
 * numbers and arithmetic are tables: a row gives an unlocking script, a locking script, flags and
 * the expected error code; runTable assembles both scripts, and run puts them in a spending
 * transaction and executes them. Other tests drive the engine directly, where single steps,
 * disassembly or the signature-check count matter. Many rows come in pairs, one just inside a
 * limit and one just past it, or the same script with and without a flag.
 */
#include "txscript/engine.h"

#include <gtest/gtest.h>

#include <optional>

#include "txscript/error.h"
#include "txscript/sighash.h"
#include "txscript/testutil_test.h"

namespace txscript {
namespace {

using testing::Asm;
using testing::SpendingTx;
using E = ErrorCode;

constexpr ScriptFlags P2SH = ScriptBip16;
constexpr ScriptFlags MINDATA = ScriptVerifyMinimalData;
constexpr ScriptFlags B64 = ScriptVerify64BitIntegers;

// Both scripts are in the notation of Asm. A word starting with 0x stands for raw script bytes,
// push opcode included: 0x0105 pushes the single byte 5, and a lone 0x01 is a push whose data is
// missing. A count and an x repeat what follows, as in 201xNOP.
struct scriptCase {
    const char* sig;
    const char* pk;
    ScriptFlags flags;
    std::optional<ErrorCode> want;  // nullopt: success
};

// With txIn null, the transaction is built around sig. With txIn given, a copy of that transaction
// is used as it stands and sig is ignored, so its unlocking script must already be in place.
// Errors from building the engine and from running it come back the same way.
base::Error run(base::ByteSpan sig, base::ByteSpan pk, ScriptFlags flags,
                wire::MsgTx* txIn = nullptr, int* sigChecks = nullptr) {
    wire::MsgTx tx = txIn ? *txIn : SpendingTx(sig);
    if (txIn == nullptr) tx.TxIn[0].SignatureScript.assign(sig.begin(), sig.end());
    auto vm = NewEngine(pk, tx, 0, flags, nullptr, nullptr, nullptr, 0);
    if (!vm) return vm.error();
    auto err = (*vm)->Execute();
    if (sigChecks) *sigChecks = (*vm)->SigChecks();
    return err;
}

std::string describe(const base::Error& err) {
    if (!err) return "success";
    auto* e = err.As<Error>();
    return (e ? String(e->ErrorCode) : std::string("untyped")) + ": " + err.Message();
}

void runTable(const std::vector<scriptCase>& cases) {
    for (const auto& c : cases) {
        // The assembled scripts are temporaries that live until run returns, which is as long as
        // its spans need them. The checks below are EXPECT rather than ASSERT, so one failing row
        // does not stop the rest.
        auto err = run(Asm(c.sig), Asm(c.pk), c.flags);
        SCOPED_TRACE(std::string("sig=[") + c.sig + "] pk=[" + c.pk + "] got " + describe(err));
        if (!c.want) {
            EXPECT_FALSE(err);
        } else {
            EXPECT_TRUE(IsErrorCode(err, *c.want));
        }
    }
}

// A script may hold 201 counted opcodes, not 202. The main and alternate stacks share one limit of
// 1000: 998 pushes and 1 make 999, moving one to the alternate stack keeps 999, and the last push
// makes 1000; starting from 999, the same script reaches 1001 and fails. In the 521-byte push,
// 0x4d0902 is OP_PUSHDATA2 with the little-endian length 0x0209. The 520-byte push is accepted,
// and its script fails just because zeros count as false.
TEST(Engine, ControlFlowAndLimits) {
    // Rows with 0 IF show which checks reach into a branch that is not run: 2MUL, VERIF, VERNOTIF
    // and oversized pushes fail there too, while RESERVED, RETURN and non-minimal pushes matter
    // only when executed. Each ELSE flips the branch, so 1 IF ELSE ELSE 1 ENDIF runs the last
    // part. A conditional must close in the script that opened it, and the alternate stack does
    // not carry over to the locking script.
    runTable({
        {"", "1", 0, std::nullopt},
        {"1", "", 0, std::nullopt},
        {"", "", 0, E::ErrEvalFalse},
        {"", "0", 0, E::ErrEvalFalse},
        {"1 1", "", ScriptVerifyCleanStack, E::ErrInvalidFlags},
        {"", "201xNOP 1", 0, std::nullopt},
        {"", "202xNOP 1", 0, E::ErrTooManyOperations},
        {"200xNOP", "200xNOP 1", 0, std::nullopt},  // the count restarts per script
        {"", "300x1 250xDROP 1", 0, E::ErrTooManyOperations},
        {"", "300x1 DEPTH", 0, std::nullopt},  // pushes are not counted
        {"", "0 IF 2MUL ENDIF 1", 0, E::ErrDisabledOpcode},
        {"", "0 IF VERIF ENDIF 1", 0, E::ErrReservedOpcode},
        {"", "0 IF VERNOTIF ENDIF 1", 0, E::ErrReservedOpcode},
        {"", "0 IF RESERVED ENDIF 1", 0, std::nullopt},
        {"", "RESERVED", 0, E::ErrReservedOpcode},
        {"", "0 IF 0x4d0902 521x0x00 ENDIF 1", 0, E::ErrElementTooBig},
        {"", "0x4d0802 520x0x00", 0, E::ErrEvalFalse},
        {"1 IF", "ENDIF 1", 0, E::ErrUnbalancedConditional},
        {"998x1", "1 TOALTSTACK 1", 0, std::nullopt},
        {"999x1", "1 TOALTSTACK 1", 0, E::ErrStackOverflow},
        {"1000x1", "1", 0, E::ErrStackOverflow},
        {"1 TOALTSTACK", "FROMALTSTACK", 0, E::ErrInvalidStackOperation},
        {"1 1", "", P2SH | ScriptVerifyCleanStack, E::ErrCleanStack},
        {"", "1 DROP", P2SH | ScriptVerifyCleanStack, E::ErrCleanStack},
        {"", "1 DROP", 0, E::ErrEmptyStack},
        {"", "0 IF RETURN ENDIF 1", 0, std::nullopt},
        {"", "RETURN", 0, E::ErrEarlyReturn},
        {"", "0 IF 1 IF ELSE 1 ENDIF ENDIF 1", 0, std::nullopt},
        {"", "1 IF ELSE ELSE 1 ENDIF", 0, std::nullopt},
        {"", "1 IF ELSE ELSE 0 ENDIF", 0, E::ErrEvalFalse},
        {"", "0 NOTIF 1 ENDIF", 0, std::nullopt},
        {"", "ENDIF 1", 0, E::ErrUnbalancedConditional},
        {"", "ELSE 1", 0, E::ErrUnbalancedConditional},
        {"", "1 IF 1", 0, E::ErrUnbalancedConditional},
        {"", "2 IF 1 ENDIF", 0, std::nullopt},
        {"", "2 IF 1 ENDIF", ScriptVerifyMinimalIf, E::ErrMinimalIf},
        {"", "0x0100 IF 1 ENDIF", ScriptVerifyMinimalIf, E::ErrMinimalIf},
        {"", "0x020100 IF 1 ENDIF", ScriptVerifyMinimalIf, E::ErrMinimalIf},
        {"", "0x0100 IF 0 ELSE 1 ENDIF", 0, std::nullopt},
        {"", "IF 1 ENDIF", 0, E::ErrInvalidStackOperation},
        {"", "0 VERIFY 1", 0, E::ErrVerify},
        {"", "1 VERIFY 1", 0, std::nullopt},
        {"", "NOP5 1", ScriptDiscourageUpgradableNops, E::ErrDiscourageUpgradableNOPs},
        {"", "NOP1 NOP4 NOP10 NOP 1", 0, std::nullopt},
        {"", "NOP 1", ScriptDiscourageUpgradableNops, std::nullopt},
        {"", "NOP2 1", ScriptDiscourageUpgradableNops, E::ErrDiscourageUpgradableNOPs},
        {"", "NOP3 1", 0, std::nullopt},
        {"", "UNKNOWN189", 0, E::ErrReservedOpcode},
        {"", "0 IF UNKNOWN189 SPECIAL_TOKEN_PREFIX ENDIF 1", 0, std::nullopt},
        {"", "0x01", 0, E::ErrMalformedPush},
        {"NOP", "1", ScriptVerifySigPushOnly, E::ErrNotPushOnly},
        // OP_RESERVED counts as a push for the push-only rule but fails when run.
        {"RESERVED", "DROP 1", ScriptVerifySigPushOnly, E::ErrReservedOpcode},
        {"0x0105", "1", 0, std::nullopt},
        {"0x0105", "1", MINDATA, E::ErrMinimalData},
        {"0x4c0100", "1", MINDATA, E::ErrMinimalData},
        {"", "0 IF 0x0105 ENDIF 1", MINDATA, std::nullopt},  // checked only when executed
        {"", "0x0100 NOT", 0, std::nullopt},
        {"", "0x0100 NOT", MINDATA, E::ErrMinimalData},
    });
}

// Numbers are little-endian with the sign in the top bit of the last byte. So 0x0182 pushes -2,
// which widens to 02 00 00 80 with the sign moved to the new last byte; ff 00 80 is -255 and
// shrinks to ff 80; 00 80 is negative zero and becomes a plain zero. BIN2NUM limits the size after
// trimming: nine bytes holding 1 are accepted, but 2^31 needs five bytes, one more than allowed
// without B64.
TEST(Engine, NumbersAndSplice) {
    // SPLIT leaves the second part on top, so the rows compare that part first; a cut at 0 or at
    // the full length gives an empty part. CAT is held to 520 bytes: 260 + 260 passes, 260 + 261
    // does not. IFDUP treats 0x80, negative zero, as false and does not copy it.
    runTable({
        {"", "0x0402000000 0x0102 EQUAL", 0, E::ErrEvalFalse},
        {"", "0x0102 4 NUM2BIN 0x0402000000 EQUAL", 0, std::nullopt},
        {"", "0x0182 4 NUM2BIN 0x0402000080 EQUAL", 0, std::nullopt},
        {"", "0x03ff0080 2 NUM2BIN 0x02ff80 EQUAL", 0, std::nullopt},
        {"", "0x020080 1 NUM2BIN 0x0100 EQUAL", 0, std::nullopt},
        {"", "0x0101 0 NUM2BIN", 0, E::ErrNumberTooSmall},
        {"", "0x0101 -1 NUM2BIN", 0, E::ErrNumberTooSmall},
        {"", "0x0101 521 NUM2BIN", 0, E::ErrNumberTooBig},
        {"", "0x0101 520 NUM2BIN SIZE 520 EQUAL", 0, std::nullopt},
        {"", "0x0402000000 BIN2NUM 2 EQUAL", 0, std::nullopt},
        {"", "0x0402000080 BIN2NUM -2 EQUAL", 0, std::nullopt},
        {"", "0x050000000080 BIN2NUM 0 EQUAL", 0, std::nullopt},
        {"", "0x050000008000 BIN2NUM DROP 1", 0, E::ErrNumberTooBig},
        {"", "0x050000008000 BIN2NUM 0x050000008000 EQUAL", B64, std::nullopt},
        {"", "0x09010000000000000000 BIN2NUM 1 EQUAL", 0, std::nullopt},
        {"", "0x09000000000000000001 BIN2NUM DROP 1", B64, E::ErrNumberTooBig},
        {"", "'abc' 0 SPLIT 'abc' EQUALVERIFY 0 EQUAL", 0, std::nullopt},
        {"", "'abc' 3 SPLIT 0 EQUALVERIFY 'abc' EQUAL", 0, std::nullopt},
        {"", "'abc' 1 SPLIT 'bc' EQUALVERIFY 'a' EQUAL", 0, std::nullopt},
        {"", "'abc' 4 SPLIT", 0, E::ErrNumberTooBig},
        {"", "'abc' -1 SPLIT", 0, E::ErrNumberTooSmall},
        {"", "0x0101 260 NUM2BIN 0x0101 260 NUM2BIN CAT SIZE 520 EQUAL", 0, std::nullopt},
        {"", "0x0101 260 NUM2BIN 0x0101 261 NUM2BIN CAT", 0, E::ErrElementTooBig},
        {"", "'abc' REVERSEBYTES 'cba' EQUAL", ScriptVerifyReverseBytes, std::nullopt},
        {"", "'abc' REVERSEBYTES 'cba' EQUAL", 0, E::ErrDisabledOpcode},
        {"", "0 IF REVERSEBYTES ENDIF 1", 0, std::nullopt},
        {"", "0x0180 IFDUP DEPTH 1 EQUALVERIFY 0x0180 EQUAL", 0, std::nullopt},
        {"", "1 IFDUP DEPTH 2 EQUALVERIFY DROP", 0, std::nullopt},
        {"", "DEPTH 0 EQUAL", 0, std::nullopt},
        {"", "1 2 3 0 ROLL 3 EQUALVERIFY 2 EQUALVERIFY", 0, std::nullopt},
        {"", "1 2 3 2 ROLL 1 EQUALVERIFY 3 EQUALVERIFY", 0, std::nullopt},
        {"", "1 2 -1 PICK", 0, E::ErrInvalidStackOperation},
        {"", "1 2 2 PICK", 0, E::ErrInvalidStackOperation},
        {"", "1 2 1 PICK 1 EQUALVERIFY 2 EQUAL", 0, std::nullopt},
        {"", "1 2 3 ROT 1 EQUALVERIFY 3 EQUALVERIFY 2 EQUAL", 0, std::nullopt},
        {"", "1 2 TUCK 2 EQUALVERIFY 1 EQUALVERIFY 2 EQUAL", 0, std::nullopt},
        {"", "1 2 3 4 2SWAP 2 EQUALVERIFY 1 EQUALVERIFY 4 EQUALVERIFY 3 EQUAL", 0, std::nullopt},
        {"", "1 2 3 4 5 6 2ROT 2 EQUALVERIFY 1 EQUALVERIFY 6 EQUALVERIFY 2DROP DROP 1", 0,
         std::nullopt},
        {"", "1 2 3 4 2OVER 2 EQUALVERIFY 1 EQUALVERIFY 2DROP 2DROP 1", 0, std::nullopt},
        {"", "1 2 3 3DUP DEPTH 6 EQUALVERIFY 2DROP 2DROP 2DROP 1", 0, std::nullopt},
        {"", "1 2 NIP 2 EQUAL", 0, std::nullopt},
        {"", "1 2 OVER 1 EQUALVERIFY 2DROP 1", 0, std::nullopt},
        {"", "1 2DUP", 0, E::ErrInvalidStackOperation},
        {"", "'abc' SIZE 3 EQUALVERIFY 'abc' EQUAL", 0, std::nullopt},
        {"", "SIZE", 0, E::ErrInvalidStackOperation},
    });
}

TEST(Engine, Arithmetic) {
    const char* max64 = "0x08ffffffffffffff7f";
    // Sign and magnitude are kept apart, so eight bytes reach from -(2^63 - 1) to 2^63 - 1, and
    // -2^63, although it fits an int64, has no eight-byte form. That is why b, e and f, which
    // arrive at -2^63, must report overflow, while c, ending at -(2^63 - 1), passes.
    const char* min64 = "0x08ffffffffffffffff";  // -(2^63 - 1)
    // The table keeps only the pointers from c_str, so these strings have to stay alive and
    // unchanged until runTable returns.
    std::string a = std::string(max64) + " 1 ADD DROP 1";
    std::string b = std::string(min64) + " 1 SUB DROP 1";
    std::string c = std::string("0 ") + max64 + " SUB DROP 1";
    std::string d = std::string(max64) + " 1ADD DROP 1";
    std::string e = std::string(min64) + " 1SUB DROP 1";
    std::string f = std::string(min64) + " -1 ADD DROP 1";
    // Size limits apply to operands, not results: without B64, 2^31 - 1 plus 1 gives five bytes
    // that EQUAL accepts, but a second 1ADD cannot read them back. In the MUL rows, 2^32 * 2^31
    // and 2^62 * 2 both give 2^63 and overflow, while 2^61 * 2 passes. Division truncates toward
    // zero, so 7 / -2 is -3, and the remainder takes the sign of the dividend, so -7 mod 2 is -1.
    // WITHIN includes its lower bound and excludes its upper one.
    runTable({
        {"", a.c_str(), B64, E::ErrIntegerOverflow},
        {"", b.c_str(), B64, E::ErrIntegerOverflow},
        {"", c.c_str(), B64, std::nullopt},
        {"", d.c_str(), B64, E::ErrIntegerOverflow},
        {"", e.c_str(), B64, E::ErrIntegerOverflow},
        {"", f.c_str(), B64, E::ErrIntegerOverflow},
        {"", a.c_str(), 0, E::ErrNumberTooBig},
        {"", "0x04ffffff7f 1ADD 0x050000008000 EQUAL", 0, std::nullopt},
        {"", "0x04ffffff7f 1ADD 1ADD", 0, E::ErrNumberTooBig},
        {"", "0x04ffffff7f 1ADD 1ADD 0x050100008000 EQUAL", B64, std::nullopt},
        {"", "3 -4 MUL -12 EQUAL", B64, std::nullopt},
        {"", "0 -4 MUL 0 EQUAL", B64, std::nullopt},
        {"", "0x050000000001 0x050000008000 MUL", B64, E::ErrIntegerOverflow},
        {"", "0x080000000000000040 2 MUL", B64, E::ErrIntegerOverflow},
        {"", "0x080000000000000020 2 MUL 0x080000000000000040 EQUAL", B64, std::nullopt},
        {"", "0x0800000000000000c0 2 MUL", B64, E::ErrIntegerOverflow},
        {"", "3 4 MUL 12 EQUAL", 0, E::ErrDisabledOpcode},
        {"", "0 IF MUL ENDIF 1", 0, E::ErrDisabledOpcode},
        {"", "0 IF MUL ENDIF 1", B64, std::nullopt},
        {"", "7 -2 DIV -3 EQUAL", 0, std::nullopt},
        {"", "-7 2 DIV -3 EQUAL", 0, std::nullopt},
        {"", "7 -2 MOD 1 EQUAL", 0, std::nullopt},
        {"", "-7 2 MOD -1 EQUAL", 0, std::nullopt},
        {"", "5 0 DIV", 0, E::ErrNumberTooSmall},
        {"", "5 0 MOD", 0, E::ErrNumberTooSmall},
        {"", "0x0100 0 NUMEQUAL", 0, std::nullopt},
        {"", "0x0100 0 EQUAL", 0, E::ErrEvalFalse},
        {"", "1 1 3 WITHIN", 0, std::nullopt},
        {"", "3 1 3 WITHIN", 0, E::ErrEvalFalse},
        {"", "2 3 1 WITHIN", 0, E::ErrEvalFalse},
        {"", "0x020102 0x03010203 AND", 0, E::ErrInvalidInputLength},
        {"", "0 0 AND 0 EQUAL", 0, std::nullopt},
        {"", "0x0103 0x0105 AND 1 EQUAL", 0, std::nullopt},
        {"", "0x0103 0x0105 OR 7 EQUAL", 0, std::nullopt},
        {"", "0x0103 0x0105 XOR 6 EQUAL", 0, std::nullopt},
        {"", "-5 ABS 5 EQUAL", 0, std::nullopt},
        {"", "0 NEGATE 0 EQUAL", 0, std::nullopt},
        {"", "-3 0NOTEQUAL", 0, std::nullopt},
        {"", "1 0 BOOLAND", 0, E::ErrEvalFalse},
        {"", "1 0 BOOLOR", 0, std::nullopt},
        {"", "3 5 MIN 3 NUMEQUALVERIFY 3 5 MAX 5 NUMEQUAL", 0, std::nullopt},
        {"", "3 5 NUMEQUALVERIFY 1", 0, E::ErrNumEqualVerify},
        {"", "3 5 EQUALVERIFY 1", 0, E::ErrEqualVerify},
        {"", "3 5 LESSTHAN 5 3 GREATERTHAN BOOLAND 3 3 LESSTHANOREQUAL BOOLAND", 0, std::nullopt},
        {"", "3 5 NUMNOTEQUAL 5 5 GREATERTHANOREQUAL BOOLAND", 0, std::nullopt},
        {"", "'' SHA256 0x20e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 EQUAL",
         0, std::nullopt},
        {"", "'' RIPEMD160 0x149c1185a5c5e9fc54612808977ee8f548b2258d31 EQUAL", 0, std::nullopt},
        {"", "'' SHA1 0x14da39a3ee5e6b4b0d3255bfef95601890afd80709 EQUAL", 0, std::nullopt},
        {"", "'' HASH160 0x14b472a266d0bd89c13706a4132ccfb16f7c3b9fcb EQUAL", 0, std::nullopt},
        {"",
         "'' HASH256 0x205df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456 EQUAL", 0,
         std::nullopt},
    });
}

TEST(Engine, PayToScriptHash) {
    base::Bytes redeem = Asm("1");
    base::Bytes h160 = Asm("'' HASH160");  // placeholder, replaced below
    (void)h160;
    // HASH160(0x51) computed by running the engine itself would be circular; use a
    // redeem script whose hash is taken with the hash opcode's own digest.
    auto hashOf = [](const base::Bytes& s, uint8_t op) {
        // The script is pushed as data with its length as the opcode, which holds up to 75 bytes;
        // the scripts hashed here have 1 or 22. Two steps then run the push and the hash opcode.
        base::Bytes prog = {static_cast<uint8_t>(s.size())};
        prog.insert(prog.end(), s.begin(), s.end());
        prog.push_back(op);
        wire::MsgTx tx = SpendingTx({});
        auto vm = NewEngine(prog, tx, 0, 0, nullptr, nullptr, nullptr, 0);
        (void)(*vm)->Step();
        (void)(*vm)->Step();
        return (*vm)->GetStack().back();
    };
    base::Bytes h = hashOf(redeem, OP_HASH160);
    base::Bytes pk = {OP_HASH160, OP_DATA_20};
    pk.insert(pk.end(), h.begin(), h.end());
    pk.push_back(OP_EQUAL);
    base::Bytes h32 = hashOf(redeem, OP_HASH256);
    base::Bytes pk32 = {OP_HASH256, OP_DATA_32};
    pk32.insert(pk32.end(), h32.begin(), h32.end());
    pk32.push_back(OP_EQUAL);

    base::Bytes sig = {OP_DATA_1, OP_1};
    EXPECT_FALSE(run(sig, pk, P2SH));
    // Success alone does not prove that the redeem script ran, since a matching hash leaves true
    // as well; for the 32-byte form, the push-only check below shows that the pattern was
    // recognised.
    EXPECT_FALSE(run(sig, pk32, P2SH | ScriptAllowCashTokens));
    // The redeem script runs: one that leaves false fails only under pay-to-script-hash.
    base::Bytes falseRedeem = Asm("0");
    base::Bytes hf = hashOf(falseRedeem, OP_HASH160);
    base::Bytes pkf = {OP_HASH160, OP_DATA_20};
    pkf.insert(pkf.end(), hf.begin(), hf.end());
    pkf.push_back(OP_EQUAL);
    base::Bytes sigf = {OP_DATA_1, OP_0};
    EXPECT_TRUE(IsErrorCode(run(sigf, pkf, P2SH), E::ErrEvalFalse));
    EXPECT_FALSE(run(sigf, pkf, 0));

    // The NOP does not change the result, but it is not a push. Pay-to-script-hash demands pushes
    // by itself, without ScriptVerifySigPushOnly; with P2SH off, the same script passes.
    base::Bytes nopSig = {OP_NOP, OP_DATA_1, OP_1};
    auto err = run(nopSig, pk, P2SH);
    EXPECT_TRUE(IsErrorCode(err, E::ErrNotPushOnly));
    EXPECT_EQ(err.Message(), "pay to script hash is not push only");
    EXPECT_TRUE(IsErrorCode(run(nopSig, pk32, P2SH | ScriptAllowCashTokens), E::ErrNotPushOnly));
    EXPECT_FALSE(run(nopSig, pk, 0));

    // A wrong redeem script fails the hash comparison before being parsed.
    base::Bytes bad = {OP_DATA_1, OP_PUSHDATA1};
    EXPECT_TRUE(IsErrorCode(run(bad, pk, P2SH), E::ErrEvalFalse));

    // Clean stack counts the redeem script's result against the saved stack.
    base::Bytes sig2 = {OP_1, OP_DATA_1, OP_1};
    EXPECT_TRUE(IsErrorCode(run(sig2, pk, P2SH | ScriptVerifyCleanStack), E::ErrCleanStack));

    // A witness program pushed alone is exempt from clean stack with segwit recovery.
    base::Bytes wp = {0x00, 0x14};
    wp.insert(wp.end(), 20, 0xab);
    base::Bytes hw = hashOf(wp, OP_HASH160);
    base::Bytes pkw = {OP_HASH160, OP_DATA_20};
    pkw.insert(pkw.end(), hw.begin(), hw.end());
    pkw.push_back(OP_EQUAL);
    base::Bytes sigw = {OP_DATA_22};
    sigw.insert(sigw.end(), wp.begin(), wp.end());
    ScriptFlags f = P2SH | ScriptVerifyCleanStack;
    EXPECT_TRUE(run(sigw, pkw, f));
    EXPECT_FALSE(run(sigw, pkw, f | ScriptVerifyAllowSegwitRecovery));
}

TEST(Engine, NewEngineErrors) {
    wire::MsgTx tx = SpendingTx(Asm("1"));
    auto vm = NewEngine(Asm("1"), tx, 1, 0, nullptr, nullptr, nullptr, 0);
    ASSERT_FALSE(vm);
    EXPECT_EQ(vm.error().Message(), "transaction input index 1 is negative or >= 1");
    vm = NewEngine(Asm("1"), tx, -1, 0, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(IsErrorCode(vm.error(), E::ErrInvalidIndex));

    base::Bytes big(10001, OP_NOP);
    auto err = run(big, Asm("1"), 0);
    EXPECT_TRUE(IsErrorCode(err, E::ErrScriptTooBig));
    EXPECT_EQ(err.Message(), "script size 10001 is larger than max allowed size 10000");
    // The unlocking script is parsed before the locking script is looked at.
    EXPECT_TRUE(IsErrorCode(run(Asm("0x02"), big, 0), E::ErrMalformedPush));
    // 0x02 announces two bytes that are missing. Under the push-only flag the same script is
    // reported as not push-only instead, so that rule takes precedence over the parse error.
    EXPECT_TRUE(IsErrorCode(run(Asm("0x02"), big, ScriptVerifySigPushOnly), E::ErrNotPushOnly));
    EXPECT_TRUE(IsErrorCode(run(Asm("1"), big, 0), E::ErrScriptTooBig));

    // The message counts items beyond the single expected result: two items give 1 and an empty
    // stack gives -1. P2SH is set as well because clean stack without it is rejected with
    // ErrInvalidFlags.
    err = run(Asm("1 1"), Asm(""), P2SH | ScriptVerifyCleanStack);
    EXPECT_EQ(err.Message(), "stack contains 1 unexpected items");
    err = run(Asm(""), Asm("1 DROP"), P2SH | ScriptVerifyCleanStack);
    EXPECT_EQ(err.Message(), "stack contains -1 unexpected items");
}

TEST(Engine, StepAndDisassembly) {
    wire::MsgTx tx = SpendingTx(Asm("1 0x4c03aabbcc"));
    auto vm = NewEngine(Asm("DROP DUP"), tx, 0, 0, nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(vm);
    auto& e = **vm;
    EXPECT_EQ(*e.DisasmPC(), "00:0000: OP_1");
    EXPECT_EQ(*e.DisasmScript(0), "00:0000: OP_1\n00:0001: OP_PUSHDATA1 0x03 0xaabbcc\n");
    EXPECT_EQ(*e.DisasmScript(1), "01:0000: OP_DROP\n01:0001: OP_DUP\n");
    EXPECT_EQ(e.DisasmScript(2).error().Message(), "script index 2 >= total scripts 2");
    EXPECT_TRUE(IsErrorCode(e.CheckErrorCondition(true), E::ErrScriptUnfinished));
    EXPECT_FALSE(e.Step().second);
    EXPECT_FALSE(e.Step().second);
    // Two steps have run the unlocking script, and the program counter already stands on the first
    // opcode of the locking script, with both items carried over.
    EXPECT_EQ(*e.DisasmPC(), "01:0000: OP_DROP");
    EXPECT_EQ(e.GetStack().size(), 2u);
    // DROP removes the three bytes and DUP copies the remaining 1. The done flag comes with the
    // last opcode itself, not with a further step.
    auto [done1, err1] = e.Step();
    auto [done2, err2] = e.Step();
    EXPECT_FALSE(done1);
    EXPECT_TRUE(done2);
    EXPECT_FALSE(err2);
    EXPECT_EQ(e.DisasmPC().error().Message(), "past input scripts 2:0 2:xxxx");
    EXPECT_FALSE(e.CheckErrorCondition(true));
}

TEST(Engine, InputSigChecksDensity) {
    // 40-byte unlocking script: 2 checks pass (26 <= 40), 3 fail (69 > 40).
    for (int checks : {2, 3}) {
        // 0x27 is a push of 39 bytes, written as 78 hex digits, which makes 40 bytes with the
        // opcode. The figures above fit 43 * checks - 60: 2 gives 26 and 3 gives 69.
        wire::MsgTx tx = SpendingTx(Asm("0x27" + std::string(78, '0')));
        ASSERT_EQ(tx.TxIn[0].SignatureScript.size(), 40u);
        auto vm = NewEngine(Asm("DROP 1"), tx, 0, ScriptVerifyInputSigChecks, nullptr, nullptr,
                            nullptr, 0);
        ASSERT_TRUE(vm);
        // The scripts contain no signature check, so they are run to the end first and the count
        // is then set by hand. An unfinished script would fail the check below for that reason
        // instead.
        while (!(*vm)->Step().first) {
        }
        (*vm)->sigChecks = checks;
        auto err = (*vm)->CheckErrorCondition(true);
        if (checks == 2) {
            EXPECT_FALSE(err);
        } else {
            EXPECT_TRUE(IsErrorCode(err, E::ErrInputSigChecks));
        }
    }
}

TEST(Engine, LockTimes) {
    struct ltCase {
        const char* pk;
        uint32_t lockTime;
        uint32_t sequence;
        int32_t version;
        std::optional<ErrorCode> want;
        const char* text;
    };
    const ScriptFlags f = ScriptVerifyCheckLockTimeVerify | ScriptVerifyCheckSequenceVerify;
    // Lock times below 500000000 are heights and the rest are times, and the two kinds do not
    // compare: 0x1dcd64ff is 499999999, one below. Operands may take five bytes, because
    // 0xffffffff needs a fifth to keep its top bit from being read as a sign. For sequences, an
    // operand with bit 31 set passes even in a version 1 transaction. 0x40000a is 10 with bit 22
    // set, which marks a time-based lock, so it does not compare with a plain 10.
    std::vector<ltCase> cases = {
        {"100 CHECKLOCKTIMEVERIFY", 99, 0, 1, E::ErrUnsatisfiedLockTime,
         "locktime requirement not satisfied -- locktime is greater than the transaction locktime: "
         "100 > 99"},
        {"100 CHECKLOCKTIMEVERIFY", 100, 0, 1, std::nullopt, nullptr},
        {"0x04ff64cd1d CHECKLOCKTIMEVERIFY", 500000000, 0, 1, E::ErrUnsatisfiedLockTime,
         "mismatched locktime types -- tx locktime 500000000, stack locktime 499999999"},
        {"0x05ffffffff00 CHECKLOCKTIMEVERIFY", 0xffffffff, 0, 1, std::nullopt, nullptr},
        {"0x06ffffffffff00 CHECKLOCKTIMEVERIFY", 0xffffffff, 0, 1, E::ErrNumberTooBig, nullptr},
        {"-1 CHECKLOCKTIMEVERIFY", 0, 0, 1, E::ErrNegativeLockTime, "negative lock time: -1"},
        {"100 CHECKLOCKTIMEVERIFY", 100, 0xffffffff, 1, E::ErrUnsatisfiedLockTime,
         "transaction input is finalized"},
        {"0x050000008000 CHECKSEQUENCEVERIFY", 0, 0, 1, std::nullopt, nullptr},
        {"10 CHECKSEQUENCEVERIFY", 0, 10, 1, E::ErrUnsatisfiedLockTime,
         "invalid transaction version: 1"},
        {"10 CHECKSEQUENCEVERIFY", 0, 10, -1, E::ErrUnsatisfiedLockTime,
         "invalid transaction version: -1"},
        {"10 CHECKSEQUENCEVERIFY", 0, 0x80000000, 2, E::ErrUnsatisfiedLockTime,
         "transaction sequence has sequence locktime disabled bit set: 0x80000000"},
        {"10 CHECKSEQUENCEVERIFY", 0, 0x40000a, 2, E::ErrUnsatisfiedLockTime,
         "mismatched locktime types -- tx locktime 4194314, stack locktime 10"},
        {"10 CHECKSEQUENCEVERIFY", 0, 9, 2, E::ErrUnsatisfiedLockTime, nullptr},
        {"10 CHECKSEQUENCEVERIFY", 0, 10, 2, std::nullopt, nullptr},
        {"-1 CHECKSEQUENCEVERIFY", 0, 10, 2, E::ErrNegativeLockTime, "negative sequence: -1"},
    };
    for (const auto& c : cases) {
        wire::MsgTx tx = SpendingTx({}, c.version);
        tx.LockTime = c.lockTime;
        tx.TxIn[0].Sequence = c.sequence;
        // The lock fields belong to the transaction, so it is passed in ready made, with an empty
        // unlocking script; run then ignores its first argument.
        auto err = run({}, Asm(c.pk), f, &tx);
        SCOPED_TRACE(std::string(c.pk) + " got " + describe(err));
        if (!c.want) {
            EXPECT_FALSE(err);  // the operand stays and is true
        } else {
            EXPECT_TRUE(IsErrorCode(err, *c.want));
            if (c.text) {
                EXPECT_EQ(err.Message(), c.text);
            }
        }
    }
    // Without their flags the two opcodes are the upgradable no-ops 2 and 3.
    wire::MsgTx tx = SpendingTx({});
    auto err = run({}, Asm("1 CHECKSEQUENCEVERIFY"), ScriptDiscourageUpgradableNops, &tx);
    EXPECT_EQ(err.Message(), "OP_NOP3 reserved for soft-fork upgrades");
}

}  // namespace
}  // namespace txscript
