/*
 * Drives the estimator through chains of made-up blocks and checks where transactions are filed,
 * what is forgotten, what a rollback restores and how saved bytes read back. The behaviour tests
 * use feeChain, which makes transactions, mines them at consecutive heights and feeds both to one
 * estimator, while feeEstimatorAccess looks inside it. The saved-state tests compare the bytes of
 * an estimator with those of its restored copy, or write a state by hand with stateBuilder and
 * spoil it. Heights matter throughout: a transaction accepted at height h and mined at m belongs
 * in bin m − h − 1.
 */
#include "mempool/estimatefee.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <set>

#include "base/bytes.h"
#include "base/endian.h"
#include "base/io.h"
#include "mempool/testutil_test.h"
#include "mining/mining.h"

namespace mempool {

// The header names this struct a friend, which is how it reaches the private members. It reads
// them without taking the estimator's lock, so no other thread may be using the estimator
// meanwhile.
struct feeEstimatorAccess {
    static size_t tracked(FeeEstimator& ef) { return ef.observed.size(); }
    // The generator decides which entries of a full bin are replaced, so a test that pins exact
    // bytes must seed it before the first replacement.
    static void seed(FeeEstimator& ef, uint64_t s) { ef.rng.seed(s); }
    static bool isTracked(FeeEstimator& ef, const chainhash::Hash& h) {
        return ef.observed.contains(h);
    }
    static std::multiset<chainhash::Hash, bool (*)(const chainhash::Hash&, const chainhash::Hash&)>
    binSet(FeeEstimator& ef, int b) {
        // Sorting by hash makes two snapshots equal whenever the bin holds the same transactions,
        // whatever their order in it. A multiset rather than a set, so that an entry filed twice
        // would show.
        std::multiset<chainhash::Hash, bool (*)(const chainhash::Hash&, const chainhash::Hash&)> s(
            [](const chainhash::Hash& x, const chainhash::Hash& y) { return x.bytes < y.bytes; });
        for (auto* o : ef.bin[b]) s.insert(o->hash);
        return s;
    }
    static int binOf(FeeEstimator& ef, const chainhash::Hash& h) {
        for (int b = 0; b < estimateFeeDepth; ++b) {
            for (auto* o : ef.bin[b]) {
                if (o->hash == h) return b;
            }
        }
        return -1;
    }
    // The back of the queue belongs to the last registered block. The result is 0 both when there
    // is no undo record and when that block pushed nothing out.
    static size_t newestUndoSize(FeeEstimator& ef) {
        return ef.dropped.empty() ? 0 : ef.dropped.back().transactions.size();
    }
};

namespace {

using A = feeEstimatorAccess;
using testing::NewBlock;
using testing::NewTx;
using TxPtr = std::shared_ptr<vornutil::Tx>;

// An estimator fed a chain of blocks, starting at height 100.
struct feeChain {
    explicit feeChain(uint32_t maxRollback = 2) : ef(NewFeeEstimator(maxRollback, 3)) {}

    // The height goes up and the block is stored before the estimator sees it, so after a failed
    // registration height and tip() already speak of the refused block. The first call mines
    // height 100.
    base::Error mine(const std::vector<TxPtr>& txs = {}) {
        auto b = NewBlock(++height, txs);
        blocks.push_back(b);
        return ef->RegisterBlock(*b);
    }
    // A failed assertion returns from this helper only, and the calling test runs on. A count of 0
    // mines nothing, which callers rely on for a transaction mined in the very next block.
    void mineEmpty(int n) {
        for (int i = 0; i < n; ++i) ASSERT_FALSE(mine());
    }
    // n new transactions accepted at `at` (the current height by default), each
    // paying fee satoshi.
    std::vector<TxPtr> observe(int n, int64_t fee = 1000, std::optional<int32_t> at = {}) {
        std::vector<TxPtr> txs;
        for (int i = 0; i < n; ++i) {
            // Each transaction spends a different made-up outpoint, so no two share a hash; a
            // repeated hash would be ignored by the estimator as already tracked.
            auto tx = NewTx({testing::Op(nextTx)}, 1, nextTx);
            ++nextTx;
            TxDesc d;
            d.Tx = tx;
            // Passing a lower height than the current one makes a transaction that has already
            // waited: at 107 with the chain at 110, it is filed with a wait of 4 by block 111.
            d.Height = at.value_or(height);
            d.Fee = fee;
            ef->ObserveTransaction(d);
            txs.push_back(tx);
        }
        return txs;
    }
    const chainhash::Hash& tip() const { return blocks.back()->Hash(); }

