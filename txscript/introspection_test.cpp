/*
 * Runs small scripts that read the spending transaction and checks that they succeed or fail with
 * the right error. The fixture holds a transaction with two inputs and three outputs, plus a cache
 * of the outputs it spends; its run method assembles a script, makes it the locking script of
 * input 0 and executes it. Scripts that expect a value compare it through EQUAL, so a wrong value
 * shows up as a failed script. The table test builds a new fixture for each row, while the
 * edge-case test edits one fixture step by step and depends on the order of its statements.
 */
#include <gtest/gtest.h>

#include <optional>

#include "txscript/engine.h"
#include "txscript/error.h"
#include "txscript/sighash.h"
#include "txscript/testutil_test.h"

namespace txscript {
namespace {

using testing::Asm;
using E = ErrorCode;

constexpr ScriptFlags NI = ScriptVerifyNativeIntrospection;
constexpr ScriptFlags CT = ScriptAllowCashTokens;
constexpr ScriptFlags B64 = ScriptVerify64BitIntegers;

// The bits and the other members are set independently, with no check that they agree. A test that
// passes an amount or a commitment must also pass HAS_AMOUNT or HAS_COMMITMENT_LENGTH.
wire::TokenData token(uint8_t fill, uint8_t bits, uint64_t amount, base::Bytes commitment = {}) {
    wire::TokenData td;
    td.CategoryID.fill(fill);
    td.BitField = bits;
    td.Amount = amount;
    td.Commitment = std::move(commitment);
    return td;
}

// The members are public so that a test can change the transaction or the cache between runs.
// Cache entry i belongs to input i.
struct fixture {
    wire::MsgTx tx{2};
    UtxoCache utxos;

    fixture() {
        for (int i = 0; i < 2; i++) {
            wire::TxIn in;
            in.PreviousOutPoint.Hash.bytes.fill(static_cast<uint8_t>(0x40 + i));
            // A first byte unlike the rest gives the hash a direction: pushed in reverse it would
            // end in 01, and the OUTPOINTTXHASH row would fail.
            in.PreviousOutPoint.Hash.bytes[0] = 0x01;
            in.PreviousOutPoint.Index = 7 + i;
            in.SignatureScript = {OP_1};
            // The top bit is set, so the pushed number needs a fifth byte, fe ff ff ff 00, and a
            // signed 32-bit reading would be noticed. The lock time below works the same way.
            in.Sequence = 0xfffffffe;
            tx.TxIn.push_back(in);
        }
        tx.LockTime = 0xffffffff;
        // The outputs cover no token, an immutable NFT and a purely fungible token. The spent
        // outputs below add the minting and mutable cases.
        wire::TxOut o0{1, {OP_2}, {}};
        wire::TxOut o1{0, {OP_3}, token(0xdd, wire::HAS_NFT, 0)};
        wire::TxOut o2{5, {OP_4}, token(0xee, wire::HAS_AMOUNT, 1000)};
        tx.TxOut = {o0, o1, o2};
        utxos.AddEntry(
            0, wire::TxOut{3000, {OP_5, OP_6}, token(0xaa, wire::HAS_NFT | wire::MINTING, 0)});
        utxos.AddEntry(1, wire::TxOut{4000,
                                      {OP_7},
                                      token(0xbb,
                                            wire::HAS_NFT | wire::MUTABLE |
                                                wire::HAS_COMMITMENT_LENGTH | wire::HAS_AMOUNT,
                                            9, {0xc0, 0xde})});
    }

