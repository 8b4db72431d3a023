// Script validation on the worker pool: results and texts, the signature-check
// limits, spends of pre-activation token outputs, the token rule as a rule error,
// and the mid-states in the shared cache.
#include "blockchain/scriptval.h"

#include <gtest/gtest.h>

#include <thread>

#include "blockchain/enginetest_test.h"
#include "blockchain/error.h"
#include "txscript/opcode.h"

namespace blockchain {
namespace {

using namespace enginetest;
using namespace txscript;

constexpr ScriptFlags blockFlags = ScriptBip16 | ScriptVerifyStrictEncoding |
                                   ScriptVerifyBip143SigHash | ScriptVerifyDERSignatures |
                                   ScriptVerifyLowS | ScriptVerifyNullFail |
                                   ScriptVerifyCheckDataSig | ScriptReportSigChecks;

// Outputs to spend, held in a view, and the transactions that spend them.
struct fixture {
    testChain keys;  // only its key and scripts are used
    UtxoViewpoint view;
    uint8_t next = 1;

    wire::OutPoint add(base::ByteSpan pkScript, int64_t amount, int32_t height = 1,
                       wire::TokenData token = {}) {
        wire::OutPoint op;
        op.Hash.bytes.fill(next++);
        view.Entries()[op] =
            std::make_shared<UtxoEntry>(amount, wire::Script(pkScript), height, token, txoFlags(0));
        return op;
    }
    coin coinAt(const wire::OutPoint& op, payKind kind) {
        auto e = view.LookupEntry(op);
        return {op, e->Amount(), kind, e->BlockHeight(), false, e->TokenData()};
    }
};

TEST(ScriptValidation, ACoinbaseNeedsNoTask) {
    fixture f;
    auto cb = vornutil::NewTx(f.keys.coinbaseTx(5, 0, 0));
    auto n = ValidateTransactionScripts(*cb, f.view, blockFlags, nullptr, nullptr, 0);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 0u);
}

TEST(ScriptValidation, ResultsAndTexts) {
    fixture f;
    auto p2pkh = f.add(f.keys.pkScriptOf(payKind::p2pkh), 5000);
    auto p2sh = f.add(f.keys.pkScriptOf(payKind::p2sh), 7000);
    auto good =
        f.keys.spend({f.coinAt(p2pkh, payKind::p2pkh), f.coinAt(p2sh, payKind::p2sh)}, {11000});
    auto ok =
        ValidateTransactionScripts(*vornutil::NewTx(good), f.view, blockFlags, nullptr, nullptr, 0);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(*ok, 2u);

    // The second input's signature signs another amount.
    auto badSig = std::make_shared<wire::MsgTx>(*good);
    badSig->TxOut[0].Value = 10999;
    auto wrongSig = vornutil::NewTx(badSig);
    // A push that runs past the end of the script cannot be parsed.
    auto badParse = std::make_shared<wire::MsgTx>(*good);
    badParse->TxIn[1].SignatureScript = wire::Script{0x4c};
    auto unparsable = vornutil::NewTx(badParse);
    auto missing = std::make_shared<wire::MsgTx>(*good);
    missing->TxIn[1].PreviousOutPoint.Index = 7;
    auto noOutput = vornutil::NewTx(missing);

    auto text = [&](const char* what, const vornutil::Tx& tx, int i) {
        const auto& in = tx.MsgTx()->TxIn[i];
        auto pk = f.view.LookupEntry(in.PreviousOutPoint)->PkScript();
        return std::pair{fmt::format("failed to {} input {}:{} which references output {} - ", what,
                                     tx.Hash(), i, in.PreviousOutPoint.String()),
                         fmt::format(" (input script bytes {}, prev output script bytes {})",
                                     base::HexEncode(in.SignatureScript), base::HexEncode(pk))};
    };
    struct tc {
        std::string name;
        std::shared_ptr<vornutil::Tx> tx;
        ErrorCode code;
        std::pair<std::string, std::string> text;  // head and tail of the message
    } cases[] = {
        {"bad signature", wrongSig, ErrScriptValidation, {}},
        {"unparsable", unparsable, ErrScriptMalformed, text("parse", *unparsable, 1)},
        {"missing output",
         noOutput,
         ErrMissingTxOut,
         {fmt::format("unable to find unspent output {} referenced from transaction {}:1",
                      missing->TxIn[1].PreviousOutPoint.String(), noOutput->Hash()),
          ""}},
    };
    for (auto& c : cases) {
        auto r = ValidateTransactionScripts(*c.tx, f.view, blockFlags, nullptr, nullptr, 0);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(IsErrorCode(r.error(), c.code)) << c.name << ": " << r.error().Message();
        if (c.name == "bad signature") {
            // Both inputs fail; either may be the first received.
            auto msg = r.error().Message();
            auto t0 = text("validate", *c.tx, 0), t1 = text("validate", *c.tx, 1);
            EXPECT_TRUE((msg.starts_with(t0.first) && msg.ends_with(t0.second)) ||
                        (msg.starts_with(t1.first) && msg.ends_with(t1.second)))
                << msg;
            continue;
        }
        EXPECT_TRUE(r.error().Message().starts_with(c.text.first)) << r.error().Message();
        EXPECT_TRUE(r.error().Message().ends_with(c.text.second)) << r.error().Message();
        if (c.text.second.empty()) {
            EXPECT_EQ(r.error().Message(), c.text.first);
        }
    }
}

// checks signature checks of one data signature, repeated through the sig cache.
base::Bytes dataSigLock(int checks) {
    base::Bytes s;
    for (int i = 1; i < checks; i++) {
        s.push_back(OP_3DUP);
        s.push_back(OP_CHECKDATASIGVERIFY);
    }
    s.push_back(OP_CHECKDATASIG);
    return s;
}

struct sigCheckFixture : fixture {
    base::Bytes unlock() {
        base::Bytes msg{'v', 'o', 'r', 'n'};
        base::Bytes sig = keys.key.SignECDSA(chainhash::HashH(msg));
        base::Bytes s = testChain::push(sig);
        for (const auto& part : {testChain::push(msg), testChain::push(keys.pubKey())}) {
            s.insert(s.end(), part.begin(), part.end());
        }
        return s;
    }
    // One input per entry of checks, each making that many signature checks.
    std::shared_ptr<vornutil::Tx> tx(const std::vector<int>& checks) {
        auto m = std::make_shared<wire::MsgTx>(2);
        base::Bytes u = unlock();
        for (int n : checks) {
            m->AddTxIn(wire::NewTxIn(add(dataSigLock(n), 1000), wire::Script(u)));
        }
        m->AddTxOut(wire::NewTxOut(1, {OP_TRUE}));
        return vornutil::NewTx(m);
    }
};

TEST(ScriptValidation, TransactionSignatureCheckLimit) {
    sigCheckFixture f;
    auto cache = NewSigCache(100);
    std::vector<int> exactly(30, 100);
    std::vector<int> oneMore = exactly;
    oneMore.back() = 101;
    auto atLimit = f.tx(exactly);
    auto over = f.tx(oneMore);

    auto r = ValidateTransactionScripts(*atLimit, f.view, blockFlags, cache.get(), nullptr, 0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 3000u);
    r = ValidateTransactionScripts(*over, f.view, blockFlags, cache.get(), nullptr, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsErrorCode(r.error(), ErrTxTooManySigChecks));
    EXPECT_EQ(r.error().Message(), fmt::format("transaction {} too many sig checks", over->Hash()));
    // Uncounted without the rule.
    r = ValidateTransactionScripts(*over, f.view, blockFlags & ~ScriptReportSigChecks, cache.get(),
                                   nullptr, 0);
    ASSERT_TRUE(r) << r.error().Message();
}

TEST(ScriptValidation, BlockSignatureCheckLimit) {
    sigCheckFixture f;
    auto cache = NewSigCache(100);
    auto a = f.tx({60, 40});
    auto b = f.tx({50});
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Transactions = {f.keys.coinbaseTx(1, 0, 0), a->MsgTx(), b->MsgTx()};
    auto block = vornutil::NewBlock(mb);
    struct tc {
        uint32_t limit;
        ScriptFlags flags;
        bool fails;
    } cases[] = {{150, blockFlags, false},
                 {149, blockFlags, true},
                 {0, blockFlags, false},
                 {149, blockFlags & ~ScriptReportSigChecks, false}};
    for (const auto& c : cases) {
        auto err = checkBlockScripts(*block, f.view, c.flags, cache.get(), nullptr, c.limit, 0);
        if (c.fails) {
            EXPECT_TRUE(IsErrorCode(err, ErrTooManySigChecks)) << c.limit;
            EXPECT_EQ(err.Message(), "block too many sig checks");
        } else {
            EXPECT_FALSE(err) << c.limit << ": " << err.Message();
        }
    }
}

wire::TokenData fungible(const chainhash::Hash& category, uint64_t amount) {
    wire::TokenData td;
    std::copy(category.bytes.begin(), category.bytes.end(), td.CategoryID.begin());
    td.BitField = wire::HAS_AMOUNT;
    td.Amount = amount;
    return td;
}

TEST(ScriptValidation, TokensBeforeTheirRulesAndTheTokenRule) {
    fixture f;
    const int32_t upgrade9 = 30;
    const ScriptFlags flags = blockFlags | ScriptAllowCashTokens;
    base::Bytes anyone{OP_TRUE};
    chainhash::Hash category;
    category.bytes.fill(0xc1);
    auto early = f.add(anyone, 1000, upgrade9 - 1, fungible(category, 10));
    auto atFork = f.add(anyone, 1000, upgrade9, fungible(category, 10));
    auto spendOf = [&](const wire::OutPoint& op, uint64_t outAmount) {
        auto m = std::make_shared<wire::MsgTx>(2);
        m->AddTxIn(wire::NewTxIn(op, {}));
        wire::TxOut out = wire::NewTxOut(900, {OP_TRUE});
        if (outAmount) out.TokenData = fungible(category, outAmount);
        m->AddTxOut(out);
        return vornutil::NewTx(m);
    };

    auto preActivation = spendOf(early, 10);
    auto r = ValidateTransactionScripts(*preActivation, f.view, flags, nullptr, nullptr, upgrade9);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsErrorCode(r.error(), ErrMissingTxOut));
    EXPECT_EQ(r.error().Message(),
              fmt::format("unable to find unspent output {} referenced from transaction {}:0",
                          early.String(), preActivation->Hash()));