    std::shared_ptr<FeeEstimator> ef;
    int32_t height = 99;
    uint32_t nextTx = 1;
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
};

// Has the same shape as the transactions feeChain::observe makes, so fee / txSize() is the rate
// the estimator should have computed for them.
int txSize() { return NewTx({testing::Op(1)}, 1, 1)->MsgTx()->SerializeSize(); }

// With the first block at 100, a transaction mined at 101 waited 1 block and lands in bin 0, and
// one mined at 125 lands in bin 24. By 126 it has been forgotten, so the block finds no record. In
// the last case it is accepted and mined at 101: a wait of 0 fits no bin, and the record simply
// stays tracked.
TEST(FeeEstimator, FilesEachTransactionByItsWait) {
    struct Case {
        const char* name;
        int observedAfter;  // blocks after the first registered one
        int minedAfter;
        int wantBin;  // -1: none
        bool trackedAfter;
    } cases[] = {
        {"next block", 0, 1, 0, true},
        {"25 blocks later", 0, 25, 24, true},
        {"26 blocks later", 0, 26, -1, false},
        {"in the block of its own height", 1, 1, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feeChain fc;
        ASSERT_FALSE(fc.mine());
        const int32_t first = fc.height;
        auto tx = fc.observe(1, 1000, first + c.observedAfter)[0];
        fc.mineEmpty(c.minedAfter - 1);
        ASSERT_FALSE(fc.mine({tx}));
        EXPECT_EQ(A::binOf(*fc.ef, tx->Hash()), c.wantBin);
        EXPECT_EQ(A::isTracked(*fc.ef, tx->Hash()), c.trackedAfter);
    }
}

TEST(FeeEstimator, ForgetsUnminedTransactionsOnce25BlocksOld) {
    feeChain fc;
    ASSERT_FALSE(fc.mine());
    auto tx = fc.observe(1)[0];
    // Accepted at 100, the transaction is 24 blocks old at height 124 and still tracked. Block 125
    // could still have filed it in bin 24; as it does not contain it, the record goes with that
    // block.
    fc.mineEmpty(24);
    EXPECT_TRUE(A::isTracked(*fc.ef, tx->Hash()));
    fc.mineEmpty(1);
    EXPECT_FALSE(A::isTracked(*fc.ef, tx->Hash()));
}

TEST(FeeEstimator, TracksNothingBeforeItsFirstBlockAndAnswersAfterThree) {
    feeChain fc;
    fc.observe(1);
    EXPECT_EQ(A::tracked(*fc.ef), 0u);
    EXPECT_EQ(fc.ef->LastKnownHeight(), mining::UnminedHeight);
    // The question is put with 0, 1 and 2 blocks registered and must fail each time; the block
    // mined at the end of the last round makes three, which is the minimum feeChain sets.
    for (int i = 0; i < 3; ++i) {
        auto est = fc.ef->EstimateFee(1);
        ASSERT_FALSE(est);
        EXPECT_EQ(est.error().Message(), "not enough blocks have been observed");
        ASSERT_FALSE(fc.mine());
    }
    struct Case {
        uint32_t n;
        const char* err;  // null: an estimate of 0 (all bins empty)
    } cases[] = {
        {0, "cannot confirm transaction in zero blocks"},
        {1, nullptr},
        {25, nullptr},
        {26, "can only estimate fees for up to 25 blocks from now"},
    };
    // Both ends of the accepted range, 1 and 25, are tried with their neighbours outside it. An
    // estimate of 0 is a success here and differs from -1, which stands for no estimate.
    for (const auto& c : cases) {
        auto est = fc.ef->EstimateFee(c.n);
        if (c.err) {
            ASSERT_FALSE(est) << c.n;
            EXPECT_EQ(est.error().Message(), c.err);
        } else {
            ASSERT_TRUE(est) << c.n;
            EXPECT_EQ(double(*est), 0) << c.n;
        }
    }
}

TEST(FeeEstimator, WorkedEstimateExample) {
    // Two rates in bin 0 and three in bin 2; sorted high to low they are r0..r4.
    feeChain g;
    ASSERT_FALSE(g.mine());
    const int64_t fees[5] = {5000, 4000, 3000, 2000, 1000};
    // These three are accepted at 100 and the two below at 102. Block 103 mines all five, so they
    // waited 3 blocks and 1 block, giving bins 2 and 0.
    auto s0 = g.observe(1, fees[1], 100);
    auto s1 = g.observe(1, fees[3], 100);
    auto s2 = g.observe(1, fees[4], 100);
    ASSERT_FALSE(g.mine());
    ASSERT_FALSE(g.mine());
    auto f0 = g.observe(1, fees[0], 102);
    auto f1 = g.observe(1, fees[2], 102);
    ASSERT_FALSE(g.mine({s0[0], s1[0], s2[0], f0[0], f1[0]}));
    ASSERT_EQ(A::binSet(*g.ef, 0).size(), 2u);
    ASSERT_EQ(A::binSet(*g.ef, 2).size(), 3u);

    // The fees are listed high to low, so index i is also the rank of the rate among all five.
    auto rate = [&](int i) { return SatoshiPerByte(double(fees[i]) / txSize()).ToBchPerKb(); };
    struct Case {
        uint32_t n;
        // The ranks fit the middle of the stretch bin n − 1 covers when the bins' sizes are laid
        // end to end over the sorted rates. Bin 0 covers 0 to 1, rounded down to 0; bin 2 covers 2
        // to 4, so 3. Empty bin 1 gives its starting point, 2, and from n = 4 on the position
        // would pass the end and stays at 4. Rates are ranked across bins: the 4000 fee waited 3
        // blocks, yet n = 3 answers with the 2000 one.
        int r;
    } cases[] = {{1, 0}, {2, 2}, {3, 3}, {4, 4}, {25, 4}};
    for (const auto& c : cases) {
        auto est = g.ef->EstimateFee(c.n);
        ASSERT_TRUE(est) << c.n;
        EXPECT_DOUBLE_EQ(double(*est), double(rate(c.r))) << c.n;
    }
}

TEST(FeeEstimator, FilesAtMostTenPerBinPerBlock) {
    feeChain fc;
    ASSERT_FALSE(fc.mine());
    auto txs = fc.observe(15);
    ASSERT_FALSE(fc.mine(txs));
    EXPECT_EQ(A::binSet(*fc.ef, 0).size(), 10u);
    EXPECT_EQ(A::tracked(*fc.ef), 15u);
    // The transactions were accepted at 100, so the 24 empty blocks after 101 bring the height to
    // 125, where unmined records reach the age limit.
    fc.mineEmpty(24);
    // The five left unmined are forgotten with age; the ten filed stay.
    EXPECT_EQ(A::tracked(*fc.ef), 10u);
}

// Fills bin 0 with 100 entries, ten per block.
void fillBin0(feeChain& fc) {
    // Block 100 comes first because nothing is tracked before it. Blocks 101 to 110 then bring ten
    // each, the most a bin takes per block, so the bin is exactly full and nothing has been
    // replaced yet. The argument of mine() is evaluated before the height goes up, so every
    // transaction waits one block.
    ASSERT_FALSE(fc.mine());
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(fc.mine(fc.observe(10)));
    ASSERT_EQ(A::binSet(*fc.ef, 0).size(), 100u);
}

TEST(FeeEstimator, FullBinReplacesAndRollbackRestoresIt) {
    feeChain fc;
    fillBin0(fc);
    const auto before = A::binSet(*fc.ef, 0);
    const int32_t height = fc.ef->LastKnownHeight();

    ASSERT_FALSE(fc.mine(fc.observe(10)));
    EXPECT_EQ(A::binSet(*fc.ef, 0).size(), 100u);
    EXPECT_EQ(A::newestUndoSize(*fc.ef), 10u);
    EXPECT_NE(A::binSet(*fc.ef, 0), before);

    // Rollback also undoes the block it names, so naming the tip takes back one block, from 111 to
    // 110. The ten pushed-out entries must return and the ten new ones leave.
    ASSERT_FALSE(fc.ef->Rollback(fc.tip()));
    EXPECT_EQ(A::binSet(*fc.ef, 0), before);
    EXPECT_EQ(fc.ef->LastKnownHeight(), height);
}

TEST(FeeEstimator, ForgetsMinedRecordsNothingHolds) {
    feeChain fc;
    fillBin0(fc);
    ASSERT_FALSE(fc.mine(fc.observe(10)));
    // 100 in the bin and the 10 pushed out, held by the newest undo record.
    EXPECT_EQ(A::tracked(*fc.ef), 110u);
    // Two undo records are kept. Block 111 did the replacing, so after 112 its record is still
    // there, and after 113 only those of 112 and 113 remain; the ten entries then lose their last
    // holder.
    fc.mineEmpty(1);
    EXPECT_EQ(A::tracked(*fc.ef), 110u);
    // The undo record of the replacing block is discarded now.
    fc.mineEmpty(1);
    EXPECT_EQ(A::tracked(*fc.ef), 100u);
}

TEST(FeeEstimator, RollbackReachesOnlyTheKeptBlocks) {
    feeChain fc;
    ASSERT_FALSE(fc.mine());
    auto a = fc.observe(3);
    ASSERT_FALSE(fc.mine(a));  // 101
    const auto b101 = fc.tip();
    ASSERT_FALSE(fc.mine(fc.observe(2)));  // 102
    const auto b102 = fc.tip();
    ASSERT_FALSE(fc.mine(fc.observe(2)));  // 103

    // The bytes saved before the refused rollback are compared with those after it, which shows
    // that an unknown block changes nothing at all.
    const auto saved = fc.ef->Save();
    auto err = fc.ef->Rollback(b101);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "no such block was recently registered");
    EXPECT_EQ(fc.ef->Save(), saved);

    // Undoes 103 and 102 in one call, leaving height 101 and the three transactions it filed. Two
    // registrations are below the minimum of three, so estimates stop again.
    ASSERT_FALSE(fc.ef->Rollback(b102));
    EXPECT_EQ(fc.ef->LastKnownHeight(), 101);
    EXPECT_EQ(A::binSet(*fc.ef, 0).size(), 3u);
    // Two of the four registrations remain.
    EXPECT_FALSE(fc.ef->EstimateFee(1));
}

// A block that mixes tracked transactions, some of them into a full bin, with
// untracked ones, in no order of their ids: the bins, the replacements drawn and
// the saved bytes are those the estimator has always produced for this chain.
TEST(FeeEstimator, MixedBlockFilesTrackedTransactionsInTheOrderOfTheirIds) {
    feeChain fc;
    A::seed(*fc.ef, 7);
    fillBin0(fc);
    auto tracked = fc.observe(14, 1500);
    // Accepted at 107 and mined at 111, these six go to bin 3, which has room. The 14 others go to
    // full bin 0, where the limit of ten per block applies, so the undo record holds ten entries
    // in total.
    auto older = fc.observe(6, 900, fc.height - 3);
    tracked.insert(tracked.end(), older.begin(), older.end());
    std::vector<TxPtr> block;
    for (size_t i = 0; i < tracked.size(); ++i) {
        block.push_back(NewTx({testing::Op(100000 + uint32_t(i))}, 1, 100000 + uint32_t(i)));
        // Tracked transactions go in back to front, each after an untracked one whose number
        // starts at 100000, well clear of those feeChain hands out.
        block.push_back(tracked[tracked.size() - 1 - i]);
    }
    ASSERT_FALSE(fc.mine(block));
    EXPECT_EQ(A::newestUndoSize(*fc.ef), 10u);
    EXPECT_EQ(chainhash::DoubleHashH(fc.ef->Save()).String(),
              "0fa1c4ec0bf3bf2d4979cef0bb2ccc9577a26e67bac75dd65516480c21ff20f9");
}

TEST(FeeEstimator, RegisterBlockErrors) {
    feeChain fc;
    ASSERT_FALSE(fc.mine());  // 100
    // Built outside feeChain, so its height counter stays at 100 and the next mine() still
    // produces a block the estimator accepts.
    auto gap = NewBlock(102, {});
    auto err = fc.ef->RegisterBlock(*gap);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "intermediate block not recorded; current height is 100; new height is 102");
    EXPECT_EQ(fc.ef->LastKnownHeight(), 100);

