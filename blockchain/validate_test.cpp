// The context-free checks, the input checks against a view, the subsidy and the
// lock-time rules: the exact code and text of each edge.
#include "blockchain/validate.h"

#include <gtest/gtest.h>

#include "blockchain/enginetest_test.h"
#include "blockchain/error.h"
#include "blockchain/testutil_test.h"
#include "blockchain/utxotestutil_test.h"
#include "fmt/format.h"
#include "vornutil/amount.h"

namespace blockchain {
namespace {

using enginetest::testChain;

// The expected outcome of a check. A default-built value, written {} in the tables, has no code
// and so stands for success; a failing row carries the rule's code together with the full message.
struct wantErr {
    std::optional<ErrorCode> code;  // none: passes
    std::string text;
};

// Success is asked for by leaving out the code; otherwise the error must be a RuleError with both
// the given code and the exact text. The ASSERT macros return from this function alone, so a
// failed row does not stop the caller's loop, and the name in each message is what tells the rows
// apart.
void expectErr(const base::Error& err, const wantErr& want, const std::string& name) {
    if (!want.code) {
        EXPECT_FALSE(err) << name << ": " << err.Message();
        return;
    }
    ASSERT_TRUE(err) << name;
    // As gives a null pointer when the error holds another type. That has to be ruled out before
    // the code is read, and the message printed then shows what came back instead of a rule
    // failure.
    auto* re = err.As<RuleError>();
    ASSERT_NE(re, nullptr) << name << ": " << err.Message();
    EXPECT_EQ(re->ErrorCode, *want.code) << name;
    EXPECT_EQ(err.Message(), want.text) << name;
}

// expectErr, with the code alone checked where no text is given.
void expectErrCode(const base::Error& err, const wantErr& want, const std::string& name) {
    // Here an empty text means "compare the code alone", so a row without text must have a code:
    // it is dereferenced below with no test for a passing row. Rows that should pass belong with
    // expectErr.
    if (!want.text.empty()) return expectErr(err, want, name);
    auto* re = err.As<RuleError>();
    ASSERT_NE(re, nullptr) << name << ": " << err.Message();
    EXPECT_EQ(re->ErrorCode, *want.code) << name << ": " << err.Message();
}

// The fill byte is repeated over the whole hash, which gives readable outpoints that differ by
// fill or by index. Callers use fills from 1 up, so no result collides with the all-zero hash of
// nullOut.
wire::OutPoint op(uint8_t fill, uint32_t index) {
    wire::OutPoint o;
    o.Hash.bytes.fill(fill);
    o.Index = index;
    return o;
}

// One input, one output; the output's script is sized so that the transaction
// serialises to exactly `size` bytes (60 at the least).
std::shared_ptr<vornutil::Tx> txOfSize(int size) {
    // Version, one bare input, one bare output and lock time come to 4 + 1 + 41 + 1 + 9 + 4 = 60
    // bytes, which is why no smaller size can be asked for.
    auto tx = std::make_shared<wire::MsgTx>(1);
    tx->AddTxIn(wire::NewTxIn(op(1, 0), {}));
    tx->AddTxOut(wire::NewTxOut(1, {}));
    // One pass is not enough, because the length prefix of the script widens as the script grows.
    // For 1000000 the first pass adds 999940 bytes, the prefix goes from one byte to five and the
    // size becomes 1000004; the second pass has a grow of -4 and lands on the size; the third
    // changes nothing.
    for (int i = 0; i < 3; i++) {
        int grow = size - tx->SerializeSize();
        tx->TxOut[0].PkScript.assign(tx->TxOut[0].PkScript.size() + grow, 0x51);
    }
    EXPECT_EQ(tx->SerializeSize(), size);
    return vornutil::NewTx(tx);
}

// Either list may be empty, which is how the tables get transactions without inputs or outputs.
// sigLen applies to every input. With one input, two outputs and a sigLen of 30 the result is 101
// bytes, just over the magnetic-anomaly minimum.
std::shared_ptr<vornutil::Tx> txWith(std::vector<wire::OutPoint> ins, std::vector<int64_t> outs,
                                     size_t sigLen = 0) {
    // Built in place: scripts are never copied.
    auto tx = std::make_shared<wire::MsgTx>(1);
    for (const auto& o : ins) {
        auto& in = tx->TxIn.emplace_back();
        in.PreviousOutPoint = o;
        in.SignatureScript.assign(sigLen, 0x51);
    }
    for (int64_t v : outs) {
        auto& out = tx->TxOut.emplace_back();
        out.Value = v;
        out.PkScript.push_back(0x51);
    }
    return vornutil::NewTx(tx);
}

// The previous output of a coinbase: zero hash and the highest index. As the sole input it makes a
// transaction a coinbase; next to another input it is the null reference that the sanity check
// refuses.
const wire::OutPoint nullOut{chainhash::Hash{}, wire::MaxPrevOutIndex};

// Rows sit on both sides of each limit, so a comparison that slips by one shows up. With both
// forks on, the 65-byte minimum replaces the 100-byte one: 64 bytes fail with "min 65" and 65
// bytes pass. In the row of two largest outputs each value is allowed by itself, and the sum of
// 4200000000000000 is what fails.
TEST(TransactionSanity, Table) {
    struct tc {
        std::string name;
        std::shared_ptr<vornutil::Tx> tx;
        bool magnetic, upgrade9;
        wantErr want;
    } cases[] = {
        {"no inputs", txWith({}, {1}), false, false, {ErrNoTxInputs, "transaction has no inputs"}},
        {"no outputs",
         txWith({op(1, 0)}, {}),
         false,
         false,
         {ErrNoTxOutputs, "transaction has no outputs"}},
        {"largest", txOfSize(1000000), false, false, {}},
        {"too big",
         txOfSize(1000001),
         false,
         false,
         {ErrTxTooBig, "serialized transaction is too big - got 1000001, max 1000000"}},
        {"60 bytes without forks", txOfSize(60), false, false, {}},
        {"99 bytes, magnetic",
         txOfSize(99),
         true,
         false,
         {ErrTxTooSmall, "serialized transaction is too small - got 99, min 100"}},
        {"100 bytes, magnetic", txOfSize(100), true, false, {}},
        {"64 bytes, upgrade 9",
         txOfSize(64),
         false,
         true,
         {ErrTxTooSmall, "serialized transaction is too small - got 64, min 65"}},
        {"64 bytes, both",
         txOfSize(64),
         true,
         true,
         {ErrTxTooSmall, "serialized transaction is too small - got 64, min 65"}},
        {"65 bytes, both", txOfSize(65), true, true, {}},
        {"negative output",
         txWith({op(1, 0)}, {-1}),
         false,
         false,
         {ErrBadTxOutValue, "transaction output has negative value of -1"}},
        {"largest output", txWith({op(1, 0)}, {maxSatoshi}), false, false, {}},
        {"output above max",
         txWith({op(1, 0)}, {maxSatoshi + 1}),
         false,
         false,
         {ErrBadTxOutValue,
          "transaction output value of 2100000000000001 is higher than max allowed value of "
          "2.1e+15"}},
        {"outputs above max",
         txWith({op(1, 0)}, {maxSatoshi, maxSatoshi}),
         false,
         false,
         {ErrBadTxOutValue,
          "total value of all transaction outputs is 4200000000000000 which is higher than max "
          "allowed value of 2.1e+15"}},
        {"duplicate inputs",
         txWith({op(1, 0), op(2, 0), op(1, 0)}, {1}),
         false,
         false,
         {ErrDuplicateTxInputs, "transaction contains duplicate inputs"}},
        {"coinbase script 1",
         txWith({nullOut}, {1}, 1),
         false,
         false,
         {ErrBadCoinbaseScriptLen,
          "coinbase transaction script length of 1 is out of range (min: 2, max: 100)"}},
        {"coinbase script 2", txWith({nullOut}, {1}, 2), false, false, {}},
        {"coinbase script 100", txWith({nullOut}, {1}, 100), false, false, {}},
        {"coinbase script 101",
         txWith({nullOut}, {1}, 101),
         false,
         false,
         {ErrBadCoinbaseScriptLen,
          "coinbase transaction script length of 101 is out of range (min: 2, max: 100)"}},
        {"null input",
         txWith({op(1, 0), nullOut}, {1}),
         false,
         false,
         {ErrBadTxInput, "transaction input refers to previous output that is null"}},
    };
    for (const auto& c : cases) {
        expectErr(CheckTransactionSanity(*c.tx, c.magnetic, c.upgrade9), c.want, c.name);
    }
}

// The range of the target is tested before the hash and regardless of BFNoPoWCheck; that flag
// drops the hash comparison and nothing else. The target above the limit therefore appears twice
// with the same error, while the target of 1 fails or passes depending on the flag.
TEST(ProofOfWork, Table) {
    const cpp_int regLimit = chaincfg::RegressionNetParams().PowLimit;
    const cpp_int mainLimit = chaincfg::MainNetParams().PowLimit;
    wire::BlockHeader h;
    h.Version = 1;
    h.Timestamp = wire::Timestamp(std::chrono::seconds(1600000000));
    // Compact bits hold a length in bytes in the top byte and a signed 23-bit mantissa below it.
    // 0x04923456 has the sign bit set, so it is -0x123456 moved up one byte, or -0x12345600; the
    // message pads it to 64 characters with the minus sign counted among them.
    auto withBits = [&](uint32_t bits) {
        wire::BlockHeader c = h;
        c.Bits = bits;
        return c;
    };
    std::string zero(64, '0');
    // The target of 0x207fffff: length 32 moves the mantissa up by 29 bytes, which puts 58 zero
    // digits after 7fffff.
    std::string regTarget = "7fffff" + std::string(58, '0');
    std::string mainLimitHex = std::string(8, '0') + std::string(56, 'f');
    // Length 3 leaves the mantissa unshifted, so the target is 1, and a real block hash is as good
    // as certain to lie above it.
    wire::BlockHeader tiny = withBits(0x03000001);
    // The hash as the error prints it: 64 lower-case digits. str leaves out leading zeros, so they
    // are put back here, and the case is folded so that the text does not depend on how the
    // library writes hex letters.
    std::string tinyHash = [&] {
        std::string s = HashToBig(tiny.BlockHash()).str(0, std::ios_base::hex);
        for (char& ch : s) ch = char(std::tolower(ch));
        return std::string(64 - s.size(), '0') + s;
    }();
    struct tc {
        std::string name;
        wire::BlockHeader header;
        cpp_int limit;
        BehaviorFlags flags;
        wantErr want;
    } cases[] = {
        {"zero target",
         withBits(0),
         regLimit,
         BFNone,
         {ErrUnexpectedDifficulty, "block target difficulty of " + zero + " is too low"}},
        {"negative target",
         withBits(0x04923456),
         regLimit,
         BFNone,
         {ErrUnexpectedDifficulty,
          "block target difficulty of -" + std::string(55, '0') + "12345600 is too low"}},
        {"above the limit",
         withBits(0x207fffff),
         mainLimit,
         BFNone,
         {ErrUnexpectedDifficulty,
          "block target difficulty of " + regTarget + " is higher than max of " + mainLimitHex}},
        {"above the limit without the hash test",
         withBits(0x207fffff),
         mainLimit,
         BFNoPoWCheck,
         {ErrUnexpectedDifficulty,
          "block target difficulty of " + regTarget + " is higher than max of " + mainLimitHex}},
        {"hash above the target",
         tiny,
         regLimit,
         BFNone,
         {ErrHighHash, "block hash of " + tinyHash + " is higher than expected max of " +
                           std::string(63, '0') + "1"}},
        {"hash not tested", tiny, regLimit, BFNoPoWCheck, {}},
        // A target above every hash passes.
        {"easiest target", withBits(0x2100ffff), cpp_int(1) << 256, BFNone, {}},
    };
    for (const auto& c : cases) {
        expectErr(checkProofOfWork(c.header, c.limit, c.flags), c.want, c.name);
    }
}

// The verdict of the check on big integers alone, for every kind of target and limit.
TEST(ProofOfWork, EveryHeaderGetsTheBigIntegerVerdict) {
    // The rule in its plainest form, used as the yardstick. The order matters when several
    // conditions hold: with a limit of -1 a zero target is above the limit as well, yet the answer
    // is "too low" because the sign is looked at first.
    auto reference = [](const wire::BlockHeader& h, const cpp_int& limit,
                        BehaviorFlags flags) -> std::string {
        cpp_int target = CompactToBig(h.Bits);
        if (target <= 0) return "too low";
        if (target > limit) return "higher than max";
        if (HasFlag(flags, BFNoPoWCheck)) return "";
        return HashToBig(h.BlockHash()) > target ? "high hash" : "";
    };
    // Reduces an error to the words used by the reference. Both range failures share the code
    // ErrUnexpectedDifficulty, so the text has to separate them; anything unforeseen keeps its
    // message under "other" and so cannot match by accident.
    auto verdict = [](const base::Error& err) -> std::string {
        if (!err) return "";
        auto* re = err.As<RuleError>();
        if (!re) return "other: " + err.Message();
        if (re->ErrorCode == ErrHighHash) return "high hash";
        if (err.Message().ends_with("is too low")) return "too low";
        if (err.Message().find("higher than max") != std::string::npos) return "higher than max";
        return "other: " + err.Message();
    };
    // The limits include values where fixed 256-bit arithmetic could go wrong: 2^256 needs one bit
    // more than a hash has, and 0 and -1 admit no positive target. 0x7fffff << 232 equals the
    // target of 0x207fffff exactly, so it tests that a target equal to the limit is accepted.
    const cpp_int limits[] = {(cpp_int(1) << 255) - 1,
                              (cpp_int(1) << 224) - 1,
                              cpp_int(1) << 256,
                              (cpp_int(1) << 256) - 1,
                              cpp_int(0x7fffff) << 232,
                              0,
                              -1};
    // Encodings at the edges. 0x00800000 and 0x20800000 have the sign bit but no mantissa, so
    // their target is zero. 0x21008000 is 2^255, one above the first limit, and 0x21010000 is
    // 2^256, which no 256-bit number can hold. 0x01010000 has length 1, so its mantissa is shifted
    // right by two bytes and leaves 1. 0xff7fffff is a target far beyond any hash.
    const uint32_t bits[] = {0,          0x00800000, 0x04923456, 0x207fffff, 0x207fffff + 1,
                             0x20800000, 0x21008000, 0x2100ffff, 0x21010000, 0x22000001,
                             0xff7fffff, 0x1d00ffff, 0x03000001, 0x01010000, 0x1f00ffff,
                             0x2000ffff, 0x20010000, 0x1e7fffff};
    wire::BlockHeader h;
    // Counts how often the reference got as far as rejecting a hash. Without the lower bound at
    // the end, a table in which the range tests decided everything would still pass and prove
    // nothing about the hash comparison.
    int hashVerdicts = 0;
    for (const auto& limit : limits) {
        for (uint32_t b : bits) {
            // The nonce changes the block hash and leaves the target alone, so each pair of bits
            // and limit is tried against sixteen different hashes.
            for (uint32_t nonce = 0; nonce < 16; nonce++) {
                h.Bits = b;
                h.Nonce = nonce;
                for (BehaviorFlags flags : {BFNone, BFNoPoWCheck}) {
                    auto want = reference(h, limit, flags);
                    hashVerdicts += want == "high hash";
                    EXPECT_EQ(verdict(checkProofOfWork(h, limit, flags)), want)
                        << std::hex << b << " nonce " << nonce << " limit " << limit;
                }
            }
        }
    }
    EXPECT_GT(hashVerdicts, 10);
}

// Each bad block is made so that the wanted check is the first to fail. Blocks that are not solved
// again run with BFNoPoWCheck, since the proof of work is tested ahead of the faults placed here.
TEST(BlockSanity, Table) {
    // The message about a timestamp in the future prints a zone offset and a zone name, so the
    // zone is pinned before anything is formatted. tzset makes the C library take up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    testChain t;
    ASSERT_FALSE(t.open());
    t.extend(1);
    const cpp_int& limit = t.params.PowLimit;
    // The limit on future timestamps is measured from this clock, so it is fixed to the chain's
    // own time and the two edge rows do not depend on when the test runs.
    testing::fixedTime clock(t.now);
    // Gives a new message on top of the tip at every call, so one row's edit of the header or the
    // transaction list does not reach another. Copying the block copies the pointers to its
    // transactions, not the transactions.
    auto base = [&] { return std::make_shared<wire::MsgBlock>(*t.makeBlock(t.tip())->MsgBlock()); };
    auto spendA = txWith({op(3, 0)}, {5, 6}, 30)->MsgTx();  // above the 100-byte minimum

    auto noTxs = base();
    noTxs->Transactions.clear();
    auto firstNotCoinbase = base();
    firstNotCoinbase->Transactions[0] = spendA;
    auto twoCoinbases = base();
    twoCoinbases->Transactions.push_back(twoCoinbases->Transactions[0]);
    // The same transaction twice serves two rows. Canonical order wants strictly rising hashes, so
    // with BFMagneticAnomaly the equal neighbours fail as an order error; without it the block
    // gets as far as the duplicate check.
    auto twins = base();
    twins->Transactions.push_back(spendA);
    twins->Transactions.push_back(spendA);
    auto badRoot = base();
    badRoot->Header.MerkleRoot = chainhash::Hash{};
    auto future = base();
    // MaxTimeOffsetSeconds is 7200 and the bound itself is allowed: 7201 seconds ahead is refused,
    // and 7200 ahead, used for edgeOfFuture, passes.
    future->Header.Timestamp = wire::Timestamp(std::chrono::seconds(t.now + 7201));
    auto edgeOfFuture = base();
    edgeOfFuture->Header.Timestamp = wire::Timestamp(std::chrono::seconds(t.now + 7200));
    // These three run with the hash test on, at least in one row, so the proof of work must be
    // redone after the edits. Any change made to them later than this would need another solve.
    for (auto* b : {&twoCoinbases, &twins, &edgeOfFuture}) testChain::solve(**b);
    // The root that the check should work out for itself, taken from the transactions and not from
    // the header. The tree is stored as one flat list with the root as its last entry.
    auto computed = [&](const wire::MsgBlock& mb) {
        auto w = vornutil::NewBlock(std::make_shared<wire::MsgBlock>(mb));
        return BuildMerkleTreeStore(w->Transactions()).back().value();
    };

    struct tc {
        std::string name;
        std::shared_ptr<wire::MsgBlock> block;
        BehaviorFlags flags;
        wantErr want;
    } cases[] = {
        {"good", base(), BFNone, {}},
        {"no transactions",
         noTxs,
         BFNoPoWCheck,
         {ErrNoTransactions, "block does not contain any transactions"}},
        {"first not a coinbase",
         firstNotCoinbase,
         BFNoPoWCheck,
         {ErrFirstTxNotCoinbase, "first transaction in block is not a coinbase"}},
        {"second coinbase",
         twoCoinbases,
         BFNone,
         {ErrMultipleCoinbases, "block contains second coinbase at index 1"}},
        {"equal hashes in canonical order",
         twins,
         BFMagneticAnomaly,
         {ErrInvalidTxOrder, "transactions are not in lexicographical order"}},
        {"equal hashes",
         twins,
         BFNone,
         {ErrDuplicateTx,
          fmt::format("block contains duplicate transaction {}", spendA->TxHash())}},
        {"merkle root",
         badRoot,
         BFNoPoWCheck,
         {ErrBadMerkleRoot,
          fmt::format("block merkle root is invalid - block header indicates {}, but calculated "
                      "value is {}",
                      chainhash::Hash{}, computed(*badRoot))}},
        {"too far ahead",
         future,
         BFNoPoWCheck,
         {ErrTimeTooNew,
          "block timestamp of 2023-11-15 00:13:21 +0000 UTC is too far in the future"}},
        {"at the edge of the future", edgeOfFuture, BFNone, {}},
    };
    // The Block wrapper is made anew for each row, since the two rows with equal hashes share one
    // message.
    for (const auto& c : cases) {
        auto block = vornutil::NewBlock(c.block);
        expectErr(checkBlockSanity(*block, limit, clock, c.flags), c.want, c.name);
    }
}

// Big enough for several chunks of the workers and of the merkle tree, each fault
// deep in a later chunk: the template's check fails exactly as the serial one does.
// Blocks of many transactions are checked on the workers, in block processing as in
// the template; each failure must be named as the in-order check names it.
TEST(BlockSanity, TemplateCheckNamesTheSerialChecksError) {
    // The in-order check supplies the expected error, so no texts are spelled out here. What is
    // tested is agreement: both the template's check and the block check must give the same
    // verdict and the same message as the serial one.
    testChain t;
    ASSERT_FALSE(t.open());
    t.extend(1);
    const cpp_int& limit = t.params.PowLimit;
    testing::fixedTime clock(t.now);
    // A valid block of the coinbase and n spends. With sorted set, the spends alone are ordered by
    // hash and the coinbase stays first, as canonical order requires.
    auto base = [&](bool sorted, uint32_t n) {
        auto mb = std::make_shared<wire::MsgBlock>(*t.makeBlock(t.tip())->MsgBlock());
        std::vector<std::shared_ptr<wire::MsgTx>> spends;
        // The index i goes into the outpoint, so no two spends share an input or a hash. The fill
        // runs from 3 to 202 and repeats, which is harmless because the index still differs.
        for (uint32_t i = 0; i < n; i++)
            spends.push_back(txWith({op(uint8_t(3 + i % 200), i)}, {5, 6}, 30)->MsgTx());
        if (sorted) {
            std::sort(spends.begin(), spends.end(), [](const auto& a, const auto& b) {
                return a->TxHash().Compare(b->TxHash()) < 0;
            });
        }
        mb->Transactions.insert(mb->Transactions.end(), spends.begin(), spends.end());
        // Computed once the list is complete. The edits below come afterwards and do not update
        // it, so an edit that touches a transaction leaves the header's root out of step with the
        // list.
        mb->Header.MerkleRoot =
            BuildMerkleTreeStore(vornutil::NewBlock(mb)->Transactions()).back().value();
        return mb;
    };
    // Faults placed at fractions of the block, so that they fall in later chunks.
    using edit = std::function<void(wire::MsgBlock&, size_t)>;
    // Positions scale with n, the number of spends. For 2100 they give index 1500 for the second
    // coinbase, 1680 and 1681 for the swap and 1260 for the negative output; for 299 they give
    // 213, 239 and 240, and 179. The block has n + 1 transactions, so every index used is in
    // range.
    struct tc {
        std::string name;
        BehaviorFlags flags;
        edit change;  // after the merkle root is set, unless it mends it
    } cases[] = {
        {"good", BFNone, nullptr},
        {"good in canonical order", BFMagneticAnomaly, nullptr},
        {"second coinbase", BFNone,
         [](auto& mb, size_t n) { mb.Transactions[n * 5 / 7] = mb.Transactions[0]; }},
        {"out of order", BFMagneticAnomaly,
         [](auto& mb, size_t n) {
             // Swapping two neighbours is the smallest disorder there is: one pair is wrong and
             // both sides of it are still sorted. A worker that skipped the comparison across the
             // edge of its part could miss such a pair.
             std::swap(mb.Transactions[n * 4 / 5], mb.Transactions[n * 4 / 5 + 1]);
         }},
        // The root is left stale too: the tree, hashed while the transactions are
        // checked, fails with them, and the transaction's fault comes first.
        {"negative output", BFNone,
         [](auto& mb, size_t n) { mb.Transactions[n * 3 / 5]->TxOut[0].Value = -1; }},
        {"merkle root", BFNone, [](auto& mb, size_t) { mb.Header.MerkleRoot.bytes[7] ^= 1; }},
        {"twins", BFNone,
         [](auto& mb, size_t n) { mb.Transactions[n * 9 / 10] = mb.Transactions[n / 20]; }},
        {"the coinbase twice in canonical order", BFMagneticAnomaly,
         [](auto& mb, size_t) { mb.Transactions[1] = mb.Transactions[0]; }},
    };
    // With the coinbase the blocks hold 2101 and 300 transactions, so the merkle tree is built
    // both from an odd number of leaves and from an even one.
    for (uint32_t n : {2100u, 299u}) {
        for (const auto& c : cases) {
            // Built again for every row, because some edits write into the transactions
            // themselves. The spends must be sorted when the row sets BFMagneticAnomaly, or the
            // order check would fail before the fault under test.
            auto mb = base(HasFlag(c.flags, BFMagneticAnomaly), n);
            if (c.change) c.change(*mb, n);
            auto block = vornutil::NewBlock(mb);
            // The blocks are not solved after the edit, so the hash test is switched off for all
            // three checks alike.
            const BehaviorFlags flags = c.flags | BFNoPoWCheck;
            auto want = checkBlockSanityInOrder(*block, limit, clock, flags);
            for (auto got : {checkTemplateSanity(*block, limit, clock, flags),
                             checkBlockSanity(*block, limit, clock, flags)}) {
                EXPECT_EQ(bool(got), bool(want)) << c.name << " of " << n;
                EXPECT_EQ(got.Message(), want.Message()) << c.name << " of " << n;
            }
            // Guards against agreement on the wrong verdict: a row passes exactly when its name
            // begins with "good". The names therefore carry meaning, and a new row that is meant
            // to pass has to start with that word.
            EXPECT_EQ(bool(want), c.name.rfind("good", 0) != 0) << c.name << " of " << n;
        }
    }
}

// A block after the tip of six, changed by edit and solved again.
struct contextFixture {
    // Calls the context check directly, without the sanity and connect checks around it. Its
    // blocks may therefore hold spends of outputs that do not exist, as long as the rules that
    // depend on the parent are what is being tested.
    enginetest::testChain t;
    explicit contextFixture(std::function<void(Config&)> tweak = nullptr) {
        // The size limit is set first and tweak runs after it, so a test can override the limit as
        // well as add to the configuration. It matches the 1000000 in the expected text for a
        // block that is too big.
        EXPECT_FALSE(t.open([&](Config& cfg) {
            cfg.ExcessiveBlockSize = LegacyMaxBlockSize;
            if (tweak) tweak(cfg);
        }));
        t.extend(6);
    }
    // The edit comes before solve because any change to the header changes the hash. The height is
    // set by hand, one above the tip, since the block does not go through block processing here.
    std::shared_ptr<vornutil::Block> block(const std::function<void(wire::MsgBlock&)>& edit) {
        auto mb = std::make_shared<wire::MsgBlock>(*t.makeBlock(t.tip())->MsgBlock());
        if (edit) edit(*mb);
        testChain::solve(*mb);
        auto b = vornutil::NewBlock(mb);
        b->SetHeight(t.tip()->height + 1);
        return b;
    }
    // checkBlockContext is an internal method, so the chain lock is taken here for the caller. The
    // parent passed is the current tip, which the tests do not move.
    base::Error check(const std::shared_ptr<vornutil::Block>& b, BehaviorFlags flags) {
        std::unique_lock lk(t.chain->chainLock);
        return t.chain->checkBlockContext(*b, t.tip(), flags);
    }
};

// Pads the block with one transaction to exactly size bytes.
void padTo(wire::MsgBlock& mb, int size) {
    // Works like txOfSize but measures the whole block, so header, coinbase and transaction count
    // are included. The block shares the pointer, so growing the script after push_back is seen by
    // the next SerializeSize; the repeated passes take back the bytes by which the wider length
    // prefix overshoots.
    auto tx = std::make_shared<wire::MsgTx>(1);
    tx->AddTxIn(wire::NewTxIn(op(1, 0), {}));
    tx->AddTxOut(wire::NewTxOut(1, {}));
    mb.Transactions.push_back(tx);
    for (int i = 0; i < 3; i++) {
        int grow = size - mb.SerializeSize();
        tx->TxOut[0].PkScript.assign(tx->TxOut[0].PkScript.size() + grow, 0x51);
    }
    EXPECT_EQ(mb.SerializeSize(), size);
}

// Each block is checked twice, and the two expectations show which rules BFFastAdd drops:
// difficulty bits, timestamp, finality and coinbase height are skipped, while the block version
// and the size limit still apply.
TEST(BlockContext, Table) {
    setenv("TZ", "UTC", 1);
    tzset();
    contextFixture f;
    const blockNode* tip = f.t.tip();
    const int32_t height = tip->height + 1;
    const auto mtp = tip->CalcPastMedianTime();
    const int64_t mtpSeconds = mtp.time_since_epoch().count();
    // The sequence is set to 0 because a lock time has no effect when all sequences are final;
    // with the highest value in the input the locked rows would pass.
    auto lockedTx = [&](uint32_t lockTime) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        tx->AddTxIn(wire::NewTxIn(op(1, 0), {}));
        tx->TxIn[0].Sequence = 0;
        tx->AddTxOut(wire::NewTxOut(1, wire::Script(100, 0x51)));
        tx->LockTime = lockTime;
        return tx;
    };
    // A lock must lie below the block's height to be over. The tip is at 6 and the block at 7, so
    // a lock of 7 still holds the transaction out.
    auto heightLocked = lockedTx(uint32_t(height));
    auto timeLocked = lockedTx(uint32_t(mtpSeconds + 1));  // after the median, before the header
    // The same time stands twice because the row sets the timestamp to the median exactly: the
    // rule asks for a later time, so equality fails, and the next row passes with one second more.
    const std::string tooOld = fmt::format("block timestamp of {} is not after expected {}",
                                           formatTime(mtp), formatTime(mtp));

