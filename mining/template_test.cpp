/*
 * Builds block templates on a freshly created test chain and checks which transactions get in, in
 * what order and with which fees and signature check counts. A test starts a templateHarness with
 * some blocks, spends mature coinbases through it, and leaves the resulting descriptors in the
 * shared fakeSource that the generator reads. The template is then compared with expected ids or
 * values, and several tests also solve its block and feed it back to the chain, so that the
 * chain's own validation confirms the generator's choices. The number of blocks passed to the
 * harness matters: it decides the template's height and how many coinbases are old enough to
 * spend.
 */
#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

#include "blockchain/enginetest_test.h"
#include "mining/mining.h"
#include "txscript/opcode.h"

namespace mining {
namespace {

using blockchain::enginetest::coin;
using blockchain::enginetest::payKind;
using blockchain::enginetest::testChain;

// The transactions a test hands the generator, and those it claims to hold.
struct fakeSource final : TxSource {
    bool HaveTransaction(const chainhash::Hash& hash) override {
        // Looks through the offered descriptors first, so a parent that is itself a candidate
        // counts as held. An input found neither here nor on the chain has no known origin.
        for (const auto& d : descs) {
            if (d->Tx->Hash() == hash) return true;
        }
        return extra.contains(hash);
    }
    std::chrono::system_clock::time_point LastUpdated() override { return {}; }
    // Returned by value: the generator works on its own list of pointers, and a test may clear or
    // refill descs between two templates.
    std::vector<std::shared_ptr<const TxDesc>> MiningDescs() override { return descs; }

    std::vector<std::shared_ptr<const TxDesc>> descs;
    std::unordered_set<chainhash::Hash, chainhash::Hasher> extra;
};

// Values under which fees decide: no minimum size to fill with cheap transactions, room for
// 1,000,000 bytes, the first 50,000 of them for high priority, and 1000 satoshi per kB as the
// lowest rate for the fee phase. Tests that probe a limit change just that field.
Policy openPolicy() {
    Policy p;
    p.BlockMinSize = 0;
    p.BlockMaxSize = 1'000'000;
    p.BlockPrioritySize = 50'000;
    p.TxMinFreeFee = vornutil::Amount(1000);
    return p;
}

// Ties a chain, a transaction source and a fixed clock together for one test. Member order
// matters, since the clock's initializer reads c.now and so c has to be constructed before it.
struct templateHarness {
    explicit templateHarness(int blocks) {
        auto err = c.open();
        EXPECT_FALSE(err) << err.Message();
        c.extend(blocks);
    }

    // Makes a new generator on the same source, chain and clock, so a later one sees descriptors
    // added in the meantime and can run under another policy.
    std::shared_ptr<BlkTmplGenerator> generator(const Policy& p) {
        return NewBlkTmplGenerator(p, c.params, source, c.chain, time, c.chain->sigCache,
                                   c.chain->hashCache);
    }

    // A descriptor for tx spending the coins.
    std::shared_ptr<vornutil::Tx> add(std::shared_ptr<wire::MsgTx> msg,
                                      const std::vector<coin>& spent) {
        // The message is moved into tx here, so its outputs are read back through tx afterwards.
        auto tx = vornutil::NewTx(std::move(msg));
        auto d = std::make_shared<TxDesc>();
        d->Tx = tx;
        int64_t in = 0, out = 0;
        // The fee is not passed in but follows from the coins and outputs, so spent must list the
        // coin of every input. The loop's c hides the harness member of that name; after the loop
        // c is the chain again.
        for (const auto& c : spent) in += c.value;
        for (const auto& o : tx->MsgTx()->TxOut) out += o.Value;
        d->Fee = in - out;
        // Multiplied before dividing, since the integer division would otherwise lose the
        // fraction: a fee of 1000 at 200 bytes gives 5000 per kB.
        d->FeePerKB = d->Fee * 1000 / tx->MsgTx()->SerializeSize();
        d->Height = c.tip()->height;
        source->descs.push_back(d);
        return tx;
    }
    // Whatever the coins hold beyond the values becomes the fee: a coin of 10,000 spent to 9000
    // pays 1000.
    std::shared_ptr<vornutil::Tx> addSpend(const std::vector<coin>& coins,
                                           const std::vector<int64_t>& values) {
        return add(c.spend(coins, values), coins);
    }

    static std::vector<chainhash::Hash> txids(const BlockTemplate& t) {
        std::vector<chainhash::Hash> out;
        // Starts at 1 to leave out the coinbase, whose hash a test can't know beforehand.
        for (size_t i = 1; i < t.Block->Transactions.size(); ++i) {
            out.push_back(t.Block->Transactions[i]->TxHash());
        }
        return out;
    }