    r = ValidateTransactionScripts(*spendOf(atFork, 10), f.view, flags, nullptr, nullptr, upgrade9);
    EXPECT_TRUE(r) << r.error().Message();

    // More tokens out than in: a rule error, so the block is marked failed.
    auto inflated = spendOf(atFork, 11);
    r = ValidateTransactionScripts(*inflated, f.view, flags, nullptr, nullptr, upgrade9);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsErrorCode(r.error(), ErrCashTokensValidation));
    EXPECT_EQ(r.error().Message(), "RunCashTokensValidityAlgorithm: ErrCashTokensValidation");
}

// Before the token rules a script field that begins with a token prefix is all
// locking script, so the prefix bytes run as code; under them the prefix is data.
TEST(ScriptValidation, BeforeTheTokenRulesThePrefixIsPartOfTheScript) {
    fixture f;
    const int32_t upgrade9 = 30;
    chainhash::Hash category;
    category.bytes.fill(0xc1);
    wire::TokenData token = fungible(category, 1);
    auto op = f.add(base::Bytes{OP_TRUE}, 1000, upgrade9, token);
    auto m = std::make_shared<wire::MsgTx>(2);
    m->AddTxIn(wire::NewTxIn(op, {}));
    wire::TxOut out = wire::NewTxOut(900, {OP_TRUE});
    out.TokenData = token;
    m->AddTxOut(out);
    auto tx = vornutil::NewTx(m);

    auto r = ValidateTransactionScripts(*tx, f.view, blockFlags, nullptr, nullptr, upgrade9);
    ASSERT_FALSE(r);
    base::Bytes field = token.TokenDataBuffer();
    field.push_back(OP_TRUE);
    EXPECT_TRUE(r.error().Message().ends_with(
        fmt::format("prev output script bytes {})", base::HexEncode(field))))
        << r.error().Message();
    r = ValidateTransactionScripts(*tx, f.view, blockFlags | ScriptAllowCashTokens, nullptr,
                                   nullptr, upgrade9);
    EXPECT_TRUE(r) << r.error().Message();
}