    struct tc {
        std::string name;
        std::function<void(wire::MsgBlock&)> edit;
        wantErr want;
        wantErr fastAdd;  // with BFFastAdd
    } cases[] = {
        {"good", nullptr, {}, {}},
        {"bits",
         [](wire::MsgBlock& mb) { mb.Header.Bits = 0x207ffffe; },
         {ErrUnexpectedDifficulty,
          "block difficulty of 545259518 is not the expected value of "
          "545259519"},
         {}},
        {"timestamp at the median",
         [&](wire::MsgBlock& mb) { mb.Header.Timestamp = mtp; },
         {ErrTimeTooOld, tooOld},
         {}},
        {"one second after the median",
         [&](wire::MsgBlock& mb) { mb.Header.Timestamp = mtp + std::chrono::seconds(1); },
         {},
         {}},
        {"version 1",
         [](wire::MsgBlock& mb) { mb.Header.Version = 1; },
         {ErrBlockVersionTooOld, "new blocks with version 1 are no longer valid"},
         {ErrBlockVersionTooOld, "new blocks with version 1 are no longer valid"}},
        {"version 3",
         [](wire::MsgBlock& mb) { mb.Header.Version = 3; },
         {ErrBlockVersionTooOld, "new blocks with version 3 are no longer valid"},
         {ErrBlockVersionTooOld, "new blocks with version 3 are no longer valid"}},
        {"version 4", [](wire::MsgBlock& mb) { mb.Header.Version = 4; }, {}, {}},
        {"locked to its own height",
         [&](wire::MsgBlock& mb) { mb.Transactions.push_back(heightLocked); },
         {ErrUnfinalizedTx,
          fmt::format("block contains unfinalized transaction {}", heightLocked->TxHash())},
         {}},
        // Relative lock times are active: finality is judged at the median time.
        {"locked between the median and the header time",
         [&](wire::MsgBlock& mb) { mb.Transactions.push_back(timeLocked); },
         {ErrUnfinalizedTx,
          fmt::format("block contains unfinalized transaction {}", timeLocked->TxHash())},
         {}},
        {"coinbase height",
         [&](wire::MsgBlock& mb) { mb.Transactions[0] = f.t.coinbaseTx(height + 1, 0, 0); },
         {ErrBadCoinbaseHeight, fmt::format("the coinbase signature script serialized block "
                                            "height is {} when {} was expected",
                                            height + 1, height)},
         {}},
        {"exactly the limit", [](wire::MsgBlock& mb) { padTo(mb, 1000000); }, {}, {}},
        {"one byte above the limit",
         [](wire::MsgBlock& mb) { padTo(mb, 1000001); },
         {ErrBlockTooBig, "serialized block is too big - got 1000001, max 1000000"},
         {ErrBlockTooBig, "serialized block is too big - got 1000001, max 1000000"}},
    };
    for (const auto& c : cases) {
        auto b = f.block(c.edit);
        expectErr(f.check(b, BFNone), c.want, c.name);
        expectErr(f.check(b, BFFastAdd), c.fastAdd, c.name + ", fast add");
    }
}

TEST(BlockContext, CheckpointsHoldEvenWhenAddingFast) {
    chainhash::Hash wrong;
    wrong.bytes.fill(0x11);
    // The tip is at height 6, so the checkpoint at 7 applies to the very next block, and the
    // made-up hash cannot match it. The block is otherwise unchanged, which leaves the checkpoint
    // as the one reason to fail.
    contextFixture f([&](Config& cfg) { cfg.Checkpoints = {{7, wrong}}; });
    auto b = f.block(nullptr);
    wantErr want{ErrBadCheckpoint, "block at height 7 does not match checkpoint hash"};
    expectErr(f.check(b, BFNone), want, "checkpoint");
    expectErr(f.check(b, BFFastAdd), want, "checkpoint, fast add");
}

// The connect-time checks, below and above the canonical-order height, through
// block processing: each failing block leaves the tip where it was.
TEST(ConnectChecks, Table) {
    // Runs whole blocks through processing. The table has two parts because the canonical-order
    // rules change the meaning of a child placed before its parent: first a missing output, later
    // a valid block.
    testChain t;
    ASSERT_FALSE(t.open());
    // Coinbases need to mature before they can be spent, so the chain is grown first. It must also
    // stay below the canonical-order height for the first group of rows.
    t.extend(14);
    using enginetest::coin;
    using enginetest::payKind;
    std::vector<coin> coins;
    for (int i = 0; i < 4; i++) coins.push_back(t.matureCoinbase());

    auto pay = [&](const coin& c, int64_t fee) { return t.spend({c}, {c.value - fee}); };
    // A parent and a child whose hash sorts before it.
    auto chainOf = [&](const coin& c) {
        // Under canonical order a block lists its transactions by rising hash, so the child can
        // stand first only if its hash is the lower one. A different fee changes both hashes, and
        // each try succeeds about half the time, so the loop ends after a few rounds.
        for (int64_t fee = 1000;; fee++) {
            auto parent = pay(c, fee);
            auto child =
                t.spend(testChain::coinsOf(*parent, 0, payKind::p2pkh), {c.value - fee - 1000});
            if (child->TxHash().Compare(parent->TxHash()) < 0) return std::pair{parent, child};
        }
    };
    // Relative locks are read from the sequence in transactions of version 2 and up, so version 1
    // would make both lock rows pass. The sequence is set before signing because the signature
    // covers it.
    auto withSequence = [&](const coin& c, uint32_t sequence) {
        auto tx = std::make_shared<wire::MsgTx>(2);
        tx->AddTxIn(wire::NewTxIn(c.outpoint, {}));
        tx->TxIn[0].Sequence = sequence;
        tx->AddTxOut(wire::NewTxOut(c.value - 1000, t.pkScriptOf(payKind::p2pkh)));
        t.sign(*tx, {c}, false);
        return tx;
    };

    // make is a function so that the block is built on whatever tip the row finds. want gets the
    // finished block because some texts name the hash of a transaction as it stands in it.
    struct tc {
        std::string name;
        std::function<std::shared_ptr<vornutil::Block>()> make;
        std::function<wantErr(const vornutil::Block&)> want;
    };
    auto passes = [](const vornutil::Block&) { return wantErr{}; };
    // A failing row must leave the very same tip node, which also keeps its coins unspent for the
    // rows that follow. A passing row moves the tip.
    auto run = [&](std::vector<tc> cases) {
        for (const auto& c : cases) {
            blockNode* before = t.tip();
            auto block = c.make();
            auto r = t.process(block);
            wantErr want = c.want(*block);
            expectErr(r ? base::Error() : r.error(), want, c.name);
            if (want.code) {
                EXPECT_EQ(t.tip(), before) << c.name;
            }
        }
    };

    const coin& a = coins[0];
    auto [parent, child] = chainOf(coins[1]);
    // Fixed for the whole first group and used in the lock values. It stays right because the rows
    // fail until the last one; a passing row placed earlier would make it out of date.
    int32_t next = t.tip()->height + 1;
    run({
        {"coinbase pays one more than subsidy and fees",
         [&] { return t.makeBlock(nullptr, {pay(a, 1000)}, {.fees = 1001}); },
         [&](const vornutil::Block&) {
             // The single spend pays a fee of 1000 while the coinbase was told to claim 1001, so
             // it is over the allowed sum by exactly one. Paying the full subsidy plus fees would
             // be accepted.
             int64_t s = CalcBlockSubsidy(next, t.params);
             return wantErr{ErrBadCoinbaseValue,
                            fmt::format("coinbase transaction for block pays {} which is more "
                                        "than expected value of {}",
                                        s + 1001, s + 1000)};
         }},
        {"two spends of one output",
         [&] {
             // The two fees differ so that the transactions have different hashes; identical ones
             // would fail as duplicates before the spent output was noticed.
             return t.makeBlock(nullptr, {pay(a, 1000), pay(a, 2000)}, {.fees = 3000});
         },
         [&](const vornutil::Block& b) {
             // Index 2 is the second spend after the coinbase, so the error names the later user
             // of the output and its input 0.
             return wantErr{ErrSpentTxOut,
                            fmt::format("output {} referenced from transaction {}:0 has already "
                                        "been spent",
                                        a.outpoint.String(), b.Transactions()[2]->Hash())};
         }},
        {"a child before its parent without canonical order",
         [&] {
             return t.makeBlock(nullptr, {child, parent});
         },
         [&](const vornutil::Block&) {
             return wantErr{ErrMissingTxOut,
                            fmt::format("output {} referenced from transaction {}:0 does not "
                                        "exist",
                                        child->TxIn[0].PreviousOutPoint.String(), child->TxHash())};
         }},
        // The lock's height is the coin's height plus the sequence, less one; it must
        // lie below the block's.
        {"a relative lock that ends at the block's height",
         [&] {
             // With the block at height 15 and a coin from height 3, the sequence is 13 and the
             // lock ends at 3 + 13 - 1 = 15. That is not below 15, so the block fails.
             return t.makeBlock(nullptr, {withSequence(coins[2], next - coins[2].height + 1)},
                                {.fees = 1000});
         },
         [](const vornutil::Block&) {
             return wantErr{ErrUnfinalizedTx,
                            "block contains transaction whose input sequence locks are not met"};
         }},
        {"a relative lock that ends below it",
         [&] {
             // One less than the row before: for the same coin the sequence is 12, the lock ends
             // at 14, and 14 is below 15. This block connects, which is why the row comes last in
             // its group.
             return t.makeBlock(nullptr, {withSequence(coins[2], next - coins[2].height)},
                                {.fees = 1000});
         },
         passes},
    });

    // With canonical order a child may come before its parent.
    t.extend(enginetest::testMagneticAnomalyHeight + 1 - t.tip()->height);
    // The same pair as before can be used again, because the earlier block failed and left the
    // coin behind the parent unspent.
    run({{"a child before its parent in canonical order",
          [&] {
              return t.makeBlock(nullptr, {child, parent}, {});
          },
          [&](const vornutil::Block&) { return wantErr{}; }}});
}

// The scripts run beside the other connect checks; a block failing one of those
// still fails with it, however its scripts fare, and a valid block after it
// connects. Before and after canonical order.
void checksBesideTheScriptsFailFirst(testChain& t) {
    using enginetest::coin;
    using enginetest::payKind;
    // Runs on whatever height the chain has reached and takes its own fresh coins, so it can be
    // called more than once on one chain. It leaves the chain one block higher.
    std::vector<coin> coins;
    for (int i = 0; i < 6; i++) coins.push_back(t.matureCoinbase());
    auto pay = [&](const coin& c, int64_t fee) { return t.spend({c}, {c.value - fee}); };
    // The byte is changed after signing. Encoding and lengths of the signature stay intact, so the
    // fault appears when the script is run and not in an earlier check of form.
    auto badSig = [&](const coin& c) {
        auto tx = pay(c, 1000);
        tx->TxIn[0].SignatureScript[8] ^= 1;  // inside r: it parses, but fails
        return tx;
    };
    auto withSequence = [&](const coin& c, uint32_t sequence) {
        auto tx = std::make_shared<wire::MsgTx>(2);
        tx->AddTxIn(wire::NewTxIn(c.outpoint, {}));
        tx->TxIn[0].Sequence = sequence;
        tx->AddTxOut(wire::NewTxOut(c.value - 1000, t.pkScriptOf(payKind::p2pkh)));
        t.sign(*tx, {c}, false);
        return tx;
    };
    // Good spends around the bad signature, so that scripts are still running when
    // the other fault is found.
    auto txsWith = [&](std::vector<std::shared_ptr<wire::MsgTx>> extra) {
        // Four spends at a fee of 1000 make 4000, the figure the rows below start from. The bad
        // signature is in every one of these blocks; the extra transactions add the second fault.
        std::vector<std::shared_ptr<wire::MsgTx>> txs{pay(coins[0], 1000), pay(coins[1], 1000),
                                                      pay(coins[2], 1000), badSig(coins[3])};
        for (auto& tx : extra) txs.push_back(tx);
        return txs;
    };
    const int32_t next = t.tip()->height + 1;
    const int64_t subsidy = CalcBlockSubsidy(next, t.params);
    struct tc {
        std::string name;
        std::shared_ptr<vornutil::Block> block;
        wantErr want;
    };
    // All the blocks are built here on one tip before any is processed. That works because each is
    // meant to fail and leave the tip where it is. The first row claims 4001 against 4000 in fees;
    // the last has no other fault and proves that the bad signature alone does sink a block, so
    // the other rows really had two failures to choose from.
    std::vector<tc> cases{
        {"coinbase overpays",
         t.makeBlock(nullptr, txsWith({}), {.fees = 4001}),
         {ErrBadCoinbaseValue,
          fmt::format("coinbase transaction for block pays {} which is more than expected value "
                      "of {}",
                      subsidy + 4001, subsidy + 4000)}},
        {"spends more than its input",
         t.makeBlock(nullptr, txsWith({t.spend({coins[4]}, {coins[4].value + 1})}), {.fees = 4000}),
         {ErrSpendTooHigh, ""}},
        {"an unmet relative lock",
         t.makeBlock(nullptr, txsWith({withSequence(coins[5], next - coins[5].height + 1)}),
                     {.fees = 5000}),
         {ErrUnfinalizedTx, "block contains transaction whose input sequence locks are not met"}},
        {"only the bad signature",
         t.makeBlock(nullptr, txsWith({}), {.fees = 4000}),
         {ErrScriptValidation, ""}},
    };
    for (const auto& c : cases) {
        blockNode* before = t.tip();
        auto r = t.process(c.block);
        ASSERT_FALSE(r) << c.name << " at " << t.tip()->height + 1;
        expectErrCode(r.error(), c.want, c.name);
        EXPECT_EQ(t.tip(), before) << c.name;
    }
    // Spends the coins of the failed blocks again, this time all with good signatures and with the
    // sequence one lower so that the lock is met. It would not connect if a failed block had left
    // some of its spends behind.
    auto good = t.makeBlock(nullptr,
                            {pay(coins[0], 1000), pay(coins[1], 1000), pay(coins[2], 1000),
                             pay(coins[3], 1000), withSequence(coins[5], next - coins[5].height)},
                            {.fees = 5000});
    auto r = t.process(good);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->IsMainChain);
}