    auto tx = fc.observe(1);
    ASSERT_FALSE(fc.mine(tx));
    // The same transaction comes back in block 102 after being filed by 101. The failed call may
    // leave the estimator part-updated, so nothing is checked on it afterwards.
    err = fc.mine(tx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Transaction has already been mined");
}

TEST(SatoshiPerByte, Conversions) {
    EXPECT_DOUBLE_EQ(double(SatoshiPerByte(1.5).ToBchPerKb()), 0.000015);
    EXPECT_EQ(double(SatoshiPerByte(-1).ToBchPerKb()), -1);
    struct Case {
        double rate;
        uint32_t size;
        int64_t want;
    } cases[] = {
        {1.5, 3, 4},
        {-1, 100, -1},
        {-1.5, 3, -4},
        {1e300, 10, std::numeric_limits<int64_t>::max()},
        {std::numeric_limits<double>::quiet_NaN(), 10, 0},
    };
    // 1.5 × 3 = 4.5 becomes 4 and -1.5 × 3 = -4.5 becomes -4, both toward zero. A rate of -1 comes
    // back as -1, not as -100, whatever the size.
    for (const auto& c : cases) EXPECT_EQ(int64_t(SatoshiPerByte(c.rate).Fee(c.size)), c.want);
}

// ---- saved state ----

TEST(FeeEstimatorState, EmptyStateIs136Bytes) {
    base::Bytes want = *base::HexDecode(
        "00000001"
        "00000002"
        "00000064"
        "0000000a"
        "00000003"
        "7fffffff"
        "00000000");
    // The seven 32-bit fields take 28 bytes. The rest is zero counts: 4 bytes for the records, 25
    // × 4 for the bins and 4 for the undo records, 136 in all.
    want.resize(136, 0);
    EXPECT_EQ(NewFeeEstimator(2, 3)->Save(), want);
}

// Full bins with replacements, unmined records and two undo records.
std::shared_ptr<FeeEstimator> richEstimator() {
    feeChain fc;
    fillBin0(fc);
    for (int i = 0; i < 3; ++i) {
        // Twelve per block exceed the limit of ten, so each of these blocks replaces ten entries
        // and leaves two of its transactions unmined in the estimator.
        auto txs = fc.observe(12, 700 + 100 * i);
        fc.observe(3, 3000, fc.height);  // never mined
        EXPECT_FALSE(fc.mine(txs));
    }
    fc.mineEmpty(1);
    // Accepted at 113 and mined at 115, these wait two blocks and put four entries in bin 1, so
    // more than one bin is saved. This function returns a value, so it uses EXPECT: the ASSERT
    // macros need a void function.
    EXPECT_FALSE(fc.mine(fc.observe(4, 2500, fc.height - 1)));
    return fc.ef;
}

TEST(FeeEstimatorState, SaveRestoreGivesTheSameEstimator) {
    auto ef = richEstimator();
    const auto saved = ef->Save();
    auto restored = RestoreFeeEstimator(saved);
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_EQ((*restored)->Save(), saved);
    EXPECT_EQ((*restored)->LastKnownHeight(), ef->LastKnownHeight());
    for (uint32_t n = 1; n <= 25; ++n) {
        auto a = ef->EstimateFee(n), b = (*restored)->EstimateFee(n);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(double(*a), double(*b)) << n;
    }
}

TEST(FeeEstimatorState, RestoredUndoRecordsRollBackLikeTheOriginal) {
    feeChain fc;
    fillBin0(fc);
    ASSERT_FALSE(fc.mine(fc.observe(10)));
    const auto b1 = fc.tip();
    ASSERT_FALSE(fc.mine(fc.observe(10)));
    auto restored = RestoreFeeEstimator(fc.ef->Save());
    ASSERT_TRUE(restored);
    // Naming b1 undoes both replacing blocks, so both undo records are used. Only the rollback is
    // compared, since the saved state has no field for the generator and later replacements could
    // differ.
    ASSERT_FALSE(fc.ef->Rollback(b1));
    ASSERT_FALSE((*restored)->Rollback(b1));
    EXPECT_EQ(A::binSet(**restored, 0), A::binSet(*fc.ef, 0));
    EXPECT_EQ((*restored)->LastKnownHeight(), fc.ef->LastKnownHeight());
}

TEST(FeeEstimatorState, InsertionOrderDoesNotChangeTheBytes) {
    std::vector<TxPtr> txs;
    for (uint32_t i = 1; i <= 20; ++i) txs.push_back(NewTx({testing::Op(i)}, 1, i));
    // The estimator keeps its records in a hash map, whose iteration order can depend on the order
    // of insertion, so the saved bytes must not follow it. Eight of the twenty are mined, below
    // the limit of ten, so all eight are filed; twelve stay unmined.
    auto build = [&](bool reversed) {
        auto ef = NewFeeEstimator(2, 3);
        EXPECT_FALSE(ef->RegisterBlock(*NewBlock(100, {})));
        for (size_t k = 0; k < txs.size(); ++k) {
            const size_t i = reversed ? txs.size() - 1 - k : k;
            TxDesc d;
            d.Tx = txs[i];
            d.Height = 100;
            d.Fee = 1000 + int64_t(i);
            ef->ObserveTransaction(d);
        }
        EXPECT_FALSE(ef->RegisterBlock(*NewBlock(101, {txs.begin(), txs.begin() + 8})));
        return ef->Save();
    };
    EXPECT_EQ(build(false), build(true));
}

TEST(FeeEstimatorState, TruncationIsRefusedAndTrailingBytesIgnored) {
    const auto saved = richEstimator()->Save();
    for (size_t n = 0; n < saved.size(); ++n) {
        auto r = RestoreFeeEstimator(base::ByteSpan(saved).first(n));
        ASSERT_FALSE(r) << n;
        // A cut can fall between two reads or inside one, so either end-of-data error will do.
        EXPECT_TRUE(base::Is(r.error(), base::ErrEOF) ||
                    base::Is(r.error(), base::ErrUnexpectedEOF))
            << n << ": " << r.error().Message();
    }
    auto longer = saved;
    longer.insert(longer.end(), {1, 2, 3});
    auto r = RestoreFeeEstimator(longer);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Save(), saved);
}

// A hand-made state. The default is valid: block 10 pushed record 2 out of bin 0
// and put record 3 there.
struct stateBuilder {
    struct record {
        uint8_t id;
        double rate;
        int32_t observed, mined;
    };
    // The id makes the block's hash; idx holds positions in records, as the bins do.
    struct undoRecord {
        uint8_t id;
        std::vector<uint32_t> idx;
    };