// A coinbase spends no tokens and is no genesis: under the token rules none of its
// outputs may carry tokens or a malformed prefix.
TEST(ScriptValidation, CoinbaseTokenOutputs) {
    fixture f;
    chainhash::Hash category;
    category.bytes.fill(0xc1);
    auto withToken = f.keys.coinbaseTx(40, 0, 0);
    withToken->TxOut[0].TokenData = fungible(category, 5);
    auto malformed = f.keys.coinbaseTx(40, 0, 0);
    malformed->TxOut[1].PkScript = wire::Script{txscript::SPECIAL_TOKEN_PREFIX, 0x01};
    struct tc {
        std::string name;
        std::shared_ptr<wire::MsgTx> coinbase;
        ScriptFlags flags;
        std::string want;  // empty: passes
    } cases[] = {
        {"plain", f.keys.coinbaseTx(40, 0, 0), blockFlags | ScriptAllowCashTokens, ""},
        {"token output", withToken, blockFlags | ScriptAllowCashTokens,
         "RunCashTokensValidityAlgorithm: ErrCashTokensValidation"},
        {"malformed prefix", malformed, blockFlags | ScriptAllowCashTokens,
         "RunCashTokensValidityAlgorithm: ErrCashTokensValidation: output 1 has a malformed "
         "token prefix"},
        {"malformed prefix before the rules", malformed, blockFlags, ""},
    };
    for (const auto& c : cases) {
        auto mb = std::make_shared<wire::MsgBlock>();
        mb->Transactions = {c.coinbase};
        auto err =
            checkBlockScripts(*vornutil::NewBlock(mb), f.view, c.flags, nullptr, nullptr, 0, 30);
        if (c.want.empty()) {
            EXPECT_FALSE(err) << c.name << ": " << err.Message();
            continue;
        }
        EXPECT_TRUE(IsErrorCode(err, ErrCashTokensValidation)) << c.name << ": " << err.Message();
        EXPECT_EQ(err.Message(), c.want) << c.name;
    }
}