TEST(ConnectChecks, ChecksBesideTheScriptsFailFirst) {
    // The first call needs a next block no higher than the activation height, which the assertion
    // makes sure of; the second call comes after the chain has grown beyond it. The first call
    // adds a block of its own, so the second extend is worked out from the tip as it then is.
    testChain t;
    ASSERT_FALSE(t.open());
    t.extend(16);
    ASSERT_LE(t.tip()->height + 1, enginetest::testMagneticAnomalyHeight);
    checksBesideTheScriptsFailFirst(t);
    t.extend(enginetest::testMagneticAnomalyHeight + 2 - t.tip()->height);
    checksBesideTheScriptsFailFirst(t);
}

// Before BIP34 every output of a block is looked up first: a transaction still
// unspent, in the cache or only in the store, is not overwritten. The misses of a
// block are read through one database transaction, however many outputs it has.
TEST(ConnectChecks, UnspentTransactionsAreNotOverwritten) {
    auto params = enginetest::testParams();
    // Moves BIP34 out of the reach of this short chain. Once it is active, coinbases differ by
    // height and the lookup of existing outputs is not needed, so nothing here would be tested.
    params.BIP0034Height = 100000000;
    testChain t(params);
    std::unique_ptr<utxotest::countingDB> counted;
    // The chain is opened on a wrapper that counts database access and passes it on to the real
    // database, so the reads a block causes can be compared.
    ASSERT_FALSE(t.open([&](Config& cfg) {
        counted = std::make_unique<utxotest::countingDB>(*cfg.DB);
        cfg.DB = counted.get();
    }));
    t.extend(12);
    auto c0 = t.matureCoinbase(), c1 = t.matureCoinbase();
    // The counters keep running, so the cost of one block is the difference around its connection.
    // Views and single reads are added up, as either would be a trip to the database.
    auto readsFor = [&](std::shared_ptr<wire::MsgTx> tx) {
        int before = counted->views + counted->reads;
        t.connect({tx}, {.fees = 1000});
        return counted->views + counted->reads - before;
    };
    auto small = t.spend({c0}, {c0.value - 1000});
    int smallReads = readsFor(small);
    // Splits the coin into 60 outputs, and the remainder goes to the first so that the fee is
    // exactly the 1000 claimed. For instance 4999999000 gives 83333316 for each and 40 left over.
    std::vector<int64_t> values(60, (c1.value - 1000) / 60);
    values[0] += (c1.value - 1000) % 60;
    // Sixty outputs must cost as much as one. A lookup that went to the database output by output
    // would make this number grow.
    EXPECT_EQ(readsFor(t.spend({c1}, values)), smallReads);

    // small was connected first and the transaction with 60 outputs in the block after it, so
    // small sits one below the tip. The failing blocks do not move the tip, and the height holds
    // for both rounds.
    const int32_t height = t.tip()->height - 1;
    for (bool flushed : {false, true}) {
        if (flushed) ASSERT_FALSE(t.chain->FlushCachedState(FlushRequired));
        // The block contains small a second time. Its input is spent by now, yet the expected
        // error is the overwrite, so that check has to come ahead of the one on inputs. The tag
        // differs between the rounds so that the second block is not a repeat of the first.
        auto block = t.makeBlock(nullptr, {small}, {.fees = 1000, .tag = flushed ? 2u : 1u});
        auto r = t.process(block);
        ASSERT_FALSE(r);
        expectErr(r.error(),
                  {ErrOverwriteTx,
                   fmt::format("tried to overwrite transaction {} at block height {} that is not "
                               "fully spent",
                               small->TxHash(), height)},
                  flushed ? "from the store" : "from the cache");
    }
    t.connect();
}

