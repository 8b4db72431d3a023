/*
 * Exercises the transaction pool against a test chain: refusals with their exact code and text,
 * the low-fee limiter, orphans, removal, queries, and behaviour under concurrent callers. A test
 * builds a harness holding a chain and a pool, makes coins and signed spends through it, submits
 * them, and compares the result and the pool's contents. Races are staged on one thread by hooks
 * that change the chain or pool at a chosen moment of a submission, while real threads cover the
 * rest. Hooks go in through the harness's Config callback before the pool exists, or through the
 * test access struct afterwards. The wall clock is the harness's own field, so time passes when a
 * test says so.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "mempool/pooltest_test.h"
#include "mempool/testutil_test.h"
#include "txscript/opcode.h"

namespace mempool {

// The limiter's state, which no public operation shows.
struct txPoolTestAccess {
    // The total and its timestamp are set together because the total decays with elapsed time.
    // Passing the harness's current wall time means no decay before the next submission, so tests
    // can compare the total exactly.
    static void setPenny(TxPool& p, double total, int64_t lastUnix) {
        p.pennyTotal = total;
        p.lastPennyUnix = lastUnix;
    }
    static double penny(TxPool& p) { return p.pennyTotal; }
    // Runs f once, at the next point where a transaction's scripts are about to run
    // without the lock.
    static void duringScripts(TxPool& p, std::function<void()> f) {
        // The flag lives behind a shared pointer because a std::function can be copied, and all
        // copies must agree that the hook has fired.
        auto fired = std::make_shared<bool>(false);
        p.beforeUnlockedScripts = [fired, f = std::move(f)] {
            // The flag is set before f runs, since f may itself submit a transaction to this pool.
            // That submission reaches the hook again, finds the flag set and goes on, where
            // otherwise it would recurse without end.
            if (*fired) return;
            *fired = true;
            f();
        };
    }
    // Takes the lock and gives it straight back, so the answer describes one moment. Tests ask
    // from inside a hook, to learn whether the submission in progress is holding the lock there.
    static bool lockIsFree(TxPool& p) {
        if (!p.mtx.try_lock()) return false;
        p.mtx.unlock();
        return true;
    }
};

namespace {

using pooltest::coin;
using pooltest::harness;
using pooltest::payKind;
using pooltest::rejectOf;

std::shared_ptr<vornutil::Tx> wrap(std::shared_ptr<wire::MsgTx> m) {
    return vornutil::NewTx(std::move(m));
}

// A one-in, one-out spend of the coin paying the least relay fee at its size plus
// delta (the signature's length can shift the size by a byte, so settle it).
std::shared_ptr<vornutil::Tx> spendAtMinFee(const harness& h, const coin& c, int64_t delta = 0) {
    int64_t fee = 0;
    // The fee depends on the size, and the size on a signature that changes with the fee, so the
    // spend is rebuilt until the fee it pays equals the one its own size demands plus delta. The
    // first round pays nothing and mostly serves to measure the size. A delta of -1 yields a spend
    // exactly one satoshi short.
    for (;;) {
        auto tx = h.c.spend({c}, {c.value - fee});
        int64_t want = calcMinRequiredTxRelayFee(tx->SerializeSize(), DefaultMinRelayTxFee) + delta;
        if (want == fee) return wrap(tx);
        fee = want;
    }
}

// The refused transactions are prepared first, since several need the pool or chain in a certain
// state: an entry to duplicate, an orphan on file, a coin already spent, a block already
// connected. They then go one after another into the same pool, so a refusal that left something
// behind would disturb the cases after it.
TEST(Acceptance, RefusalsCarryTheirCodeAndText) {
    harness h;
    auto& c = h.c;
    auto& pool = *h.pool;

    auto base = h.spendCoinbase(1000);
    h.mustAccept(base);

    // Filed as an orphan from a peer; a user gets the orphan message instead.
    chainhash::Hash unknownParent;
    // One nonzero byte gives a parent hash that neither the chain nor the pool knows, and keeps it
    // apart from the all-zero hash of a coinbase input.
    unknownParent.bytes[0] = 0x42;
    auto orphan = wrap(c.spend({coin{{unknownParent, 0}, 100'000, payKind::p2pkh}}, {90'000}));
    auto filed = pool.ProcessTransaction(orphan, true, true, 7);
    ASSERT_TRUE(filed) << filed.error().Message();
    // Filing an orphan is a success with an empty list, because the list holds what entered the
    // pool.
    EXPECT_TRUE(filed->empty());
    EXPECT_TRUE(pool.IsOrphanInPool(orphan->Hash()));
    // Output 1 of the same unknown parent makes this a different transaction from the filed
    // orphan, so it is judged as an orphan and not as a duplicate.
    auto orphan2 = wrap(c.spend({coin{{unknownParent, 1}, 100'000, payKind::p2pkh}}, {80'000}));

    auto coinbaseLike = std::make_shared<wire::MsgTx>(1);
    // A zero hash with the largest index is what marks an input as a coinbase's. The script has
    // two bytes, the least that consensus allows there, so the transaction gets past the sanity
    // rules to the refusal under test.
    coinbaseLike->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex},
                                        {txscript::OP_1, txscript::OP_1}));
    coinbaseLike->AddTxOut(wire::NewTxOut(10'000, c.pkScriptOf(payKind::p2pkh)));
    auto loneCoinbase = wrap(coinbaseLike);

    auto nonStd = wrap(c.spend({c.matureCoinbase()}, {1'000'000'000}, payKind::anyone));

    // Both spends take the same coin and differ in fee, so they have different hashes and the
    // second is a conflict instead of a duplicate.
    coin shared = c.matureCoinbase();
    auto first = wrap(c.spend({shared}, {shared.value - 1000}));
    h.mustAccept(first);
    auto doubleSpend = wrap(c.spend({shared}, {shared.value - 2000}));

    // Mined while the pool never saw it.
    coin toMine = c.matureCoinbase();
    // The first output's value is chosen for the priority case below, and the second takes the
    // remainder less a fee of 1000 for the sequence lock cases.
    auto mined = wrap(c.spend({toMine}, {2'534'400'000, toMine.value - 2'534'400'000 - 1000}));
    c.connect({mined->MsgTx()});
    const int32_t minedHeight = c.tip()->height;
    const int32_t next = minedHeight + 1;

    // Relative height locks on an output of that block: met up to next - height.
    auto withSequence = [&](const coin& in, uint32_t sequence, int32_t version = 2) {
        auto tx = std::make_shared<wire::MsgTx>(version);
        tx->AddTxIn(wire::NewTxIn(in.outpoint, {}));
        tx->TxIn[0].Sequence = sequence;
        tx->AddTxOut(wire::NewTxOut(in.value - 1000, c.pkScriptOf(payKind::p2pkh)));
        c.sign(*tx, {in}, false);
        return wrap(tx);
    };
    auto minedCoins = harness::coinsOf(*mined, payKind::p2pkh, minedHeight);
    // With the output mined at height H, next is H + 1. A relative lock of n allows the spend from
    // block H + n on, so a lock of 2 fails for the next block and a lock of 1 is just met.
    auto lockedOneTooMany = withSequence(minedCoins[1], uint32_t(next - minedHeight + 1));
    auto lockedJustMet = withSequence(minedCoins[1], uint32_t(next - minedHeight));

    // 2,534,400,000 satoshi one block old over the 44 bytes a one-in, one-out
    // transaction has beyond its input allowance: 57,600,000 exactly.
    auto atThreshold = wrap(c.spend({minedCoins[0]}, {minedCoins[0].value - 100}));

    // The whole text is compared, not a part of it, so a change of wording or of number formatting
    // shows up here.
    struct refusal {
        const char* name;
        std::shared_ptr<vornutil::Tx> tx;
        bool allowOrphan;
        int code;
        std::string text;
    };
    const std::vector<refusal> cases = {
        {"pool duplicate", base, false, 18, "already have transaction " + base->Hash().String()},
        {"known orphan", orphan, true, 18, "already have transaction " + orphan->Hash().String()},
        {"orphan from a user", orphan2, false, 18,
         "orphan transaction " + orphan2->Hash().String() +
             " references outputs of unknown or fully-spent transaction " + unknownParent.String()},
        {"individual coinbase", loneCoinbase, false, 16,
         "transaction " + loneCoinbase->Hash().String() + " is an individual coinbase"},
        {"non-standard", nonStd, false, 64,
         "transaction " + nonStd->Hash().String() +
             " is not standard: transaction output 0: non-standard script form"},
        {"pool double spend", doubleSpend, false, 18,
         "output " + shared.outpoint.String() + " already spent by transaction " +
             first->Hash().String() + " in the memory pool"},
        {"already mined", mined, false, 18, "transaction already exists"},
        {"sequence lock one block short", lockedOneTooMany, false, 64,
         "transaction's sequence locks on inputs not met"},
        {"priority at the threshold", atThreshold, false, 66,
         "transaction " + atThreshold->Hash().String() +
             " has insufficient priority (5.76e+07 <= 5.76e+07)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The count is taken before the submission and checked after it, so a refused transaction
        // that still entered the pool would be noticed.
        const int before = pool.Count();
        auto r = pool.ProcessTransaction(tc.tx, tc.allowOrphan, true, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(rejectOf(r.error()), std::make_pair(tc.code, tc.text));
        EXPECT_EQ(pool.Count(), before);
    }
    // This spends the same coin as the refused lockedOneTooMany. Its acceptance also shows that
    // the refusal left no claim on the coin.
    h.mustAccept(lockedJustMet);
    // The same lock binds neither below version 2 nor with the opt-out bit set.
    const auto tooMany = uint32_t(next - minedHeight + 1);
    // The lock of 2 that was refused above is harmless here because relative locks bind from
    // version 2 on.
    auto belowVersion2 = withSequence(minedCoins[0], tooMany, 1);
    h.mustAccept(belowVersion2);
    // The shift binds tighter than the bitwise or, so this is the lock of 2 with bit 31 set, the
    // bit that switches off the relative lock for that input.
    auto optedOut = withSequence(harness::coinsOf(*belowVersion2)[0], tooMany | 1u << 31);
    h.mustAccept(optedOut);
    // An output that is still unmined counts as if it were mined in the next block. A lock of 1
    // therefore reaches one block past that and cannot be met yet, though the same lock was met on
    // the mined output.
    auto poolParentLocked = withSequence(harness::coinsOf(*optedOut)[0], 1);
    auto locked = pool.ProcessTransaction(poolParentLocked, false, false, 0);
    ASSERT_FALSE(locked);
    EXPECT_EQ(rejectOf(locked.error()),
              std::make_pair(64, std::string("transaction's sequence locks on inputs not met")));
    // The filed orphan outlives all the refusals, its own resubmission among them, while the one
    // submitted with orphans disallowed was not kept.
    EXPECT_TRUE(pool.IsOrphanInPool(orphan->Hash()));
    EXPECT_FALSE(pool.HaveTransaction(orphan2->Hash()));
}

TEST(Acceptance, LowFeeMeetsTheLimiterOnlyBelowTheLeastFee) {
    harness h;
    auto& pool = *h.pool;
    // 15 thousand bytes a minute: a limit of 150,000 bytes, reached exactly.
    txPoolTestAccess::setPenny(pool, 150'000, h.wall);

    // The total already stands at the limit, so any charge would be refused. Acceptance with an
    // unchanged total shows that paying exactly the least fee bypasses the limiter.
    auto atMin = spendAtMinFee(h, h.c.matureCoinbase());
    auto r = pool.ProcessTransaction(atMin, true, true, 1);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(txPoolTestAccess::penny(pool), 150'000);

    // One satoshi under the least fee is enough to bring the limiter in, and a total equal to the
    // limit already refuses.
    auto below = spendAtMinFee(h, h.c.matureCoinbase(), -1);
    r = pool.ProcessTransaction(below, true, true, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(rejectOf(r.error()),
              std::make_pair(66, "transaction " + below->Hash().String() +
                                     " has been rejected by the rate limiter due to low fees"));

    // Without rate limiting it goes in; ten minutes later the total has decayed.
    h.mustAccept(below);
    // The decay factor is 1 - 1/600 for each second, so 600 seconds leave about 0.3676 of the
    // total: 150,000 falls to about 55,136, well under the limit.
    h.wall += 600;
    auto later = wrap(h.c.spend({h.c.matureCoinbase()}, {4'999'999'900}));
    r = pool.ProcessTransaction(later, true, true, 1);
    ASSERT_TRUE(r) << r.error().Message();
    // The newcomer's size is added after the decay, so it is taken off before comparing. The small
    // tolerance allows for floating-point rounding in the power.
    EXPECT_NEAR(txPoolTestAccess::penny(pool) - double(later->MsgTx()->SerializeSize()),
                150'000 * std::pow(0.9983333333333333, 600), 1e-6);
}

// Signed, then changed: a signature that parses but does not verify, at the least
// relay fee for its size plus delta.
std::shared_ptr<vornutil::Tx> badSignatureAtMinFee(const harness& h, const coin& c, int64_t delta) {
    int64_t fee = 0;
    for (;;) {
        // The spend is signed with one satoshi too much in the output, which is then taken off.
        // For a fee of 226 the signature covers value - 225 while the transaction pays value -
        // 226, so the fee is right and the signature is wrong. The output value has a fixed width,
        // so the change leaves the size alone.
        auto tx = h.c.spend({c}, {c.value - fee + 1});
        tx->TxOut[0].Value -= 1;
        int64_t want = calcMinRequiredTxRelayFee(tx->SerializeSize(), DefaultMinRelayTxFee) + delta;
        if (want == fee) return wrap(tx);
        fee = want;
    }
}

// The checks are passed through twice around the scripts, so a low-fee transaction could be
// charged twice. The totals here pin the charge to one size per transaction, whether its scripts
// fail or succeed.
TEST(Acceptance, ScriptFailuresAreRefusedAndCountAgainstTheLimiterOnce) {
    harness h;
    auto& pool = *h.pool;
    txPoolTestAccess::setPenny(pool, 0, h.wall);
    coin cb = h.c.matureCoinbase();
    // The delta of -1 puts the fee below the least fee, so the limiter charges this transaction
    // before its scripts are run.
    auto bad = badSignatureAtMinFee(h, cb, -1);
    auto r = pool.ProcessTransaction(bad, true, true, 1);
    ASSERT_FALSE(r);
    auto [code, text] = rejectOf(r.error());
    EXPECT_EQ(code, 16);
    // Only the start of the text is fixed here; what follows it comes from the script engine.
    EXPECT_TRUE(text.starts_with("failed to validate input " + bad->Hash().String() + ":0"))
        << text;
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(txPoolTestAccess::penny(pool), double(bad->MsgTx()->SerializeSize()));

    // This spends the same coin as the failed transaction, which must have left no claim on it.
    auto good = spendAtMinFee(h, cb, -1);
    r = pool.ProcessTransaction(good, true, true, 1);
    ASSERT_TRUE(r) << r.error().Message();
    // Exact equality works because the wall time has not moved, so nothing decays, and sums of
    // whole sizes are exact in a double.
    EXPECT_EQ(txPoolTestAccess::penny(pool),
              double(bad->MsgTx()->SerializeSize() + good->MsgTx()->SerializeSize()));
}

// While a transaction's scripts run, the pool is open to other callers; the road is
// taken again after them, so what changed meanwhile decides as if it had come first.
TEST(Acceptance, ScriptsRunWithoutTheLockAndTheRoadIsTakenAgainAfterThem) {
    // The code and text matter only when accepted is false.
    struct outcome {
        bool accepted;
        int code = 0;
        std::string text;
    };
    struct tcase {
        const char* name;
        // What happens while a's scripts run: h, the pool parent, a.
        std::function<void(harness&, const std::shared_ptr<vornutil::Tx>&,
                           const std::shared_ptr<vornutil::Tx>&)>
            meanwhile;
        std::function<outcome(const std::shared_ptr<vornutil::Tx>& parent,
                              const std::shared_ptr<vornutil::Tx>& a,
                              const std::shared_ptr<vornutil::Tx>& other)>
            want;
    };
    // The table is built before this spend exists. The case that needs it fills it in while the
    // scripts run, and want reads it after the submission, when its hash is known.
    std::shared_ptr<vornutil::Tx> other;  // the conflicting spend of a case
    const std::vector<tcase> cases = {
        {"nothing changes", [](harness&, auto&, auto&) {},
         [](auto&, auto&, auto&) {
             return outcome{true, 0, {}};
         }},
        {"a conflicting spend wins the race",
         [&](harness& h, auto& parent, auto&) {
             coin in = harness::coinsOf(*parent)[0];
             other = wrap(h.c.spend({in}, {in.value - 5000}));
             // This acceptance runs from inside the hook of the outer submission. It can finish
             // because the lock is free at that point and the hook does not fire a second time.
             h.mustAccept(other);
         },
         [](auto& parent, auto&, auto& other) {
             return outcome{false, 18,
                            "output " + parent->Hash().String() +
                                ":0 already spent by transaction " + other->Hash().String() +
                                " in the memory pool"};
         }},
        {"the same transaction goes in first", [](harness& h, auto&, auto& a) { h.mustAccept(a); },
         [](auto&, auto& a, auto&) {
             return outcome{false, 18, "already have transaction " + a->Hash().String()};
         }},
        {"the parent leaves the pool",
         [](harness& h, auto& parent, auto&) { h.pool->RemoveTransaction(*parent, false); },
         [](auto& parent, auto& a, auto&) {
             return outcome{false, 18,
                            "orphan transaction " + a->Hash().String() +
                                " references outputs of unknown or fully-spent transaction " +
                                parent->Hash().String()};
         }},
        // The spent output now has a height: the scripts are run again against it.
        {"the parent is mined",
         [](harness& h, auto& parent, auto&) {
             // The block is connected first and the entry removed second, without its redeemers.
             // When the submission resumes, the spent output comes from the chain instead of the
             // pool.
             h.c.connect({parent->MsgTx()});
             h.pool->RemoveTransaction(*parent, false);
         },
         [](auto&, auto&, auto&) {
             return outcome{true, 0, {}};
         }},
    };
    // Each case gets a fresh harness, since the changes made meanwhile would otherwise carry over
    // into the next one.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        harness h;
        coin cb = h.c.matureCoinbase();
        auto parent = wrap(h.c.spend({cb}, {1'000'000'000, 1'000'000'000}));
        h.mustAccept(parent);
        coin in = harness::coinsOf(*parent)[0];
        auto a = wrap(h.c.spend({in}, {in.value - 1000}));
        bool lockWasFree = false;
        txPoolTestAccess::duringScripts(*h.pool, [&] {
            lockWasFree = txPoolTestAccess::lockIsFree(*h.pool);
            // The change is made only if the lock is free. It needs the lock itself, on this same
            // thread, so going ahead with the lock held would hang the test instead of failing it.
            if (lockWasFree) tc.meanwhile(h, parent, a);
        });
        auto r = h.submit(a);
        // The flag starts out false, so this also fails when the hook did not run at all.
        ASSERT_TRUE(lockWasFree);
        const outcome want = tc.want(parent, a, other);
        if (want.accepted) {
            ASSERT_TRUE(r) << r.error().Message();
            ASSERT_EQ(r->size(), 1u);
            // The spend index must point at the very object submitted, since the comparison is
            // between pointers and not hashes.
            EXPECT_EQ(h.pool->CheckSpend(in.outpoint), a);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(rejectOf(r.error()), std::make_pair(want.code, want.text));
    }
}

// The checks made before the scripts stand after them only for the same tip: a
// transaction final for the next block is refused once the tip goes back a block.
TEST(Acceptance, ChecksBeforeTheScriptsStandOnlyForTheirTip) {
    for (bool goBack : {false, true}) {
        SCOPED_TRACE(goBack ? "the tip goes back" : "nothing changes");
        harness h;
        coin cb = h.c.matureCoinbase();
        auto msg = h.c.spend({cb}, {cb.value - 10'000});
        // A lock time of H needs a block above H. With the tip at H the next block is H + 1 and
        // the transaction is final; once the tip is back at H - 1 the next block is H, and it no
        // longer is.
        msg->LockTime = uint32_t(h.c.tip()->height);
        // A lock time is ignored when all inputs carry the largest sequence number, so this lower
        // value is what puts it into force.
        msg->TxIn[0].Sequence = 0;
        // The lock time and sequence are covered by the signature, so changing them calls for
        // signing again.
        h.c.sign(*msg, {cb}, false);
        auto tx = wrap(msg);
        bool lockWasFree = false;
        txPoolTestAccess::duringScripts(*h.pool, [&] {
            lockWasFree = txPoolTestAccess::lockIsFree(*h.pool);
            // The call returns an error value that tests false when there is none, so EXPECT_FALSE
            // means the block was invalidated.
            if (goBack) EXPECT_FALSE(h.c.chain->InvalidateBlock(h.c.tip()->hash));
        });
        auto r = h.submit(tx);
        EXPECT_TRUE(lockWasFree);
        if (!goBack) {
            EXPECT_TRUE(r) << r.error().Message();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(rejectOf(r.error()),
                  std::make_pair(64, "transaction " + tx->Hash().String() +
                                         " is not standard: transaction is not finalized"));
    }
}

// The chain's database reads are made before the pool's lock; what happens to the
// chain between them and the view under the lock is what the checks see.
TEST(Acceptance, TheChainsReadsComeBeforeThePoolsLockAndYieldToWhatFollows) {
    // The expected result is a plain flag because the one refusal in this table has a fixed text.
    struct tcase {
        const char* name;
        // What happens between the reads and the view: h, the transaction.
        std::function<void(harness&, const std::shared_ptr<vornutil::Tx>&)> meanwhile;
        bool accepted;
    };
    const std::vector<tcase> cases = {
        {"nothing changes", [](harness&, auto&) {}, true},
        {"the chain's cache is written out",
         [](harness& h, auto&) {
             // As with the other chain calls here, a false result means no error. Writing out the
             // cache must not change the verdict on values already read.
             ASSERT_FALSE(h.c.chain->FlushCachedState(blockchain::FlushRequired));
         },
         true},
        // Its outputs, read as missing, now exist.
        {"the transaction is mined", [](harness& h, auto& tx) { h.c.connect({tx->MsgTx()}); },
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The hook is made while the harness is still being constructed, so it reaches the pool
        // and the harness through pointers that are set just afterwards. They must be in place
        // before the first submission.
        std::shared_ptr<TxPool>* pool = nullptr;
        harness* self = nullptr;
        std::shared_ptr<vornutil::Tx> tx;
        int reads = 0;
        bool lockWasFree = false;
        harness h(35, pooltest::testPolicy(), [&](Config& cfg) {
            // The capture copies the callback that was there before the assignment replaces it, so
            // the wrapper calls the original and not itself.
            cfg.ReadUtxosAhead = [&, inner = cfg.ReadUtxosAhead](const vornutil::Tx& t) {
                // The read comes first and the change second, so what is returned is already out
                // of date for the cases that move the chain. The checks under the lock must then
                // cope with it.
                auto ahead = inner(t);
                // Only the first read triggers the change, so that it is not made twice should the
                // pool read again.
                if (reads++ == 0) {
                    lockWasFree = txPoolTestAccess::lockIsFree(**pool);
                    tc.meanwhile(*self, tx);
                }
                return ahead;
            };
        });
        pool = &h.pool;
        self = &h;
        // The hook captured this variable by reference, so it must be filled before the submission
        // that uses it.
        tx = h.spendCoinbase(1000);
        auto r = h.submit(tx);
        EXPECT_EQ(reads, 1);
        EXPECT_TRUE(lockWasFree);
        if (tc.accepted) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_TRUE(h.pool->IsTransactionInPool(tx->Hash()));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(rejectOf(r.error()),
                  std::make_pair(18, std::string("transaction already exists")));
    }
}

// A spend of chain outputs is decided from one reading of the chain, which stands
// under the lock only while the chain has not moved since; a transaction held
// already is refused before any reading.
TEST(Acceptance, ChainSpendsDecidedBeforeTheLockYieldToAMovedChain) {
    struct tcase {
        const char* name;
        // What happens while the scripts run: h, the transaction, a conflicting spend.
        std::function<void(harness&, const std::shared_ptr<vornutil::Tx>&,
                           const std::shared_ptr<vornutil::Tx>&)>
            meanwhile;
        int code;  // 0: accepted
        // Builds the expected end of the refusal from the spent coin. The accepting case leaves it
        // empty, which is fine because that branch goes on to the next case before calling it.
        std::function<std::string(const coin&)> text;
    };
    const std::vector<tcase> cases = {
        {"nothing changes", [](harness&, auto&, auto&) {}, 0, nullptr},
        {"the transaction is mined",
         [](harness& h, auto& tx, auto&) { h.c.connect({tx->MsgTx()}); }, 18,
         [](const coin&) { return std::string("transaction already exists"); }},
        {"a conflicting spend is mined",
         [](harness& h, auto&, auto& other) { h.c.connect({other->MsgTx()}); }, 18,
         [](const coin& cb) {
             return " references outputs of unknown or fully-spent transaction " +
                    cb.outpoint.Hash.String();
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        int reads = 0;
        harness h(35, pooltest::testPolicy(), [&](Config& cfg) {
            cfg.ReadUtxosAhead = [&, inner = cfg.ReadUtxosAhead](const vornutil::Tx& t) {
                // Counts the reads and passes the call through unchanged, so it observes the pool
                // without affecting it.
                reads++;
                return inner(t);
            };
        });
        coin cb = h.c.matureCoinbase();
        auto tx = wrap(h.c.spend({cb}, {cb.value - 1000}));
        auto other = wrap(h.c.spend({cb}, {cb.value - 2000}));
        // By this time the chain has been read and the spend judged against it. Connecting a block
        // now makes that reading stale, and the verdict must come from the chain as it then
        // stands.
        txPoolTestAccess::duringScripts(*h.pool, [&] { tc.meanwhile(h, tx, other); });
        auto r = h.submit(tx);
        if (tc.code == 0) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(reads, 1);
            // Submitting the held transaction again must fail on the pool's own index. The count
            // staying at 1 shows that the chain was not asked.
            r = h.submit(tx);
            ASSERT_FALSE(r);
            EXPECT_EQ(rejectOf(r.error()),
                      std::make_pair(18, "already have transaction " + tx->Hash().String()));
            EXPECT_EQ(reads, 1);
            continue;
        }
        ASSERT_FALSE(r);
        auto [code, text] = rejectOf(r.error());
        EXPECT_EQ(code, tc.code);
        // Comparing the end is enough to tell the cases apart and spares building the part with
        // the transaction's own hash.
        EXPECT_TRUE(text.ends_with(tc.text(cb))) << text;
        EXPECT_FALSE(h.pool->IsTransactionInPool(tx->Hash()));
    }
}

// A transaction too big for the sanity check is refused by it as before, without
// first asking the chain to read each of its outputs.
TEST(Acceptance, ATransactionTooBigForTheSanityCheckIsReadNothingAhead) {
    int reads = 0;
    harness h(35, pooltest::testPolicy(), [&](Config& cfg) {
        cfg.ReadUtxosAhead = [&, inner = cfg.ReadUtxosAhead](const vornutil::Tx& t) {
            reads++;
            return inner(t);
        };
    });
    // The message is copied before it is changed, so the harness's transaction stays as it was. No
    // new signature is needed because the refusal comes before any script runs.
    auto msg = std::make_shared<wire::MsgTx>(*h.spendCoinbase(1000)->MsgTx());
    // The script alone is as long as the largest transaction allowed, so the rest of the
    // transaction is what takes it over the limit.
    msg->AddTxOut(wire::NewTxOut(0, base::Bytes(blockchain::MaxTransactionSize, 0x51)));
    auto big = vornutil::NewTx(msg);
    auto r = h.submit(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(rejectOf(r.error()),
              std::make_pair(16, "serialized transaction is too big - got " +
                                     std::to_string(msg->SerializeSize()) + ", max 1000000"));

    // One within the limit is read ahead.
    ASSERT_TRUE(h.submit(h.spendCoinbase(1000)));
    // The counter was still 0 after the oversized one, so this also shows that the wrapper is
    // really in the path and the earlier 0 means something.
    EXPECT_EQ(reads, 1);
}

// Spends of one output submitted at once from many threads: exactly one enters, each
// other one is refused as a double spend of it (or as a duplicate, when it is the
// same transaction), and the pool's indexes agree with its entries.
TEST(Acceptance, RacingConflictingSpendsAdmitExactlyOne) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    harness h(60);
    auto& pool = *h.pool;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        coin shared = h.c.matureCoinbase();
        std::vector<std::shared_ptr<vornutil::Tx>> conflicting, independent;
        for (int i = 0; i < kThreads; ++i) {
            // The fee grows by one satoshi with i, giving each spend of the shared coin its own
            // hash.
            conflicting.push_back(wrap(h.c.spend({shared}, {shared.value - 1000 - i})));
            independent.push_back(h.spendCoinbase(1000));
        }
        // The last slot repeats the first, which leaves seven distinct spends for eight threads,
        // so both kinds of refusal can occur.
        conflicting.back() = conflicting.front();  // the same transaction twice
        // The slots start as failures with a text the pool does not produce, so a slot left
        // unwritten fails the comparison below.
        std::vector<base::Result<TxDescList>> results(kThreads, base::Fail(base::New("unset")));
        // The latch holds the threads until all eight have arrived, so that the submissions
        // overlap as much as possible.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes its own slot, and the slots are read after the joins, so the results need no
            // lock.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = h.submit(conflicting[i]);
                // A spend of an unrelated coin must succeed whatever happens in the race beside
                // it.
                h.mustAccept(independent[i]);
            });
        }
        for (auto& t : threads) t.join();

        // The winner is read from the spend index, not from the results, so the two are checked
        // against each other.
        auto winner = pool.CheckSpend(shared.outpoint);
        ASSERT_TRUE(winner);
        int accepted = 0;
        for (int i = 0; i < kThreads; ++i) {
            if (results[i]) {
                ++accepted;
                ASSERT_EQ(results[i]->size(), 1u);
                EXPECT_EQ(results[i]->front()->Tx, winner);
                continue;
            }
            // When the repeated transaction wins, its second submission is a duplicate and the
            // others are double spends. When another spend wins, both copies are refused as double
            // spends.
            const std::string want = conflicting[i]->Hash() == winner->Hash()
                                         ? "already have transaction " + winner->Hash().String()
                                         : "output " + shared.outpoint.String() +
                                               " already spent by transaction " +
                                               winner->Hash().String() + " in the memory pool";
            EXPECT_EQ(rejectOf(results[i].error()), std::make_pair(18, want));
        }
        EXPECT_EQ(accepted, 1);
        // A round adds its eight independent spends and one winner, nine entries, so the count
        // runs 9, 18, 27, 36.
        EXPECT_EQ(pool.Count(), (round + 1) * (kThreads + 1));
    }
    // Walks the entries and looks up each of their inputs, so an index slot left pointing at a
    // loser or at nothing would show.
    for (const auto& desc : pool.TxDescs()) {
        for (const auto& in : desc->Tx->MsgTx()->TxIn)
            EXPECT_EQ(pool.CheckSpend(in.PreviousOutPoint), desc->Tx);
    }
    EXPECT_EQ(pool.RawMempoolVerbose().size(), size_t(pool.Count()));
}

TEST(Acceptance, DisconnectedTransactionsSkipPriorityAndLimiter) {
    harness h;
    auto& pool = *h.pool;
    // The total is set far above the limit, so any transaction charged to the limiter would be
    // refused.
    txPoolTestAccess::setPenny(pool, 1e12, h.wall);
    // A tiny old coin gives a priority far below the threshold.
    coin cb = h.c.matureCoinbase();
    auto small = wrap(h.c.spend({cb}, {1000, cb.value - 1000 - 1000}));
    h.mustAccept(small);
    auto lowPriority = wrap(h.c.spend({harness::coinsOf(*small)[0]}, {900}));
    // The two calls differ only in their second argument, so that alone decides whether the low
    // priority is held against the transaction. The first call's refusal also must not stop the
    // second from succeeding.
    auto r = pool.MaybeAcceptTransaction(lowPriority, true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(rejectOf(r.error()).first, 66);
    r = pool.MaybeAcceptTransaction(lowPriority, false, false);
    ASSERT_TRUE(r) << r.error().Message();
    // An accepted transaction comes back with its entry set; success without one would mean that
    // it is missing parents.
    EXPECT_TRUE(r->Entry);
}

TEST(Acceptance, OrphansAreAdmittedInQueueOrderAndFailuresRemovedWithRedeemers) {
    harness h;
    auto& c = h.c;
    auto& pool = *h.pool;

    // parent -> {a, bad}; a -> a2. bad double-spends a's input and has a redeemer.
    coin cb = c.matureCoinbase();
    auto parent = wrap(c.spend({cb}, {1'000'000'000, 1'000'000'000}));
    auto pc = harness::coinsOf(*parent);
    auto a = wrap(c.spend({pc[0]}, {999'000'000}));
    auto a2 = wrap(c.spend({harness::coinsOf(*a)[0]}, {998'000'000}));
    // Spends the parent's second output but pays more than it holds.
    auto bad = wrap(c.spend({pc[1]}, {2'000'000'000}));
    auto badChild = wrap(c.spend({harness::coinsOf(*bad)[0]}, {1'000'000}));
    // This spends the output that bad also claims. Its acceptance at the end shows that neither
    // bad nor its child holds on to that output.
    auto b = wrap(c.spend({pc[1]}, {999'000'000}));

    // Every one goes in before its parent, and a2 even before a, so all four are filed as orphans
    // under tag 5 and the later admission cannot rely on arrival order.
    for (const auto& o : {a2, a, bad, badChild}) {
        auto r = pool.ProcessTransaction(o, true, true, 5);
        ASSERT_TRUE(r && r->empty());
    }
    // Accepting the parent sets off the rest in turn: it frees a and bad, and a frees a2. Since
    // bad pays out 2,000,000,000 from an output of 1,000,000,000 it is dropped, and badChild goes
    // with it.
    auto r = pool.ProcessTransaction(parent, true, true, 0);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<chainhash::Hash> got;
    for (const auto& d : *r) got.push_back(d->Tx->Hash());
    // The list begins with the submitted transaction and then gives the orphans in the order they
    // were admitted, parents before the spends that depend on them.
    EXPECT_EQ(got, (std::vector<chainhash::Hash>{parent->Hash(), a->Hash(), a2->Hash()}));
    EXPECT_FALSE(pool.HaveTransaction(bad->Hash()));
    EXPECT_FALSE(pool.HaveTransaction(badChild->Hash()));
    h.mustAccept(b);

    // Nothing is left under the tag: a and a2 moved into the pool, and the other two were removed
    // as failures.
    EXPECT_EQ(pool.RemoveOrphansByTag(5), 0u);
}

TEST(Pool, QueriesAndViews) {
    harness h;
    auto& c = h.c;
    auto& pool = *h.pool;
    // Before the first change the time is the clock's zero point.
    EXPECT_EQ(pool.LastUpdated(), std::chrono::system_clock::time_point{});

    coin cb = c.matureCoinbase();
    auto parent = wrap(c.spend({cb}, {1'000'000'000, 1'000'000'000}));
    auto pc = harness::coinsOf(*parent);
    auto child = wrap(c.spend({pc[0]}, {999'000'000}));
    h.wall = 1'700'000'100;
    h.mustAccept(parent);
    EXPECT_EQ(pool.LastUpdated(),
              std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100)));
    h.mustAccept(child);

    chainhash::Hash unknown;
    unknown.bytes[5] = 9;
    // One input spends a known pool output and the other an unknown one. A single missing parent
    // is enough to make it an orphan.
    auto orphan = wrap(c.spend({pc[1], coin{{unknown, 0}, 1000, payKind::p2pkh}}, {5000}));
    h.wall = 1'700'000'200;
    ASSERT_TRUE(pool.ProcessTransaction(orphan, true, false, 3));
    // Orphans count for HaveTransaction only, and leave LastUpdated alone.
    EXPECT_EQ(pool.Count(), 2);
    EXPECT_TRUE(pool.HaveTransaction(orphan->Hash()));
    EXPECT_FALSE(pool.IsTransactionInPool(orphan->Hash()));
    EXPECT_EQ(pool.LastUpdated(),
              std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100)));
    auto fetched = pool.FetchTransaction(orphan->Hash());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().Message(), "transaction is not in the pool");
    EXPECT_EQ(pool.CheckSpend(pc[0].outpoint), child);
    // The orphan names this output as an input, but orphans do not enter the pool's spend index,
    // so the output still counts as unspent.
    EXPECT_EQ(pool.CheckSpend(pc[1].outpoint), nullptr);

    // The parent's full view: its outputs at the unmined height, the one the child
    // spends marked spent.
    auto view = pool.FetchUtxoView(*parent);
    ASSERT_TRUE(view);
    auto out0 = view->LookupEntry(pc[0].outpoint);
    auto out1 = view->LookupEntry(pc[1].outpoint);
    ASSERT_TRUE(out0 && out1);
    EXPECT_EQ(out0->BlockHeight(), 2'147'483'647);
    EXPECT_TRUE(out0->IsSpent());
    EXPECT_FALSE(out1->IsSpent());
    // The child's input view takes the parent's output from the pool.
    auto inputs = pool.FetchInputUtxos(*child);
    ASSERT_TRUE(inputs);
    ASSERT_TRUE(inputs->LookupEntry(pc[0].outpoint));
    // Here the output is unspent although the child in the pool spends it. The input view shows
    // what the transaction has to spend, while the full view above marks the pool's own spends.
    EXPECT_FALSE(inputs->LookupEntry(pc[0].outpoint)->IsSpent());

    auto listing = pool.RawMempoolVerbose();
    ASSERT_EQ(listing.size(), 2u);
    const auto& p = listing.at(parent->Hash().String());
    const auto& ch = listing.at(child->Hash().String());
    ASSERT_TRUE(p.Depends.has_value());
    EXPECT_TRUE(p.Depends->empty());
    // Only parents that are themselves in the pool are listed. The parent's input is a mined
    // coinbase, which is why its own list is present but empty.
    EXPECT_EQ(*ch.Depends, std::vector<std::string>{parent->Hash().String()});
    EXPECT_EQ(p.Time, 1'700'000'100);
    EXPECT_EQ(p.Height, c.tip()->height);
    EXPECT_EQ(p.Size, parent->MsgTx()->SerializeSize());
    // The listing gives the fee in whole coins, so the satoshi difference between input and
    // outputs is divided by 1e8.
    EXPECT_DOUBLE_EQ(p.Fee, (cb.value - 2'000'000'000) / 1e8);
    // The tip is the same as at entry, as the height check shows, so the current priority must
    // already be reckoned for a later height than the starting one.
    EXPECT_GT(p.CurrentPriority, p.StartingPriority);

    // Removal with redeemers; the removal of an unknown transaction still clears
    // what spends its outputs.
    h.wall = 1'700'000'300;
    // A fresh wrapper around the same message is passed, so the entry must be found by hash and
    // not by pointer.
    pool.RemoveTransaction(*wrap(parent->MsgTx()), true);
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.LastUpdated(),
              std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'300)));
    // The removal covers entries and their redeemers in the pool. The orphan spends one of the
    // parent's outputs too, but stays on file.
    EXPECT_TRUE(pool.IsOrphanInPool(orphan->Hash()));
}

TEST(Pool, VerboseListingWithoutAViewAndFeePerKBTruncation) {
    Policy policy = pooltest::testPolicy();
    policy.AcceptNonStd = true;
    // The callback holds a reference to this flag, so views can work while the entries are
    // accepted and fail afterwards.
    bool failViews = false;
    harness h(35, policy, [&](Config& cfg) {
        auto inner = cfg.FetchUtxoView;
        cfg.FetchUtxoView =
            [inner, &failViews](const vornutil::Tx& tx) -> base::Result<blockchain::UtxoViewpoint> {
            if (failViews) return base::Fail(base::New("view unavailable"));
            return inner(tx);
        };
    });
    // Outputs that need no signature make the sizes exact.
    auto funding = h.spendCoinbase({100'000, 100'000, 100'000}, payKind::anyone);
    h.mustAccept(funding);
    auto fc = harness::coinsOf(*funding, payKind::anyone);
    auto sized = [&](const coin& in, int64_t fee, int size) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        tx->AddTxIn(wire::NewTxIn(in.outpoint, {}));
        tx->AddTxOut(wire::NewTxOut(in.value - fee, {txscript::OP_TRUE}));
        // The 15 bytes are what the second output needs besides its data: 8 for the value, 3 for
        // the script length, 2 for the opcodes and 2 for the push length. For a size of 1000 the
        // rest takes 61, leaving 924 bytes of data. The script length takes 3 bytes only from 253
        // up, so much smaller sizes would not fit this sum.
        base::Bytes data(size_t(size - tx->SerializeSize() - 15), 0x01);
        // OP_PUSHDATA2 takes its length as two bytes with the low one first, so 924 is written as
        // 0x9c, 0x03.
        base::Bytes nulldata{txscript::OP_RETURN, txscript::OP_PUSHDATA2, uint8_t(data.size()),
                             uint8_t(data.size() >> 8)};
        nulldata.insert(nulldata.end(), data.begin(), data.end());
        tx->AddTxOut(wire::NewTxOut(0, nulldata));
        EXPECT_EQ(tx->SerializeSize(), size);
        return wrap(tx);
    };
    auto t999 = sized(fc[0], 999, 1000);
    auto t1 = sized(fc[1], 1, 1001);
    for (const auto& t : {t999, t1}) {
        auto r = h.pool->MaybeAcceptTransaction(t, false, false);
        ASSERT_TRUE(r && r->Entry) << (r ? "orphan" : r.error().Message());
    }
    // The rate is fee * 1000 / size in whole numbers: 999 * 1000 / 1000 is 999, and 1 * 1000 /
    // 1001 truncates to 0.
    EXPECT_EQ((*h.pool->FetchTxDesc(t999->Hash()))->FeePerKB, 999);
    EXPECT_EQ((*h.pool->FetchTxDesc(t1->Hash()))->FeePerKB, 0);

    // With views failing, the listing must still contain its entries and give a priority of 0,
    // whereas FetchUtxoView hands the error to its caller.
    failViews = true;
    auto listing = h.pool->RawMempoolVerbose();
    EXPECT_EQ(listing.at(funding->Hash().String()).CurrentPriority, 0);
    EXPECT_EQ(listing.at(t1->Hash().String()).CurrentPriority, 0);
    auto view = h.pool->FetchUtxoView(*t1);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().Message(), "view unavailable");
}

TEST(Pool, RemoveDoubleSpendsLeavesTheGivenEntry) {
    harness h;
    auto& c = h.c;
    coin cb = c.matureCoinbase();
    auto tx = wrap(c.spend({cb}, {cb.value - 1000}));
    h.mustAccept(tx);
    auto child = wrap(c.spend({harness::coinsOf(*tx)[0]}, {cb.value - 2000}));
    h.mustAccept(child);
    // The pool's spender of the coin is the given transaction itself, so it is no conflict, and
    // its child stays with it.
    h.pool->RemoveDoubleSpends(*tx);
    EXPECT_EQ(h.pool->Count(), 2);

    // A conflicting spend of the same coin (as a block would carry it) removes the
    // pool's spend and its child.
    auto rival = wrap(c.spend({cb}, {cb.value - 5000}));
    h.pool->RemoveDoubleSpends(*rival);
    EXPECT_EQ(h.pool->Count(), 0);
}

// Entries that leave unmined are reported once the lock is released (the hook may
// read the pool); the entry a connected block takes alone is not.
TEST(Pool, EntriesLeavingUnminedAreReported) {
    // Each call of the hook adds one inner list, so the test can check how removals are grouped as
    // well as their order.
    std::vector<std::vector<chainhash::Hash>> reports;
    std::shared_ptr<TxPool>* poolRef = nullptr;
    harness h(35, pooltest::testPolicy(), [&](Config& cfg) {
        cfg.OnRemoveUnmined = [&](std::span<const chainhash::Hash> hashes) {
            // The query takes the pool's lock, so calling it here would hang if the hook ran with
            // the lock held. It also shows that the entries are already gone when they are
            // reported.
            for (const auto& hash : hashes) EXPECT_FALSE((*poolRef)->HaveTransaction(hash));
            reports.emplace_back(hashes.begin(), hashes.end());
        };
    });
    poolRef = &h.pool;
    auto& c = h.c;
    coin cb1 = c.matureCoinbase();
    coin cb2 = c.matureCoinbase();
    auto mined = wrap(c.spend({cb1}, {cb1.value - 1000}));
    auto child = wrap(c.spend({harness::coinsOf(*mined)[0]}, {cb1.value - 2000}));
    auto grandchild = wrap(c.spend({harness::coinsOf(*child)[0]}, {cb1.value - 3000}));
    auto other = wrap(c.spend({cb2}, {cb2.value - 1000}));
    auto otherChild = wrap(c.spend({harness::coinsOf(*other)[0]}, {cb2.value - 2000}));
    // Parents come before children in this list, so none of them is an orphan on arrival.
    for (const auto& tx : {mined, child, grandchild, other, otherChild}) h.mustAccept(tx);

    // Without redeemers only this entry leaves, as when a block has taken it; the child and
    // grandchild stay. After that the pool holds no spend of cb1, so the next call finds no
    // conflict.
    h.pool->RemoveTransaction(*mined, false);
    h.pool->RemoveDoubleSpends(*mined);
    EXPECT_TRUE(reports.empty());

    // A block's rival spend of the child's coin takes the child and its redeemer.
    auto rival = wrap(c.spend({harness::coinsOf(*mined)[0]}, {cb1.value - 5000}));
    h.pool->RemoveDoubleSpends(*rival);
    // A removal with redeemers reports them and the entry, deepest first; one that
    // finds nothing reports nothing.
    h.pool->RemoveTransaction(*other, true);
    // The second removal finds neither the entry nor anything spending its outputs, and must not
    // produce an empty report.
    h.pool->RemoveTransaction(*other, true);
    EXPECT_EQ(reports,
              (std::vector<std::vector<chainhash::Hash>>{{grandchild->Hash(), child->Hash()},
                                                         {otherChild->Hash(), other->Hash()}}));
    EXPECT_EQ(h.pool->Count(), 0);
}

TEST(Pool, DeepChainIsRemovedOnASmallStack) {
    Policy policy = pooltest::testPolicy();
    policy.AcceptNonStd = true;
    // The long run of unmined spends is here to test removal, so the priority rule is switched off
    // to keep it from refusing them.
    policy.DisableRelayPriority = true;
    harness h(12, policy);
    coin cb = h.c.matureCoinbase();
    auto first = h.c.spend({cb}, {cb.value - 1000}, payKind::anyone);
    auto root = wrap(first);
    ASSERT_TRUE(h.pool->MaybeAcceptTransaction(root, false, false));
    constexpr int depth = 20'000;
    auto prev = root;
    for (int i = 0; i < depth; ++i) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        // The signature script can stay empty because the output being spent lets anyone take it,
        // which also spares 20,000 signatures.
        tx->AddTxIn(wire::NewTxIn({prev->Hash(), 0}, {}));
        // Each step gives up 1000 satoshi, 20,000,000 over the whole chain, so the coin at the
        // start must be worth more than that.
        tx->AddTxOut(wire::NewTxOut(prev->MsgTx()->TxOut[0].Value - 1000, {txscript::OP_TRUE}));
        auto next = wrap(tx);
        auto r = h.pool->MaybeAcceptTransaction(next, false, false);
        ASSERT_TRUE(r && r->Entry) << i;
        prev = next;
    }
    ASSERT_EQ(h.pool->Count(), depth + 1);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // With 256 KiB for 20,001 linked entries there are about 13 bytes of stack for each, so a
    // removal that called itself once per generation would overflow.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // The thread gets plain pointers. They stay valid because the join comes before the harness
    // and the root transaction go out of scope.
    struct arg {
        TxPool* pool;
        vornutil::Tx* tx;
    } a{h.pool.get(), root.get()};
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* a = static_cast<arg*>(p);
                      // Removing the root with its redeemers has to take the whole chain along,
                      // which the count of 0 after the join confirms.
                      a->pool->RemoveTransaction(*a->tx, true);
                      return nullptr;
                  },
                  &a),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(h.pool->Count(), 0);
}

TEST(Pool, ReadersBesideAcceptanceAndRemoval) {
    harness h(40);
    std::vector<std::shared_ptr<vornutil::Tx>> txs;
    for (int i = 0; i < 20; ++i) txs.push_back(h.spendCoinbase(1000));
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // The listing is a snapshot. An entry in it may be removed before the calls below
                // reach it, and fetching its view must still succeed.
                for (const auto& d : h.pool->MiningDescs()) {
                    h.pool->HaveTransaction(d->Tx->Hash());
                    auto v = h.pool->FetchUtxoView(*d->Tx);
                    EXPECT_TRUE(v);
                }
                h.pool->RawMempoolVerbose();
            }
        });
    }
    for (int round = 0; round < 3; ++round) {
        // Results are ignored because the pressure on the readers is the point. The removals that
        // follow empty the pool, so the next round can add the same transactions again.
        for (const auto& tx : txs) h.pool->ProcessTransaction(tx, true, true, 1);
        for (const auto& tx : txs) h.pool->RemoveTransaction(*tx, true);
    }
    // The readers loop until they see this flag, so it has to be set before the joins or they
    // would wait forever.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(h.pool->Count(), 0);
}

}  // namespace
}  // namespace mempool