TEST(ScriptValidation, MidStatesLeaveTheCacheOnlyAfterSuccess) {
    fixture f;
    auto hashes = NewHashCache(100);
    auto a = f.add(f.keys.pkScriptOf(payKind::p2pkh), 5000);
    auto good = f.keys.spend({f.coinAt(a, payKind::p2pkh)}, {4000});
    auto block = [&](std::shared_ptr<wire::MsgTx> tx) {
        auto mb = std::make_shared<wire::MsgBlock>();
        mb->Transactions = {f.keys.coinbaseTx(1, 0, 0), tx};
        return vornutil::NewBlock(mb);
    };
    auto passing = block(good);
    ASSERT_FALSE(checkBlockScripts(*passing, f.view, blockFlags, nullptr, hashes.get(), 0, 0));
    EXPECT_EQ(hashes->Size(), 0u);

    auto bad = std::make_shared<wire::MsgTx>(*good);
    bad->TxOut[0].Value = 3999;
    auto failing = block(bad);
    EXPECT_TRUE(
        IsErrorCode(checkBlockScripts(*failing, f.view, blockFlags, nullptr, hashes.get(), 0, 0),
                    ErrScriptValidation));
    EXPECT_TRUE(hashes->ContainsHashes(bad->TxHash()));
}

// A passing transaction's mid-states leave the cache as soon as its inputs pass,
// on the workers; when the block then fails, or is dropped before its scripts are
// joined, they are back, as if none had left before the end.
TEST(ScriptValidation, MidStatesOfAFailedBlocksPassingTransactionsStay) {
    base::WorkerPool pool(4);
    fixture f;
    std::vector<std::shared_ptr<wire::MsgTx>> good;
    for (int i = 0; i < 20; i++) {
        auto a = f.add(f.keys.pkScriptOf(payKind::p2pkh), 5000 + i);
        good.push_back(f.keys.spend({f.coinAt(a, payKind::p2pkh)}, {4000}));
    }
    auto bad = std::make_shared<wire::MsgTx>(*good.back());
    bad->TxOut[0].Value = 3999;
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Transactions = {f.keys.coinbaseTx(1, 0, 0)};
    mb->Transactions.insert(mb->Transactions.end(), good.begin(), good.end() - 1);
    mb->Transactions.push_back(bad);
    auto block = vornutil::NewBlock(mb);

    auto hashes = NewHashCache(100);
    EXPECT_TRUE(IsErrorCode(
        checkBlockScripts(*block, f.view, blockFlags, nullptr, hashes.get(), 0, 0, pool),
        ErrScriptValidation));
    for (size_t i = 0; i + 1 < good.size(); i++)
        EXPECT_TRUE(hashes->ContainsHashes(good[i]->TxHash())) << i;
    EXPECT_TRUE(hashes->ContainsHashes(bad->TxHash()));

    // Dropped unjoined after every script ran (each signature is in the cache).
    auto passing = std::make_shared<wire::MsgBlock>(*mb);
    passing->Transactions.back() = good.back();
    auto passingBlock = vornutil::NewBlock(passing);
    auto dropped = NewHashCache(100);
    auto sigs = NewSigCache(100);
    {
        blockScriptCheck check(*passingBlock, blockFlags, sigs.get(), dropped.get(), 0, 0, pool);
        check.Start(f.view);
        while (sigs->Size() < good.size()) std::this_thread::yield();
    }
    EXPECT_EQ(dropped->Size(), good.size());
    ASSERT_FALSE(
        checkBlockScripts(*passingBlock, f.view, blockFlags, nullptr, dropped.get(), 0, 0, pool));
    EXPECT_EQ(dropped->Size(), 0u);
}