// The first output in the block's order that is still unspent names the error,
// whether the store or the cache holds it, and BIP30's error comes before those of
// the checks after it (here a spend of more than the input).
TEST(ConnectChecks, TheFirstUnspentOutputInOrderFailsBeforeLaterChecks) {
    auto params = enginetest::testParams();
    params.BIP0034Height = 100000000;
    testChain t(params);
    ASSERT_FALSE(t.open());
    t.extend(12);
    auto c0 = t.matureCoinbase(), c1 = t.matureCoinbase(), c2 = t.matureCoinbase();
    // stored is connected before the flush and cached after it, so one has its output in the store
    // and the other in the cache. The order of these steps is what makes the two cases differ.
    auto stored = t.spend({c0}, {c0.value - 1000});
    t.connect({stored}, {.fees = 1000});
    const int32_t storedHeight = t.tip()->height;
    ASSERT_FALSE(t.chain->FlushCachedState(FlushRequired));
    auto cached = t.spend({c1}, {c1.value - 1000});
    t.connect({cached}, {.fees = 1000});
    const int32_t cachedHeight = t.tip()->height;
    auto tooHigh = t.spend({c2}, {c2.value + 1});
    // The rows depend on the order of transactions in the block, which can be chosen freely only
    // while canonical order is not yet in force.
    ASSERT_LT(t.tip()->height + 1, params.MagneticAnonomalyForkHeight);

    auto overwrite = [](const std::shared_ptr<wire::MsgTx>& tx, int32_t height) {
        return wantErr{ErrOverwriteTx,
                       fmt::format("tried to overwrite transaction {} at block height {} that is "
                                   "not fully spent",
                                   tx->TxHash(), height)};
    };
    // The first two rows hold the same transactions in both orders, and the error follows the
    // order and not the place where the output is kept. In the third, tooHigh stands first and the
    // later overwrite is still reported, as that check goes over the whole block before inputs are
    // looked at. The last shows that tooHigh does fail by itself.
    struct tc {
        const char* name;
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        wantErr want;
    } cases[] = {
        {"the stored one first", {stored, cached}, overwrite(stored, storedHeight)},
        {"the cached one first", {cached, stored}, overwrite(cached, cachedHeight)},
        {"a later check fails too", {tooHigh, stored}, overwrite(stored, storedHeight)},
        {"the later check alone", {tooHigh}, {ErrSpendTooHigh, ""}},
    };
    for (const auto& c : cases) {
        blockNode* before = t.tip();
        auto r = t.process(t.makeBlock(nullptr, c.txs, {.fees = 2000, .keepOrder = true}));
        ASSERT_FALSE(r) << c.name;
        expectErrCode(r.error(), c.want, c.name);
        EXPECT_EQ(t.tip(), before) << c.name;
    }
    t.connect();
}

