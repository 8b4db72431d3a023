/*
 * Checks the relay rules at their limits, often with a pair of cases just inside and just outside.
 * A table of changes is applied to a standard base transaction, one change to a fresh copy at a
 * time, so a failure points to the rule that the change touches. Small script builders write raw
 * opcodes, which lets a case aim at an exact byte count. Inputs are checked against a map that
 * plays the unspent outputs, and the dust and fee formulas against tables of numbers.
 */
#include "mempool/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "mempool/error.h"
#include "mempool/testutil_test.h"

namespace mempool {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A lock time below 500,000,000 is a block height and any other a time in seconds, so the cases
// need both a next height and a median time.
constexpr int32_t nextHeight = 1000;
const Clock::time_point medianTime = Clock::time_point(1'700'000'000s);

// Builds one push of n bytes, n at most 65,535: a single length byte up to 75, OP_PUSHDATA1 up to
// 255, then OP_PUSHDATA2 with the length in little-endian order. 300 bytes give 0x4d 0x2c 0x01 and
// the data.
base::Bytes push(size_t n, uint8_t fill = 0x01) {
    base::Bytes s;
    if (n < 0x4c) {
        s.push_back(uint8_t(n));
    } else if (n <= 0xff) {
        s = {0x4c, uint8_t(n)};
    } else {
        s = {0x4d, uint8_t(n), uint8_t(n >> 8)};
    }
    s.insert(s.end(), n, fill);
    return s;
}

// OP_RETURN followed by one push, n bytes in all.
base::Bytes nullData(size_t n) {
    base::Bytes s{0x6a};
    // Takes the opcode and length bytes off n: 24 is 1 + 1 + 22 and 223 is 1 + 2 + 220. n must be
    // at least 2, or the unsigned subtraction wraps.
    auto p = n - 1 <= 0x4c ? push(n - 2) : push(n - 3);
    s.insert(s.end(), p.begin(), p.end());
    return s;
}

base::Bytes key(uint8_t fill) {
    base::Bytes k(33, fill);
    k[0] = 0x02;
    return k;
}

// <sigs> <keys...> <n> OP_CHECKMULTISIG with small-integer counts.
// OP_HASH256 <32 bytes> OP_EQUAL, or OP_HASH160 <20 bytes> OP_EQUAL.
base::Bytes scriptHash(size_t n) {
    base::Bytes s{uint8_t(n == 32 ? 0xaa : 0xa9), uint8_t(n)};
    s.insert(s.end(), n, 0x33);
    s.push_back(0x87);
    return s;
}

// Builds a bare multisig script: signature count, keys, key count, OP_CHECKMULTISIG. Counts of 1
// to 16 become OP_1 to OP_16 (0x50 plus the count), and 0 signatures becomes OP_0. Impossible
// counts such as 2 of 1 are built as asked, as the refusal cases need them.
base::Bytes multisig(int sigs, int keys) {
    base::Bytes s{uint8_t(sigs == 0 ? 0x00 : 0x50 + sigs)};
    for (int i = 0; i < keys; ++i) {
        auto p = push(33);
        auto k = key(uint8_t(i + 1));
        // push leaves the length byte 0x21 first, so the key goes in behind it.
        std::copy(k.begin(), k.end(), p.begin() + 1);
        s.insert(s.end(), p.begin(), p.end());
    }
    s.push_back(uint8_t(0x50 + keys));
    s.push_back(0xae);
    return s;
}

// One input with a small push-only signature script, one P2PKH output of 10,000
// satoshi, version 1, no lock time.
std::shared_ptr<wire::MsgTx> baseTx() {
    auto tx = testing::NewMsgTx({testing::Op(7)}, 1);
    tx->TxIn[0].SignatureScript = push(72);
    return tx;
}

// Runs with a highest version of 2 and the default relay fee of 1000; a null err means the changed
// transaction must pass.
TEST(Policy, CheckTransactionStandardBoundaries) {
    struct Case {
        const char* name;
        std::function<void(wire::MsgTx&)> change;
        const char* err;  // null: standard
        wire::RejectCode code = wire::RejectNonstandard;
        bool upgrade9 = false;
    } cases[] = {
        {"version 0", [](auto& tx) { tx.Version = 0; },
         "transaction version 0 is not in the valid range of 1-2"},
        {"version 1", [](auto& tx) { tx.Version = 1; }, nullptr},
        {"version 2", [](auto& tx) { tx.Version = 2; }, nullptr},
        {"version 3", [](auto& tx) { tx.Version = 3; },
         "transaction version 3 is not in the valid range of 1-2"},
        {"lock height at the next height",
         [](auto& tx) {
             // Only a lock time strictly below the next height is final, and 1000 is not below
             // 1000. The lowered sequence matters: with final sequences the lock time is ignored.
             tx.LockTime = nextHeight;
             tx.TxIn[0].Sequence = 0;
         },
         "transaction is not finalized"},
        {"lock height below the next height",
         [](auto& tx) {
             tx.LockTime = nextHeight - 1;
             tx.TxIn[0].Sequence = 0;
         },
         nullptr},
        {"lock time at the median time",
         [](auto& tx) {
             tx.LockTime = 1'700'000'000;
             tx.TxIn[0].Sequence = 0;
         },
         "transaction is not finalized"},
        {"lock time below the median time",
         [](auto& tx) {
             tx.LockTime = 1'699'999'999;
             tx.TxIn[0].Sequence = 0;
         },
         nullptr},
        {"lock time with final sequences", [](auto& tx) { tx.LockTime = 0xffffffff; }, nullptr},
        {"100,000 bytes",
         [](auto& tx) {
             testing::PadTo(tx, 100'000);
             ASSERT_EQ(tx.SerializeSize(), 100'000);
         },
         nullptr},
        {"100,001 bytes",
         [](auto& tx) {
             testing::PadTo(tx, 100'001);
             ASSERT_EQ(tx.SerializeSize(), 100'001);
         },
         "size of transaction 100001 is larger than max allowed size of 100000"},
        {"signature script of 1,650 bytes",
         [](auto& tx) { tx.TxIn[0].SignatureScript = testing::SigScriptOfSize(1650); }, nullptr},
        {"signature script of 1,651 bytes",
         [](auto& tx) { tx.TxIn[0].SignatureScript = testing::SigScriptOfSize(1651); },
         "transaction input 0: signature script size of 1651 bytes is large than max allowed "
         "size of 1650 bytes"},
        {"signature script not push only",
         [](auto& tx) {
             // Added as a second input, so the message must name input 1.
             tx.AddTxIn(wire::NewTxIn(testing::Op(8), {0x51, 0x76}));  // OP_1 OP_DUP
         },
         "transaction input 1: signature script is not push only"},
        {"null data of 223 bytes in one output",
         [](auto& tx) { tx.AddTxOut(wire::NewTxOut(0, nullData(223))); }, nullptr},
        {"null data of 224 bytes in one output",
         [](auto& tx) { tx.AddTxOut(wire::NewTxOut(0, nullData(224))); },
         "transaction output 1: non-standard script form"},
        {"null data of 223 bytes in two outputs",
         [](auto& tx) {
             // Each script is within the limit, and 111 + 112 reaches 223 exactly.
             tx.AddTxOut(wire::NewTxOut(0, nullData(111)));
             tx.AddTxOut(wire::NewTxOut(0, nullData(112)));
         },
         nullptr},
        {"null data of 224 bytes in three outputs",
         [](auto& tx) {
             // Each of these is standard alone, so only the running total of 224 can refuse them.
             for (int n : {100, 100, 24}) tx.AddTxOut(wire::NewTxOut(0, nullData(size_t(n))));
         },
         "transaction nulldata exceeds 223 bytes"},
        {"multisig 1 of 3", [](auto& tx) { tx.TxOut[0].PkScript = multisig(1, 3); }, nullptr},
        {"multisig 3 of 3", [](auto& tx) { tx.TxOut[0].PkScript = multisig(3, 3); }, nullptr},
        {"multisig 1 of 4", [](auto& tx) { tx.TxOut[0].PkScript = multisig(1, 4); },
         "transaction output 0: multi-signature script with 4 public keys which is more than "
         "the allowed max of 3"},
        {"multisig 2 of 1", [](auto& tx) { tx.TxOut[0].PkScript = multisig(2, 1); },
         "transaction output 0: multi-signature script with 2 signatures which is more than the "
         "available 1 public keys"},
        {"multisig 0 of 1", [](auto& tx) { tx.TxOut[0].PkScript = multisig(0, 1); },
         "transaction output 0: multi-signature script with no signatures"},
        {"non-standard output", [](auto& tx) { tx.TxOut[0].PkScript = {0x51}; },
         "transaction output 0: non-standard script form"},
        {"545 satoshi to P2PKH", [](auto& tx) { tx.TxOut[0].Value = 545; },
         "transaction output 0: payment of 545 is dust", wire::RejectDust},
        {"546 satoshi to P2PKH", [](auto& tx) { tx.TxOut[0].Value = 546; }, nullptr},
        {"token before upgrade 9", [](auto& tx) { tx.TxOut[0].TokenData.CategoryID[5] = 1; },
         "txn-tokens-before-activation"},
        {"32-byte script hash before upgrade 9",
         [](auto& tx) { tx.TxOut[0].PkScript = scriptHash(32); },
         "transaction output 0: non-standard script form"},
        {"32-byte script hash after upgrade 9",
         [](auto& tx) { tx.TxOut[0].PkScript = scriptHash(32); }, nullptr, wire::RejectNonstandard,
         true},
        {"20-byte script hash before upgrade 9",
         [](auto& tx) { tx.TxOut[0].PkScript = scriptHash(20); }, nullptr},
        {"token after upgrade 9",
         [](auto& tx) {
             tx.TxOut[0].TokenData.CategoryID[5] = 1;
             tx.TxOut[0].TokenData.BitField = wire::HAS_AMOUNT;
             tx.TxOut[0].TokenData.Amount = 5;
         },
         nullptr, wire::RejectNonstandard, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto msg = baseTx();
        // The change comes before the wrapping, so the wrapper is built from the final message.
        c.change(*msg);
        auto tx = vornutil::NewTx(msg);
        auto err = checkTransactionStandard(*tx, nextHeight, medianTime, DefaultMinRelayTxFee, 2,
                                            c.upgrade9);
        if (!c.err) {
            EXPECT_FALSE(err) << err.Message();
            continue;
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), c.err);
        // The type matters as well as the text: extractRejectCode must find a code inside the
        // error, not fall back to a default.
        ASSERT_NE(err.As<RuleError>(), nullptr);
        auto [code, found] = extractRejectCode(err);
        EXPECT_TRUE(found);
        EXPECT_EQ(code, c.code);
    }
}

TEST(Policy, CheckInputsStandard) {
    const auto standard = testing::Op(1), bare = testing::Op(2), p2sh32 = testing::Op(3);
    std::map<std::pair<uint8_t, uint32_t>, base::Bytes> view = {
        {{standard.Hash.bytes[0], standard.Index}, testing::P2PKH()},
        {{bare.Hash.bytes[0], bare.Index}, {0x51}},
        {{p2sh32.Hash.bytes[0], p2sh32.Index}, scriptHash(32)},
    };
    auto spent = [&](const wire::OutPoint& op) -> base::ByteSpan {
        // at throws for an outpoint not in the map, so a lookup of anything but the listed outputs
        // fails the test. The returned span points into view, which is not changed while the
        // checks run.
        return view.at({op.Hash.bytes[0], op.Index});
    };
    // The same outpoint twice is no error here, as only the script classes are tested.
    EXPECT_FALSE(checkInputsStandard(*testing::NewTx({standard, standard}, 1), spent, false));
    // Its own signature script is push-only; what it spends is not standard.
    auto err = checkInputsStandard(*testing::NewTx({standard, bare}, 1), spent, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "transaction input #1 has a non-standard script form");
    EXPECT_EQ(extractRejectCode(err).code, wire::RejectNonstandard);
    // A 32-byte script hash is standard only under the rules of upgrade 9.
    EXPECT_FALSE(checkInputsStandard(*testing::NewTx({standard, p2sh32}, 1), spent, true));
    // p2sh32 comes first this time and the flag is off, so the script that just passed is refused
    // at input 0.
    err = checkInputsStandard(*testing::NewTx({p2sh32, standard}, 1), spent, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "transaction input #0 has a non-standard script form");
}

TEST(Policy, DustAndMinimumFee) {
    // At 182 bytes in total the divisor is 546. A value of 1 at a fee of 1 gives 1000 / 546 = 1,
    // which is not below 1, so it is not dust; a value of 0 is. The last value times 1000 would
    // overflow 64 bits.
    struct DustCase {
        int64_t value;
        int64_t feePerKB;
        bool dust;
    } dust[] = {{545, 1000, true}, {546, 1000, false}, {0, 0, false},
                {1, 1, false},     {0, 1, true},       {int64_t(9e18), 1000, false}};
    for (const auto& c : dust) {
        EXPECT_EQ(isDust(wire::NewTxOut(c.value, testing::P2PKH()), c.feePerKB), c.dust)
            << c.value << " at " << c.feePerKB;
    }
    // The minimum of 1 comes from raising 0 to the rate. Twice maxMoney for 1000 bytes, a rate of
    // -5 and the product 2^80 each end at the clamp.
    struct FeeCase {
        int64_t size;
        int64_t feePerKB;
        int64_t want;
    } fees[] = {
        {250, 1000, 250},     {250, 1, 1},  // raised from 0
        {250, 0, 0},          {1000, maxMoney * 2, maxMoney},
        {1000, -5, maxMoney}, {int64_t(1) << 40, int64_t(1) << 40, maxMoney},
    };
    for (const auto& c : fees) {
        EXPECT_EQ(calcMinRequiredTxRelayFee(c.size, c.feePerKB), c.want)
            << c.size << " at " << c.feePerKB;
    }
}

}  // namespace
}  // namespace mempool