    uint32_t version = 1, maxRollback = 2;
    int32_t binSize = 100, maxReplacements = 10;
    uint32_t minRegistered = 3;
    int32_t lastKnownHeight = 10;
    uint32_t numBlocks = 5;
    // When set, these replace the count that is written while the data stays as it is, so a count
    // can promise more than the bytes hold.
    std::optional<uint32_t> recordCount, lastBinCount;
    // Ids start at 1 and positions at 0: position 2 is the record with id 3. Waits are 2, 4, 1 and
    // 1 blocks, hence bins 1, 3, 0 and 0; position 2 is the one pushed out, so it stands in the
    // undo record instead.
    std::vector<record> records = {
        {1, 2.0, 8, 10}, {2, 3.0, 5, 9}, {3, 4.0, 7, 8}, {4, 5.0, 9, 10}};
    std::array<std::vector<uint32_t>, 25> bins = [] {
        std::array<std::vector<uint32_t>, 25> b;
        b[0] = {3};
        b[1] = {0};
        b[3] = {1};
        return b;
    }();
    std::vector<undoRecord> undo = {{0xb1, {2}}};

    static chainhash::Hash hash(uint8_t id) {
        chainhash::Hash h;
        h.bytes[31] = id;
        return h;
    }
    // Writes big-endian fields in the order RestoreFeeEstimator reads them: seven header words,
    // the counted records of 48 bytes each, 25 counted bins, then the counted undo records. A
    // change of the saved format must be repeated here.
    base::Bytes bytes() const {
        base::Bytes out;
        auto u32 = [&](uint32_t v) {
            uint8_t b[4];
            base::PutBE32(b, v);
            out.insert(out.end(), b, b + 4);
        };
        auto h = [&](uint8_t id) {
            auto x = hash(id);
            out.insert(out.end(), x.bytes.begin(), x.bytes.end());
        };
        for (uint32_t v : {version, maxRollback, uint32_t(binSize), uint32_t(maxReplacements),
                           minRegistered, uint32_t(lastKnownHeight), numBlocks}) {
            u32(v);
        }
        u32(recordCount.value_or(uint32_t(records.size())));
        for (const auto& r : records) {
            h(r.id);
            // The rate travels as its raw 64 bits, high word first, so a value that is not a
            // number arrives unchanged.
            const uint64_t bits = std::bit_cast<uint64_t>(r.rate);
            u32(uint32_t(bits >> 32));
            u32(uint32_t(bits));
            u32(uint32_t(r.observed));
            u32(uint32_t(r.mined));
        }
        for (size_t b = 0; b < bins.size(); ++b) {
            u32(b == 24 && lastBinCount ? *lastBinCount : uint32_t(bins[b].size()));
            for (uint32_t i : bins[b]) u32(i);
        }
        u32(uint32_t(undo.size()));
        for (const auto& u : undo) {
            h(u.id);
            u32(uint32_t(u.idx.size()));
            for (uint32_t i : u.idx) u32(i);
        }
        return out;
    }
};

TEST(FeeEstimatorState, HandMadeStateRestoresAndRollsBack) {
    stateBuilder s;
    auto r = RestoreFeeEstimator(s.bytes());
    ASSERT_TRUE(r) << r.error().Message();
    auto& ef = **r;
    EXPECT_EQ(A::binOf(ef, stateBuilder::hash(4)), 0);
    // Undoing block 10 takes out the records mined at 10, ids 1 and 4, and puts id 3 back in bin
    // 0. Id 1 counts as unmined again, so it leaves its bin but stays tracked.
    ASSERT_FALSE(ef.Rollback(stateBuilder::hash(0xb1)));
    EXPECT_EQ(ef.LastKnownHeight(), 9);
    EXPECT_EQ(A::binOf(ef, stateBuilder::hash(3)), 0);
    EXPECT_EQ(A::binOf(ef, stateBuilder::hash(1)), -1);  // mined at 10, rolled back
    EXPECT_TRUE(A::isTracked(ef, stateBuilder::hash(1)));
}

TEST(FeeEstimatorState, RefusesStatesThatCannotWork) {
    constexpr int32_t unmined = mining::UnminedHeight;
    struct Case {
        const char* name;
        std::function<void(stateBuilder&)> change;
        const char* err;  // null: an end-of-data error
    } cases[] = {
        {"version", [](auto& s) { s.version = 2; }, "Incorrect version: expected 1 found 2"},
        {"bin size 0", [](auto& s) { s.binSize = 0; }, "Invalid bin size 0"},
        {"negative bin size", [](auto& s) { s.binSize = -5; }, "Invalid bin size -5"},
        {"no replacements", [](auto& s) { s.maxReplacements = 0; },
         "Invalid maximum replacements 0 for bin size 100"},
        {"replacements of a whole bin", [](auto& s) { s.maxReplacements = 100; },
         "Invalid maximum replacements 100 for bin size 100"},
        {"bin longer than the bin size",
         [](auto& s) {
             s.binSize = 2;
             // Must be below the bin size, or the replacement check would refuse the state before
             // the length of the bin is looked at.
             s.maxReplacements = 1;
             s.bins[0] = {3, 3, 3};
         },
         "Bin 0 holds 3 transactions, more than the bin size 2"},
        {"more undo records than kept", [](auto& s) { s.maxRollback = 0; },
         "1 undo records exceed the rollback limit 0"},
        {"bin reference past the records", [](auto& s) { s.bins[1] = {7}; },
         "Invalid transaction reference 7"},
        {"undo reference past the records", [](auto& s) { s.undo[0].idx = {4}; },
         "Invalid transaction reference 4"},
        {"record count beyond the bytes", [](auto& s) { s.recordCount = 0xffffffff; }, nullptr},
        {"bin count beyond the bytes", [](auto& s) { s.lastBinCount = 0x40000000; }, nullptr},
        {"record held twice", [](auto& s) { s.undo[0].idx = {3}; },
         "Transaction reference 3 is used more than once"},
        {"unmined record in a bin",
         [](auto& s) {
             s.records[0].mined = unmined;
             // Keeps the apparent wait at 2 blocks, which still fits bin 1, so the missing mined
             // height is the only thing wrong.
             s.records[0].observed = unmined - 2;
         },
         "Transaction reference 0 is not mined"},
        {"record in the wrong bin",
         [](auto& s) {
             s.bins[1].clear();
             // A wait of 2 blocks belongs in bin 1, so bin 2 is one too far.
             s.bins[2] = {0};
         },
         "does not belong in bin 2"},
        {"undo record with no entry to replace", [](auto& s) { s.bins[0].clear(); },
         "Undo records do not match the bins"},
        {"undo entry from no bin", [](auto& s) { s.records[2].observed = -30; },
         "Undo records do not match the bins"},
        {"undo records before any block", [](auto& s) { s.lastKnownHeight = unmined; },
         "1 undo records for the last known height"},
        {"fee rate not a number",
         [](auto& s) { s.records[1].rate = std::numeric_limits<double>::quiet_NaN(); },
         "Invalid fee rate for transaction"},
        {"one hash twice", [](auto& s) { s.records[1].id = 1; }, "Duplicate transaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new valid state, so the refusal can only come from its own
        // change.
        stateBuilder s;
        c.change(s);
        auto r = RestoreFeeEstimator(s.bytes());
        ASSERT_FALSE(r);
        if (c.err) {
            // Searches for a part of the message, since some cases list only the telling words.
            EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
        } else {
            // The count itself is read whole and the bytes it promises are lacking, so only the
            // unexpected end is accepted here.
            EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF)) << r.error().Message();
        }
    }
}

}  // namespace
}  // namespace mempool