// Blocks that spend enough stored outputs to have them read ahead of the scripts:
// a block spending its own outputs beside them connects, and a second block spending
// an output the first spent fails on it (spent in the cache, or gone from the store
// after a flush), as without the reads ahead.
TEST(ConnectChecks, OutputsReadAheadOfTheScripts) {
    testChain t;
    ASSERT_FALSE(t.open());
    t.extend(12);
    auto c0 = t.matureCoinbase();
    constexpr int outputs = 150;
    // The division drops a remainder, which simply becomes extra fee. The coinbase claims 1000,
    // and claiming less than the fees paid is allowed.
    std::vector<int64_t> values(outputs, (c0.value - 1000) / outputs);
    auto fund = t.spend({c0}, values);
    t.connect({fund}, {.fees = 1000});
    auto coins = testChain::coinsOf(*fund, t.tip()->height, enginetest::payKind::p2pkh);
    // Writes the outputs out so that the next block's inputs have to come from the store.
    ASSERT_FALSE(t.chain->FlushCachedState(FlushRequired));

    // 100 from the store, and one spend of an output the block makes.
    std::vector<std::shared_ptr<wire::MsgTx>> first;
    for (int i = 0; i < 100; i++) first.push_back(t.spend({coins[i]}, {coins[i].value - 10}));
    // The block is not built yet, so the height given is the one it will have. Taking the output
    // of the first spend makes a transaction that depends on its own block, which no read from the
    // store can supply.
    auto made = testChain::coinsOf(*first[0], t.tip()->height + 1, enginetest::payKind::p2pkh);
    first.push_back(t.spend({made[0]}, {made[0].value - 10}));
    ASSERT_LT(t.tip()->height + 1, t.params.MagneticAnonomalyForkHeight);  // in given order
    // The 100 spends and the one on top of them pay 10 each, so the claim is 1010.
    t.connect(first, {.fees = 101 * 10});

    // The two rows must run in this order. Before the flush the cache still remembers the outputs
    // as spent; the flush removes them for good, and the same block then fails because they do not
    // exist.
    struct tc {
        const char* name;
        bool flushFirst;
        ErrorCode want;
    } cases[] = {
        {"spent in the cache", false, ErrSpentTxOut},
        {"spent and flushed", true, ErrMissingTxOut},
    };
    for (const auto& c : cases) {
        if (c.flushFirst) {
            ASSERT_FALSE(t.chain->FlushCachedState(FlushRequired));
        }
        // 50 unspent stored outputs, then one the block before spent.
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        for (int i = 100; i < outputs; i++)
            txs.push_back(t.spend({coins[i]}, {coins[i].value - 10}));
        // These 20 outputs went with the block before. Together with the 50 unspent ones that
        // makes 70 fees of 10.
        for (int i = 0; i < 20; i++) txs.push_back(t.spend({coins[i]}, {coins[i].value - 10}));
        blockNode* before = t.tip();
        auto r = t.process(t.makeBlock(nullptr, txs, {.fees = 70 * 10, .keepOrder = true}));
        ASSERT_FALSE(r) << c.name;
        auto* re = r.error().As<RuleError>();
        ASSERT_NE(re, nullptr) << c.name << ": " << r.error().Message();
        EXPECT_EQ(re->ErrorCode, c.want) << c.name << ": " << r.error().Message();
        // The message has to name coins[0], the first of the spent outputs in block order,
        // whatever order the reads finished in.
        EXPECT_NE(r.error().Message().find(coins[0].outpoint.String()), std::string::npos)
            << c.name << ": " << r.error().Message();
        EXPECT_EQ(t.tip(), before) << c.name;
    }

    // The 50 outputs that stood in both failed blocks are spent once more, now alone. That they
    // connect shows the failures did not mark them as spent.
    std::vector<std::shared_ptr<wire::MsgTx>> rest;
    for (int i = 100; i < outputs; i++) rest.push_back(t.spend({coins[i]}, {coins[i].value - 10}));
    t.connect(rest, {.fees = 50 * 10});
    // Flushed before the comparison, since changes still in the cache would be absent from the
    // store.
    ASSERT_FALSE(t.chain->FlushCachedState(FlushRequired));
    EXPECT_EQ(t.stored(), t.recompute());
}