// Many inputs over a small pool: every failure is found whichever task meets it,
// and nothing runs on after the call (the view dies with the scope).
TEST(ScriptValidation, ParallelRunFindsAFailureAmongMany) {
    base::WorkerPool pool(4);
    for (int bad : {0, 17, 39}) {
        fixture f;
        std::vector<coin> coins;
        for (int i = 0; i < 40; i++) {
            coins.push_back(
                f.coinAt(f.add(f.keys.pkScriptOf(payKind::p2pkh), 1000 + i), payKind::p2pkh));
        }
        auto tx = f.keys.spend(coins, {30000});
        tx->TxIn[bad].SignatureScript = tx->TxIn[(bad + 1) % 40].SignatureScript;
        auto wrapped = vornutil::NewTx(tx);
        auto r =
            ValidateTransactionScripts(*wrapped, f.view, blockFlags, nullptr, nullptr, 0, pool);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(IsErrorCode(r.error(), ErrScriptValidation)) << r.error().Message();
        EXPECT_TRUE(r.error().Message().starts_with(
            fmt::format("failed to validate input {}:{} ", wrapped->Hash(), bad)))
            << r.error().Message();
    }
}

// A yielding run's pool tasks step back when other work waits on the pool, and
// come back for the rest: another batch runs on the workers long before the run is
// through, and the run still does every index once and reports the first failure.
TEST(ScriptValidation, AYieldingRunStepsBackBehindOtherWork) {
    for (bool yields : {false, true}) {
        SCOPED_TRACE(yields ? "yielding" : "not yielding");
        base::WorkerPool pool(2);
        constexpr size_t n = 400;
        std::atomic<size_t> done{0};
        std::vector<std::atomic<int>> runs(n);
        parallelRun run(pool, n, n, [&](size_t i) -> base::Error {
            runs[i]++;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            done++;
            return i == 300 || i == 350 ? base::Errorf("index {}", i) : base::Error{};
        });
        if (yields) run.YieldToOtherWork();
        run.Start(false);  // both workers take the run
        while (done.load() == 0) std::this_thread::yield();
        std::atomic<size_t> seen{n};
        std::atomic<bool> ran{false};
        base::Batch other(pool);
        other.Submit([&] {
            seen = done.load();
            ran = true;
        });
        // Run by a worker, not by this thread's wait.
        while (!ran.load()) std::this_thread::yield();
        other.Wait();
        if (yields) {
            EXPECT_LT(seen.load(), n / 2);
        } else {
            EXPECT_GE(seen.load(), 300u);  // a worker came free only near the end
        }
        auto err = run.Finish();
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), "index 300");
        for (size_t i = 0; i <= 300; i++) EXPECT_EQ(runs[i].load(), 1) << i;
    }
}