    // Solves and processes the template's block; true when it became the tip.
    bool mine(const BlockTemplate& t) {
        // Changes the template's own block in place, so the header differs after this call.
        testChain::solve(*t.Block);
        auto r = c.process(vornutil::NewBlock(t.Block));
        // The streamed error is evaluated only when the check fails, so r.error() isn't touched on
        // success.
        EXPECT_TRUE(r) << r.error().Message();
        return r && r->IsMainChain;
    }

    testChain c;
    std::shared_ptr<fakeSource> source = std::make_shared<fakeSource>();
    std::shared_ptr<blockchain::testing::fixedTime> time =
        std::make_shared<blockchain::testing::fixedTime>(c.now);
};

TEST(Template, EmptySourceGivesTheCoinbaseAloneNeverBeforeMedianTime) {
    // Twelve blocks put the template at height 13.
    templateHarness h(12);
    // A clock far behind the chain: the time is the tip's median time plus one.
    h.time->now = std::chrono::sys_seconds(std::chrono::seconds(1'300'000'000));
    // Without a pay address the coinbase pays to a bare OP_TRUE, which anyone can spend, and
    // ValidPayAddress is false.
    auto t = h.generator(openPolicy())->NewBlockTemplate(nullptr);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Block->Transactions.size(), 1u);
    EXPECT_EQ(t->Fees, std::vector<int64_t>{0});
    EXPECT_EQ(t->SigChecks, std::vector<int64_t>{0});
    EXPECT_EQ(t->Height, 13);
    EXPECT_FALSE(t->ValidPayAddress);
    // The chain's limit, not the policy's 1,000,000. One signature check is allowed per 141 bytes,
    // so 32,000,000 / 141 gives 226,950.
    EXPECT_EQ(t->MaxBlockSize, 32'000'000u);
    EXPECT_EQ(t->MaxSigChecks, 32'000'000u / 141);
    auto best = h.c.chain->BestSnapshot();
    EXPECT_EQ(t->Block->Header.Timestamp, best->MedianTime + std::chrono::seconds(1));
    EXPECT_EQ(t->Block->Transactions[0]->TxOut[0].PkScript, base::Bytes{txscript::OP_TRUE});
    EXPECT_TRUE(h.mine(*t));
}

TEST(Template, ParentsFirstAndASkippedParentKeepsItsChildrenOut) {
    templateHarness h(15);
    auto& c = h.c;
    coin cb1 = c.matureCoinbase();
    // The two outputs add up to cb1.value - 1000, so the parent pays a fee of 1000; the child
    // spends the first output and pays 1000 too.
    auto parentMsg = c.spend({cb1}, {1'000'000'000, cb1.value - 1'000'001'000});
    auto pc = testChain::coinsOf(*parentMsg, mining::UnminedHeight, payKind::p2pkh);
    // Listed before its parent.
    auto child = h.addSpend({pc[0]}, {999'999'000});
    auto parent = h.add(parentMsg, {cb1});

    // A parent that is not final yet, and its child.
    coin cb2 = c.matureCoinbase();
    auto lockedMsg = std::make_shared<wire::MsgTx>(2);
    lockedMsg->AddTxIn(wire::NewTxIn(cb2.outpoint, {}));
    // A lock time counts only when some input's sequence is below the maximum. 1000 is read as a
    // height, far above the template's 16, so the transaction isn't final. Both fields are set
    // before signing because the signature covers them.
    lockedMsg->TxIn[0].Sequence = 0;
    lockedMsg->LockTime = 1000;
    lockedMsg->AddTxOut(wire::NewTxOut(cb2.value - 1000, c.pkScriptOf(payKind::p2pkh)));
    c.sign(*lockedMsg, {cb2}, false);
    auto locked = h.add(lockedMsg, {cb2});
    // Valid by itself and paying 1000, so the missing parent is the reason it has to stay out.
    auto lockedChild = h.addSpend(testChain::coinsOf(*lockedMsg, UnminedHeight, payKind::p2pkh),
                                  {cb2.value - 2000});

    // An input nobody holds.
    chainhash::Hash nowhere;
    // Any nonzero hash will do that neither the source nor the chain knows.
    nowhere.bytes[3] = 3;
    auto stray = h.addSpend({coin{{nowhere, 0}, 10'000, payKind::p2pkh}}, {9000});

    auto t = h.generator(openPolicy())->NewBlockTemplate(nullptr);
    ASSERT_TRUE(t) << t.error().Message();
    // At this chain length the parent is expected before its child whatever their hashes are; the
    // test with 35 blocks expects hash order instead.
    EXPECT_EQ(templateHarness::txids(*t),
              (std::vector<chainhash::Hash>{parent->Hash(), child->Hash()}));
    // The coinbase entry holds the negated sum of the others, -(1000 + 1000), and the same 2000 is
    // added to the subsidy in its output.
    EXPECT_EQ(t->Fees, (std::vector<int64_t>{-2000, 1000, 1000}));
    EXPECT_EQ(t->SigChecks, (std::vector<int64_t>{0, 1, 1}));
    EXPECT_EQ(t->Block->Transactions[0]->TxOut[0].Value,
              blockchain::CalcBlockSubsidy(t->Height, c.params) + 2000);
    EXPECT_TRUE(h.mine(*t));
}

TEST(Template, SizeBoundaryAndPriorityArea) {
    templateHarness h(13);
    auto& c = h.c;
    // Coins one block old at the next height: small ones give a low priority, and
    // 2,534,400,000 satoshi over a one-in, one-out spend exactly the threshold.
    coin cb = c.matureCoinbase();
    // The third output returns the change, less a fee of 1000. Connecting the block makes the
    // first two spendable on the chain at a known height.
    auto funding =
        c.spend({cb}, {1'000'000, 2'534'400'000, cb.value - 2'534'400'000 - 1'000'000 - 1000});
    c.connect({funding});
    auto fc = testChain::coinsOf(*funding, c.tip()->height, payKind::p2pkh);

    coin old = c.matureCoinbase();
    // The three fees are 1000, 100,000 and 100. At well over 100 bytes, the last falls below the
    // policy's 1000 per kB.
    auto highPrioMsg = c.spend({old}, {old.value - 1000});
    auto lowPrioMsg = c.spend({fc[0]}, {fc[0].value - 100'000});
    auto atThresholdMsg = c.spend({fc[1]}, {fc[1].value - 100});

    // Measured while the source is still empty and after the funding block is connected, since the
    // coinbase encodes the height and must match the one in the rows below.
    auto coinbaseSize = [&] {
        auto t = h.generator(openPolicy())->NewBlockTemplate(nullptr);
        return uint32_t(t.value().Block->Transactions[0]->SerializeSize());
    }();
    // The block's size with the high priority transaction as its sole entry besides the coinbase.
    // The rows move the limits one byte around this sum.
    const uint32_t highPrioSum =
        blockHeaderOverhead + coinbaseSize + uint32_t(highPrioMsg->SerializeSize());

    // The numbers in txs and want are indexes into the list all below; want is the order expected
    // in the block.
    struct row {
        const char* name;
        std::vector<int> txs;  // 0 high priority, 1 low priority with a high fee, 2 threshold
        uint32_t maxSize;
        uint32_t prioritySize;
        std::vector<int> want;
    };
    // The priority area includes its end: at highPrioSum the old coin's spend still goes first,
    // one byte less and the fee of 100,000 wins over 1000. The maximum block size excludes its
    // end: a block of highPrioSum bytes needs a limit of highPrioSum + 1.
    const std::vector<row> rows = {
        {"priority first", {0, 1}, 1'000'000, 50'000, {0, 1}},
        {"no priority area", {0, 1}, 1'000'000, 0, {1, 0}},
        {"area ends exactly at the first", {0, 1}, 1'000'000, highPrioSum, {0, 1}},
        {"area one byte short", {0, 1}, 1'000'000, highPrioSum - 1, {1, 0}},
        {"threshold priority closes the area", {2, 1}, 1'000'000, 50'000, {2, 1}},
        {"low fee per kB stays out of the fee phase", {2, 1}, 1'000'000, 0, {1}},
        {"exactly the max size is too big", {0}, highPrioSum, 0, {}},
        {"one byte under the max size", {0}, highPrioSum + 1, 0, {0}},
    };
    const std::vector<std::pair<std::shared_ptr<wire::MsgTx>, coin>> all = {
        {highPrioMsg, old}, {lowPrioMsg, fc[0]}, {atThresholdMsg, fc[1]}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The templates of this test are never mined, so the same coins stay unspent and the same
        // transactions can be offered again in each row.
        h.source->descs.clear();
        for (int i : r.txs) h.add(all[i].first, {all[i].second});
        std::vector<chainhash::Hash> want;
        for (int i : r.want) want.push_back(all[i].first->TxHash());
        Policy p = openPolicy();
        p.BlockMaxSize = r.maxSize;
        p.BlockPrioritySize = r.prioritySize;
        auto t = h.generator(p)->NewBlockTemplate(nullptr);
        ASSERT_TRUE(t) << t.error().Message();
        // Compares order as well as content, which is what tells the priority phase from the fee
        // phase.
        EXPECT_EQ(templateHarness::txids(*t), want);
    }
}

TEST(Template, CanonicalOrderKeepsFeesAndSigChecksAligned) {
    templateHarness h(35);
    auto& c = h.c;
    // A parent and a child whose hash sorts first, and a two-input spend.
    std::shared_ptr<vornutil::Tx> parent, child;
    coin cb = c.matureCoinbase();
    // Raising the parent's fee by one satoshi changes its hash and with it the child's, so each
    // round is a new draw. It ends after about two rounds on average, and only the matching pair
    // is added to the source.
    for (int64_t fee = 1000;; fee++) {
        auto pm = c.spend({cb}, {cb.value - fee});
        auto pc = testChain::coinsOf(*pm, UnminedHeight, payKind::p2pkh);
        auto cm = c.spend({pc[0]}, {pc[0].value - 3000});
        if (cm->TxHash().Compare(pm->TxHash()) < 0) {
            parent = h.add(pm, {cb});
            child = h.add(cm, pc);
            break;
        }
    }
    coin a = c.matureCoinbase(), b = c.matureCoinbase();
    auto pair = h.addSpend({a, b}, {a.value + b.value - 7000});

    auto t = h.generator(openPolicy())->NewBlockTemplate(nullptr);
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_EQ(t->Block->Transactions.size(), 4u);
    // Entry 0 is the coinbase, which stays first and takes no part in the sorting, so the
    // comparison begins with entries 1 and 2.
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_LT(
            t->Block->Transactions[i - 1]->TxHash().Compare(t->Block->Transactions[i]->TxHash()),
            0);
    }
    // Fees are looked up by hash because the block's order differs from the order of descs. Had
    // the block been sorted without its side arrays, a fee of 7000 or a count of 2 would turn up
    // beside the wrong transaction.
    std::unordered_map<chainhash::Hash, int64_t, chainhash::Hasher> fees;
    for (const auto& d : h.source->descs) fees[d->Tx->Hash()] = d->Fee;
    for (size_t i = 1; i < 4; ++i) {
        auto id = t->Block->Transactions[i]->TxHash();
        EXPECT_EQ(t->Fees[i], fees.at(id)) << i;
        EXPECT_EQ(t->SigChecks[i], id == pair->Hash() ? 2 : 1) << i;
    }
    // With a parent fee of 1000 this is -(1000 + 3000 + 7000) = -11,000.
    EXPECT_EQ(t->Fees[0], -(t->Fees[1] + t->Fees[2] + t->Fees[3]));
    EXPECT_TRUE(h.mine(*t));
}

// The scripts of the transactions that spend the chain's outputs are run on the
// workers ahead of the selection: a failing one is still skipped with its children,
// and the signature checks of the rest stay with their transactions.
TEST(Template, ScriptsRunAheadKeepEachResultWithItsTransaction) {
    templateHarness h(60);
    auto& c = h.c;
    std::unordered_map<chainhash::Hash, int64_t, chainhash::Hasher> wantSigChecks;
    std::unordered_set<chainhash::Hash, chainhash::Hasher> refused;
    // Twelve rounds give three altered transactions with a child each, three spends of two inputs
    // and six of one. Six hashes are refused and nine expected, for a block of ten with its
    // coinbase; 15 mature coinbases are used up, hence the longer chain.
    for (int i = 0; i < 12; ++i) {
        coin a = c.matureCoinbase();
        if (i % 4 == 1) {
            // Signed, then changed: the signature no longer covers the outputs.
            auto bad = c.spend({a}, {a.value - 2000});
            // The outputs still total less than the input, leaving a fee of 1000, so it is the
            // script and not the amount that fails.
            bad->TxOut[0].Value += 1000;
            // Taken after the change, since the new value gives a new hash and the child has to
            // point to that one.
            auto badCoins = testChain::coinsOf(*bad, UnminedHeight, payKind::p2pkh);
            refused.insert(h.add(bad, {a})->Hash());
            refused.insert(h.addSpend(badCoins, {badCoins[0].value - 1000})->Hash());
        } else if (i % 4 == 2) {
            coin b = c.matureCoinbase();
            wantSigChecks[h.addSpend({a, b}, {a.value + b.value - 3000})->Hash()] = 2;
        } else {
            wantSigChecks[h.addSpend({a}, {a.value - 1000})->Hash()] = 1;
        }
    }
    auto t = h.generator(openPolicy())->NewBlockTemplate(nullptr);
    ASSERT_TRUE(t) << t.error().Message();
    // Together with the lookups below this proves an exact match: nothing expected is missing and
    // nothing else got in.
    ASSERT_EQ(t->Block->Transactions.size(), wantSigChecks.size() + 1);
    for (size_t i = 1; i < t->Block->Transactions.size(); ++i) {
        auto id = t->Block->Transactions[i]->TxHash();
        EXPECT_FALSE(refused.contains(id));
        ASSERT_TRUE(wantSigChecks.contains(id)) << i;
        EXPECT_EQ(t->SigChecks[i], wantSigChecks[id]) << i;
    }
    EXPECT_TRUE(h.mine(*t));
}

TEST(Template, FinalityByTheChainsReferenceTime) {
    templateHarness h(15);
    auto& c = h.c;
    auto best = c.chain->BestSnapshot();
    // Final by the adjusted clock, not yet by the tip's median time, which the
    // chain's block check uses once relative lock times are active.
    coin cb = c.matureCoinbase();
    auto msg = std::make_shared<wire::MsgTx>(2);
    msg->AddTxIn(wire::NewTxIn(cb.outpoint, {}));
    msg->TxIn[0].Sequence = 0;
    // A value this large is read as a time. It has passed only when the reference time is greater,
    // so median time plus one is not final by the median, while the assertion below makes sure the
    // clock is already beyond it.
    msg->LockTime = uint32_t(best->MedianTime.time_since_epoch().count() + 1);
    msg->AddTxOut(wire::NewTxOut(cb.value - 1000, c.pkScriptOf(payKind::p2pkh)));
    c.sign(*msg, {cb}, false);
    ASSERT_GT(h.time->now.time_since_epoch().count(), int64_t(msg->LockTime));
    h.add(msg, {cb});
    // An ordinary spend as control: the template must leave out the locked one and still take this
    // one.
    auto ok = h.addSpend({c.matureCoinbase()}, {1'000'000});

    auto t = h.generator(openPolicy())->NewBlockTemplate(nullptr);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(templateHarness::txids(*t), std::vector<chainhash::Hash>{ok->Hash()});
}

TEST(Template, CoinbasePaddingAndExtraNonce) {
    templateHarness h(12);
    // CoinbaseFlags is global, so the value is kept to be put back for other tests.
    const std::string savedFlags = CoinbaseFlags;
    CoinbaseFlags = "";
    auto t = h.generator(openPolicy())->NewBlockTemplate(nullptr);
    ASSERT_TRUE(t) << t.error().Message();
    auto& coinbase = *t->Block->Transactions[0];
    // With no flags the script is short, and padding brings the transaction up to 65 bytes.
    EXPECT_EQ(coinbase.SerializeSize(), 65);

    auto gen = h.generator(openPolicy());
    // All bits set is -1 as a signed number, which a script encodes in the single opcode
    // OP_1NEGATE. The size must still be 65 after the script is rebuilt.
    ASSERT_FALSE(gen->UpdateExtraNonce(*t->Block, t->Height, 0xFFFFFFFFFFFFFFFF));
    // Height 13, then -1, then the empty flags.
    const auto& script = coinbase.TxIn[0].SignatureScript;
    ASSERT_GE(script.size(), 3u);
    EXPECT_EQ(script[0], txscript::OP_13);
    EXPECT_EQ(script[1], txscript::OP_1NEGATE);
    EXPECT_EQ(coinbase.SerializeSize(), 65);
    EXPECT_TRUE(h.mine(*t));

    // 98 bytes need a two-byte push prefix; with one byte each for height 13 and extra nonce 1 the
    // script comes to 1 + 1 + 2 + 98 = 102. The flags are read at the call, so the existing
    // generator sees the new ones.
    CoinbaseFlags = std::string(98, 'x');
    wire::MsgBlock copy = *t->Block;
    auto err = gen->UpdateExtraNonce(*t->Block, t->Height, 1);
    // Put back before the assertions, which leave the test when they fail.
    CoinbaseFlags = savedFlags;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "coinbase transaction script length of 102 is out of range (min: 2, max: 100)");
    // A refused update must leave the header as it was.
    EXPECT_EQ(t->Block->Header.MerkleRoot, copy.Header.MerkleRoot);
}

}  // namespace
}  // namespace mining