TEST(ConnectChecks, TemplateOnAnotherParentFailsFirst) {
    testChain t;
    ASSERT_FALSE(t.open());
    t.extend(3);
    // Built on the tip's parent but given the height that follows the tip, so the link to the
    // previous block is the one thing wrong with its position.
    auto block = t.makeBlock(t.tip()->parent);
    block->MsgBlock()->Transactions.clear();  // no other check may run first
    block->SetHeight(t.tip()->height + 1);
    expectErr(t.chain->CheckConnectBlockTemplate(*block),
              {ErrPrevBlockNotBest,
               fmt::format("previous block must be the current chain tip {}, instead got {}",
                           t.tip()->hash, t.tip()->parent->hash)},
              "template");
    // The counterpart on the right parent: it passes, so the failure above came from the parent
    // and not from the way the template is called.
    auto good = t.makeBlock(nullptr);
    good->SetHeight(t.tip()->height + 1);
    EXPECT_FALSE(t.chain->CheckConnectBlockTemplate(*good));
}

// Small heights are single opcodes, 0x51 for 1 up to 0x60 for 16. Others are a length and that
// many bytes, lowest first: 03 01 02 03 is 0x030201, or 197121. Four bytes of ff fill all 32 bits
// and read as -1. A script that announces five bytes and holds two is refused, with a text that
// differs from the one for an empty script.
TEST(CoinbaseHeight, Table) {
    struct tc {
        base::Bytes script;
        int32_t height;
        wantErr want;
    } cases[] = {
        {{0x00, 0x01}, 0, {}},
        {{0x60}, 16, {}},
        {{0x51}, 1, {}},
        {{0x03, 0x01, 0x02, 0x03}, 197121, {}},
        // Only the first eight bytes count, cut to 32 bits.
        {{0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, 0x04030201, {}},
        {{0x04, 0xff, 0xff, 0xff, 0xff}, -1, {}},
        {{},
         0,
         {ErrMissingCoinbaseHeight,
          "the coinbase signature script for blocks of version 2 or greater must start with the "
          "length of the serialized block height"}},
        {{0x05, 0x01, 0x02},
         0,
         {ErrMissingCoinbaseHeight,
          "the coinbase signature script for blocks of version 2 or greater must start with the "
          "serialized block height"}},
    };
    for (const auto& c : cases) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        auto& in = tx->TxIn.emplace_back();
        in.PreviousOutPoint = nullOut;
        in.SignatureScript.assign(c.script.begin(), c.script.end());
        auto wrapped = vornutil::NewTx(tx);
        auto h = ExtractCoinbaseHeight(*wrapped);
        std::string name = base::HexEncode(c.script);
        if (!c.want.code) {
            ASSERT_TRUE(h) << name;
            EXPECT_EQ(*h, c.height) << name;
            expectErr(checkSerializedHeight(*wrapped, c.height), {}, name);
            // A correct script must also be refused when another height is wanted; the text then
            // gives the height found first and the expected one second.
            expectErr(checkSerializedHeight(*wrapped, c.height + 1),
                      {ErrBadCoinbaseHeight,
                       fmt::format("the coinbase signature script serialized block height is {} "
                                   "when {} was expected",
                                   c.height, c.height + 1)},
                      name);
        } else {
            expectErr(h ? base::Error() : h.error(), c.want, name);
        }
    }
}