// Two yielding runs at once step back only behind work that does not yield: the
// workers go on with both before either caller joins, rather than each run's
// helpers stepping back behind the other's waiting helpers over and over.
TEST(ScriptValidation, YieldingRunsDoNotStepBackBehindEachOther) {
    base::WorkerPool pool(2);
    constexpr size_t n = 200;
    std::atomic<size_t> done[2] = {0, 0};
    auto make = [&](int k) {
        auto run = std::make_unique<parallelRun>(pool, n, n, [&, k](size_t) -> base::Error {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            done[k]++;
            return {};
        });
        run->YieldToOtherWork();
        return run;
    };
    auto first = make(0), second = make(1);
    first->Start(false);
    second->Start(false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done[0].load() < n / 4 || done[1].load() < n / 4) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(done[0].load(), n / 4);
    EXPECT_GE(done[1].load(), n / 4);
    EXPECT_FALSE(first->Finish());
    EXPECT_FALSE(second->Finish());
    EXPECT_EQ(done[0].load() + done[1].load(), 2 * n);
}

// A run told to stop when a flag is set hands out no index once it is: only those
// already taken finish, none runs twice, and nothing is left running. An index past
// the one that sets the flag waits for it, so that however the threads are
// scheduled none of those finishes before the stop.
TEST(ScriptValidation, ARunStopsOnceItsFlagIsSet) {
    base::WorkerPool pool(4);
    constexpr size_t n = 2000, at = 10;
    std::atomic<bool> stopFlag{false};
    std::vector<std::atomic<int>> runs(n);
    std::atomic<size_t> ran{0};
    parallelRun run(pool, n, n, [&](size_t i) -> base::Error {
        runs[i]++;
        ran++;
        if (i == at) stopFlag = true;
        while (i > at && !stopFlag.load()) std::this_thread::yield();
        return {};
    });
    run.StopWhen(&stopFlag);
    run.Start(true);
    EXPECT_FALSE(run.Finish());
    // Each of the caller and the pool's tasks may have taken one index past it
    // before the flag was set.
    EXPECT_LE(ran.load(), at + 1 + 4);
    EXPECT_EQ(runs[at].load(), 1);
    for (const auto& r : runs) EXPECT_LE(r.load(), 1);
}

// The failure reported is the first in block order, however long the inputs take:
// the first input fails only after 60 signature checks, the last one at once. A
// record's failure (a missing output) comes before any script's, as when every
// record was completed before the first script ran.
TEST(ScriptValidation, TheFirstFailureInOrderIsReported) {
    base::WorkerPool pool(4);
    sigCheckFixture f;
    base::Bytes slowFail = dataSigLock(60);
    slowFail.push_back(OP_NOT);
    base::Bytes unlock = f.unlock();
    auto slow = std::make_shared<wire::MsgTx>(2);
    slow->AddTxIn(wire::NewTxIn(f.add(slowFail, 1000), wire::Script(unlock)));
    for (int i = 0; i < 38; i++)
        slow->AddTxIn(wire::NewTxIn(f.add(base::Bytes{OP_TRUE}, 1000), {}));
    slow->AddTxIn(wire::NewTxIn(f.add(base::Bytes{OP_FALSE}, 1000), {}));
    slow->AddTxOut(wire::NewTxOut(1, {OP_TRUE}));
    auto slowTx = vornutil::NewTx(slow);

    auto r = ValidateTransactionScripts(*slowTx, f.view, blockFlags, nullptr, nullptr, 0, pool);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsErrorCode(r.error(), ErrScriptValidation)) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with(
        fmt::format("failed to validate input {}:0 ", slowTx->Hash())))
        << r.error().Message();

    auto missing = std::make_shared<wire::MsgTx>(2);
    wire::OutPoint nowhere;
    nowhere.Hash.bytes.fill(0xEE);
    missing->AddTxIn(wire::NewTxIn(nowhere, {}));
    missing->AddTxOut(wire::NewTxOut(1, {OP_TRUE}));
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Transactions = {f.keys.coinbaseTx(1, 0, 0), slow, missing};
    auto block = vornutil::NewBlock(mb);
    auto err = checkBlockScripts(*block, f.view, blockFlags, nullptr, nullptr, 0, 0, pool);
    EXPECT_TRUE(IsErrorCode(err, ErrMissingTxOut)) << err.Message();
    EXPECT_EQ(err.Message(),
              fmt::format("unable to find unspent output {} referenced from transaction {}:0",
                          nowhere.String(), block->Transactions()[2]->Hash()));
}

}  // namespace
}  // namespace blockchain