    // Input 0 has a lone OP_1 as its unlocking script, so the tested script starts with a 1 on the
    // stack. Errors from NewEngine and from Execute come back through the same return value.
    base::Error run(const std::string& pk, ScriptFlags flags, bool withCache = true) {
        auto vm =
            NewEngine(Asm(pk), tx, 0, flags, nullptr, nullptr, withCache ? &utxos : nullptr, 3000);
        if (!vm) return vm.error();
        return (*vm)->Execute();
    }
};

// Assembler text for a push of 32 equal bytes: the raw opcode 0x20, then the data.
std::string hex32(uint8_t fill) {
    std::string s = "0x20";
    for (int i = 0; i < 32; i++) s += fmt::format("{:02x}", fill);
    return s;
}

TEST(Introspection, Table) {
    std::string outpoint0 = "0x2001";
    for (int i = 1; i < 32; i++) outpoint0 += "40";
    std::string min = hex32(0xaa) + "02";
    // The capability byte makes the data 33 bytes long, so the push opcode at characters 2 and 3
    // changes from 20 to 21.
    min.replace(2, 2, "21");
    std::string mut = hex32(0xbb) + "01";
    mut.replace(2, 2, "21");
    // An empty want means that the script must succeed. A null text leaves the message unchecked.
    struct {
        std::string pk;
        ScriptFlags flags;
        std::optional<ErrorCode> want;
        const char* text;
    } cases[] = {
        {"TXVERSION 2 EQUAL", NI, std::nullopt, nullptr},
        {"TXVERSION 2 EQUAL", 0, E::ErrDisabledOpcode,
         "attempt to execute disabled opcode OP_TXVERSION"},
        {"0 IF TXVERSION ENDIF 1", 0, std::nullopt, nullptr},
        {"INPUTINDEX 0 EQUAL", NI, std::nullopt, nullptr},
        {"TXINPUTCOUNT 2 EQUALVERIFY TXOUTPUTCOUNT 3 EQUAL", NI, std::nullopt, nullptr},
        {"TXLOCKTIME 0x05ffffffff00 EQUAL", NI, std::nullopt, nullptr},
        {"0 OUTPUTVALUE 1 EQUALVERIFY 1 OUTPUTVALUE 0 EQUAL", NI, std::nullopt, nullptr},
        {"3 OUTPUTVALUE", NI, E::ErrInvalidIndex, "index 3 out of range"},
        {"2 OUTPUTBYTECODE 0x0154 EQUAL", NI | CT, std::nullopt, nullptr},
        {"0 UTXOVALUE 3000 EQUAL", NI, std::nullopt, nullptr},
        {"-1 UTXOVALUE", NI, E::ErrInvalidIndex, "index out of range"},
        {"2 UTXOVALUE", NI, E::ErrInvalidIndex, "index out of range"},
        {"1 UTXOVALUE 4000 EQUAL", NI, std::nullopt, nullptr},
        {"0 UTXOBYTECODE 0x025556 EQUAL", NI | CT, std::nullopt, nullptr},
        {"0 OUTPOINTTXHASH " + outpoint0 + " EQUAL", NI, std::nullopt, nullptr},
        {"-1 OUTPOINTTXHASH", NI, E::ErrInvalidIndex, "index -1 out of range"},
        {"2 OUTPOINTTXHASH", NI, E::ErrInvalidIndex, "index 2 out of range"},
        {"1 OUTPOINTINDEX 8 EQUAL", NI, std::nullopt, nullptr},
        {"1 INPUTBYTECODE 0x0151 EQUAL", NI, std::nullopt, nullptr},
        {"1 INPUTSEQUENCENUMBER 0x05feffffff00 EQUAL", NI, std::nullopt, nullptr},
        {"0x050000000001 INPUTSEQUENCENUMBER", NI, E::ErrNumberTooBig, nullptr},
        {"0x050000000001 INPUTSEQUENCENUMBER", NI | B64, E::ErrInvalidIndex,
         "index 2147483647 out of range"},
        {"0 UTXOTOKENAMOUNT", NI, E::ErrDisabledOpcode, nullptr},
        {"0 UTXOVALUE DROP 1", NI, std::nullopt, nullptr},
        {"0 UTXOTOKENCATEGORY " + min + " EQUAL", NI | CT, std::nullopt, nullptr},
        {"1 UTXOTOKENCATEGORY " + mut + " EQUAL", NI | CT, std::nullopt, nullptr},
        {"1 UTXOTOKENCOMMITMENT 0x02c0de EQUALVERIFY 1 UTXOTOKENAMOUNT 9 EQUAL", NI | CT,
         std::nullopt, nullptr},
        {"0 UTXOTOKENCOMMITMENT 0 EQUALVERIFY 0 UTXOTOKENAMOUNT 0 EQUAL", NI | CT, std::nullopt,
         nullptr},
        {"0 OUTPUTTOKENCATEGORY 0 EQUAL", NI | CT, std::nullopt, nullptr},
        {"1 OUTPUTTOKENCATEGORY " + hex32(0xdd) + " EQUAL", NI | CT, std::nullopt, nullptr},
        {"2 OUTPUTTOKENCATEGORY " + hex32(0xee) + " EQUAL", NI | CT, std::nullopt, nullptr},
        {"1 OUTPUTTOKENCOMMITMENT 0 EQUAL", NI | CT, std::nullopt, nullptr},
        {"2 OUTPUTTOKENCOMMITMENT 0 EQUAL", NI | CT, std::nullopt, nullptr},
        {"2 OUTPUTTOKENAMOUNT 1000 EQUAL", NI | CT, std::nullopt, nullptr},
        {"3 OUTPUTTOKENAMOUNT", NI | CT, E::ErrInvalidIndex, "index 3 out of range"},
        {"ACTIVEBYTECODE 1 SPLIT DROP 0x01c1 EQUAL", NI, std::nullopt, nullptr},
        {"ACTIVEBYTECODE SIZE NIP 5 EQUAL", NI, std::nullopt, nullptr},
        {"NOP CODESEPARATOR ACTIVEBYTECODE SIZE NIP 5 EQUAL", NI, std::nullopt, nullptr},
        {"NOP CODESEPARATOR ACTIVEBYTECODE 1 SPLIT DROP 0x01c1 EQUAL", NI, std::nullopt, nullptr},
        {"0 IF CODESEPARATOR ENDIF ACTIVEBYTECODE SIZE NIP 9 EQUAL", NI, std::nullopt, nullptr},
        // Non-minimal pushes are reproduced as written.
        {"0x4c0101 DROP ACTIVEBYTECODE 3 SPLIT DROP 0x034c0101 EQUAL", NI, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        fixture f;
        auto err = f.run(c.pk, c.flags);
        // Puts the script text into the failure output, since the assertions are the same for each
        // row.
        SCOPED_TRACE(c.pk + " got " + err.Message());
        if (!c.want) {
            EXPECT_FALSE(err);
        } else {
            EXPECT_TRUE(IsErrorCode(err, *c.want));
            if (c.text) {
                EXPECT_EQ(err.Message(), c.text);
            }
        }
    }
}

TEST(Introspection, EdgeCases) {
    fixture f;
    // A negative output-token index has no script error code.
    auto err = f.run("-1 OUTPUTTOKENAMOUNT", NI | CT);
    // The next two checks inspect the error, so the test stops here if there is none.
    ASSERT_TRUE(err);
    // The lookup gives null because popOutputTokenIndex builds this error with base::Errorf, not
    // with a script error code.
    EXPECT_EQ(err.As<Error>(), nullptr);
    EXPECT_EQ(err.Message(), "OP_OUTPUTTOKENAMOUNT requires a positive index from the stack");
    // Without a cache even a valid input index fails.
    EXPECT_TRUE(IsErrorCode(f.run("0 UTXOVALUE", NI, false), E::ErrInvalidIndex));

    f.tx.Version = 0;
    EXPECT_FALSE(f.run("TXVERSION 0 EQUAL", NI));
    f.tx.Version = -2;
    EXPECT_FALSE(f.run("TXVERSION -2 EQUAL", NI));
    // Output 0 starts with a value of 1, so zero has to be set here.
    f.tx.TxOut[0].Value = 0;
    EXPECT_FALSE(f.run("0 OUTPUTVALUE 0 EQUAL", NI));

    // Immutable NFT and fungible-only tokens give the bare 32-byte category.
    f.utxos.AddEntry(0, wire::TxOut{1, {}, token(0xaa, wire::HAS_NFT, 0)});
    EXPECT_FALSE(f.run("0 UTXOTOKENCATEGORY " + hex32(0xaa) + " EQUAL", NI | CT));
    f.utxos.AddEntry(0, wire::TxOut{1, {}, token(0xaa, wire::HAS_AMOUNT, 3)});
    EXPECT_FALSE(f.run("0 UTXOTOKENCATEGORY " + hex32(0xaa) + " EQUAL", NI | CT));

    // Byte strings longer than 520 bytes are refused; exactly 520 are pushed.
    f.utxos.AddEntry(0, wire::TxOut{1, base::Bytes(521, OP_NOP), {}});
    EXPECT_TRUE(IsErrorCode(f.run("0 UTXOBYTECODE", NI), E::ErrElementTooBig));
    f.utxos.AddEntry(0, wire::TxOut{1, base::Bytes(520, OP_NOP), {}});
    // NIP drops the 520-byte string from under the result of EQUAL.
    EXPECT_FALSE(f.run("0 UTXOBYTECODE SIZE 520 EQUAL NIP", NI));
    // The first three opcodes take one byte each and 518 NOPs make 521. No separator has run, so
    // ACTIVEBYTECODE covers the whole script. The limit applies to the pushed element, which is
    // why the script itself still starts to run.
    std::string big = "ACTIVEBYTECODE DROP 1 518xNOP";  // 521 bytes of locking script
    err = f.run(big, NI);
    EXPECT_TRUE(IsErrorCode(err, E::ErrElementTooBig));
    EXPECT_EQ(err.Message(), "size 521 exceeds max allowed size 520");
}

}  // namespace
}  // namespace txscript