TEST(Finality, Table) {
    auto tx = [](uint32_t lockTime, uint32_t sequence) {
        auto m = std::make_shared<wire::MsgTx>(1);
        m->AddTxIn(wire::NewTxIn(op(1, 0), {}));
        m->TxIn[0].Sequence = sequence;
        m->AddTxOut(wire::NewTxOut(1, {}));
        m->LockTime = lockTime;
        return vornutil::NewTx(m);
    };
    const auto at = [](int64_t s) { return std::chrono::sys_seconds(std::chrono::seconds(s)); };
    const uint32_t final = wire::MaxTxInSequenceNum;
    // The two rows at the threshold are built so that the wrong reading gives the opposite answer.
    // 499999999 taken as a time would not be passed at time 0, and 500000000 taken as a height
    // would be passed at height 600000000.
    struct tc {
        std::string name;
        uint32_t lockTime, sequence;
        int32_t height;
        int64_t time;
        bool want;
    } cases[] = {
        {"no lock", 0, 0, 10, 0, true},
        {"height passed", 9, 0, 10, 0, true},
        {"height equal", 10, 0, 10, 0, false},
        {"height equal, final sequences", 10, final, 10, 0, true},
        {"499999999 is a height", 499999999, 0, 499999999 + 1, 0, true},
        {"500000000 is a time", 500000000, 0, 600000000, 500000001, true},
        {"500000000 not reached by the time", 500000000, 0, 600000000, 400000000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsFinalizedTransaction(*tx(c.lockTime, c.sequence), c.height, at(c.time)), c.want)
            << c.name;
    }
}

TEST(Subsidy, Table) {
    chaincfg::Params p;
    p.SubsidyReductionInterval = 210000;
    // The subsidy is halved by shifting right once per interval: 5000000000 shifted by 32 is 1 and
    // by 33 is 0. From 64 intervals on, a plain shift of a 64-bit value is undefined in C++, so
    // those heights need an answer that does not rely on it.
    struct tc {
        int32_t height;
        int64_t want;
    } cases[] = {{0, 5000000000},  {209999, 5000000000}, {210000, 2500000000},
                 {32 * 210000, 1}, {33 * 210000 - 1, 1}, {33 * 210000, 0},
                 {64 * 210000, 0}, {100 * 210000, 0}};
    for (const auto& c : cases) EXPECT_EQ(CalcBlockSubsidy(c.height, p), c.want) << c.height;
    // An interval of zero turns halving off. It has to be caught before the height is divided by
    // it.
    p.SubsidyReductionInterval = 0;
    EXPECT_EQ(CalcBlockSubsidy(100000000, p), 5000000000);
}

TEST(SequenceLockActive, Table) {
    const auto mtp = std::chrono::sys_seconds(std::chrono::seconds(1000));
    // Both comparisons are strict. A lock of 1000 seconds fails at a median time of 1000 and one
    // at height 10 fails at height 10, while 999 and 9 pass. The default of -1 passes even at
    // height 0.
    struct tc {
        SequenceLock lock;
        int32_t height;
        bool want;
    } cases[] = {
        {{-1, -1}, 0, true}, {{999, 9}, 10, true}, {{1000, 9}, 10, false}, {{999, 10}, 10, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(SequenceLockActive(c.lock, c.height, mtp), c.want)
            << c.lock.Seconds << "/" << c.lock.BlockHeight;
    }
}

TEST(TransactionInputs, Table) {
    const chaincfg::Params& p = enginetest::sharedTestParams();  // maturity 10
    auto entry = [](int64_t amount, int32_t height, txoFlags flags) {
        return std::make_shared<UtxoEntry>(amount, wire::Script{0x51}, height, wire::TokenData{},
                                           flags);
    };
    // Each entry has one property that matters, and the transactions below pick entries by their
    // fill byte. Nothing is entered for op(9, 0), so "not in the view" and the null entry of op(8,
    // 0) are tested apart, and both must give the same error.
    UtxoViewpoint view;
    view.Entries()[op(1, 0)] = entry(1000, 5, 0);
    view.Entries()[op(2, 0)] = entry(1000, 5, tfSpent);
    // A coinbase output from height 10 with a maturity of 10: at height 20 the depth is 10 and the
    // spend is allowed, at 19 it is 9 and refused.
    view.Entries()[op(3, 0)] = entry(5000, 10, tfCoinBase);
    view.Entries()[op(4, 0)] = entry(-1, 5, 0);
    view.Entries()[op(5, 0)] = entry(maxSatoshi + 1, 5, 0);
    // The largest single amount is allowed, and so is the 1 in the next entry; spent together they
    // come to 2100000000000001 and break the limit on the sum.
    view.Entries()[op(6, 0)] = entry(maxSatoshi, 5, 0);
    view.Entries()[op(7, 0)] = entry(1, 5, 0);
    view.Entries()[op(8, 0)] = nullptr;  // known not to exist

    struct tc {
        std::string name;
        std::shared_ptr<vornutil::Tx> tx;
        int32_t height;
        wantErr want;
        int64_t fee = 0;
    };
    auto t1 = txWith({op(9, 0)}, {1});
    // The good input comes first, so the error has to carry the index of the second, ":1".
    auto t2 = txWith({op(1, 0), op(2, 0)}, {1});
    // 5000 in and 4000 out leave the fee of 1000 that its row expects.
    auto t3 = txWith({op(3, 0)}, {4000});
    auto t4 = txWith({op(4, 0)}, {0});
    auto t5 = txWith({op(5, 0)}, {0});
    auto t6 = txWith({op(6, 0), op(7, 0)}, {0});
    auto t7 = txWith({op(1, 0)}, {1001});
    auto t8 = txWith({op(8, 0)}, {1});
    std::vector<tc> cases = {
        {"missing",
         t1,
         20,
         {ErrMissingTxOut, fmt::format("output {} referenced from transaction {}:0 does not exist",
                                       op(9, 0).String(), t1->Hash())}},
        {"known missing",
         t8,
         20,
         {ErrMissingTxOut, fmt::format("output {} referenced from transaction {}:0 does not exist",
                                       op(8, 0).String(), t8->Hash())}},
        {"spent",
         t2,
         20,
         {ErrSpentTxOut,
          fmt::format("output {} referenced from transaction {}:1 has already been spent",
                      op(2, 0).String(), t2->Hash())}},
        {"mature exactly", t3, 20, {}, 1000},
        {"one block early",
         t3,
         19,
         {ErrImmatureSpend,
          fmt::format("tried to spend coinbase transaction output {} from height 10 at height 19 "
                      "before required maturity of 10 blocks",
                      op(3, 0).String())}},
        {"negative",
         t4,
         20,
         {ErrBadTxOutValue,
          fmt::format("transaction output has negative value of {}", vornutil::Amount(-1))}},
        {"above max",
         t5,
         20,
         {ErrBadTxOutValue,
          fmt::format("transaction output value of {} is higher than max allowed value of 2.1e+15",
                      vornutil::Amount(maxSatoshi + 1))}},
        {"total above max",
         t6,
         20,
         {ErrBadTxOutValue,
          "total value of all transaction inputs is 2100000000000001 which is higher than max "
          "allowed value of 2.1e+15"}},
        {"spends too much",
         t7,
         20,
         {ErrSpendTooHigh,
          fmt::format("total value of all transaction inputs for transaction {} is 1000 which is "
                      "less than the amount spent of 1001",
                      t7->Hash())}},
        {"coinbase", txWith({nullOut}, {7}, 2), 20, {}, 0},
    };
    for (const auto& c : cases) {
        // The result is either a fee or an error, and it is turned into a plain error for
        // expectErr. The coinbase row has an input that is not in the view, so it passes only
        // because a coinbase is answered with a fee of 0 before any lookup.
        auto fee = CheckTransactionInputs(*c.tx, c.height, view, p);
        expectErr(fee ? base::Error() : fee.error(), c.want, c.name);
        if (fee) {
            EXPECT_EQ(*fee, c.fee) << c.name;
        }
    }
}

}  // namespace
}  // namespace blockchain
