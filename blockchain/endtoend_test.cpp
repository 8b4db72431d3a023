// A regression-test chain of a few hundred blocks with real spends signed by the
// script engine's test signer (pay to key hash, pay to script hash, chains inside a
// block, tokens), then a reorganisation, invalidate and reconsider, a pruned copy
// and a restart; the stored unspent set always equals one recomputed from the blocks.
#include <gtest/gtest.h>

#include <deque>

#include "blockchain/chainio.h"
#include "blockchain/chainstateio.h"
#include "blockchain/enginetest_test.h"

namespace blockchain {
namespace {

using namespace enginetest;

constexpr int32_t chainLength = 300;
constexpr int64_t fee = 1000;

struct wallet {
    testChain& t;
    std::deque<coin> coins;
    std::vector<coin> tokens;
    int64_t fees = 0;  // of the last spendsFor

    coin take() {
        coin c = coins.front();
        coins.pop_front();
        return c;
    }
    bool tokenRules(int32_t height) const { return height > t.params.Upgrade9ForkHeight; }

    // The transactions of the block at height, in spending order.
    std::vector<std::shared_ptr<wire::MsgTx>> spendsFor(int32_t height) {
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        fees = 0;
        auto paid = [&](const wire::MsgTx& tx, const std::vector<coin>& in) {
            for (const auto& c : in) fees += c.value;
            for (const auto& out : tx.TxOut) fees -= out.Value;
        };
        bool tok = tokenRules(height);
        // A mature coinbase into one output of each kind.
        coin cb = t.matureCoinbase();
        auto split = t.spend({cb}, {cb.value / 2, cb.value / 2 - fee}, payKind::p2pkh, tok);
        split->TxOut[1].PkScript = wire::Script(t.pkScriptOf(payKind::p2sh));
        t.sign(*split, {cb}, tok);
        txs.push_back(split);
        paid(*split, {cb});
        auto outs = testChain::coinsOf(*split, height, payKind::p2pkh);
        outs[1].kind = payKind::p2sh;
        if (coins.size() >= 2) {
            // Two wallet coins, one of each kind, spent by a chain of two in this block.
            coin a = take(), b = take();
            auto first = t.spend({a, b}, {a.value + b.value - fee}, payKind::p2sh, tok);
            auto second = t.spend(testChain::coinsOf(*first, height, payKind::p2sh),
                                  {a.value + b.value - 2 * fee}, payKind::p2pkh, tok);
            txs.push_back(first);
            txs.push_back(second);
            paid(*first, {a, b});
            paid(*second, testChain::coinsOf(*first, height, payKind::p2sh));
            coins.push_back(testChain::coinsOf(*second, height, payKind::p2pkh)[0]);
        }
        if (height == t.params.Upgrade9ForkHeight + 5) {
            // A token category made from an output at index 0, then split in the next
            // block.
            coin g = outs[0];
            outs.erase(outs.begin());
            wire::TokenData td;
            std::copy(g.outpoint.Hash.bytes.begin(), g.outpoint.Hash.bytes.end(),
                      td.CategoryID.begin());
            td.BitField = wire::HAS_AMOUNT;
            td.Amount = 1000;
            auto genesis = t.spend({g}, {g.value - fee}, payKind::p2pkh, true, {td});
            txs.push_back(genesis);
            paid(*genesis, {g});
            tokens = testChain::coinsOf(*genesis, height, payKind::p2pkh);
        } else if (height == t.params.Upgrade9ForkHeight + 6) {
            coin held = tokens[0];
            wire::TokenData a = held.token, b = held.token;
            a.Amount = 600;
            b.Amount = 400;
            auto split2 = t.spend({held}, {held.value / 2, held.value / 2 - fee}, payKind::p2pkh,
                                  true, {a, b});
            txs.push_back(split2);
            paid(*split2, {held});
            tokens = testChain::coinsOf(*split2, height, payKind::p2pkh);
        }
        for (auto& c : outs) coins.push_back(c);
        return txs;
    }
};

// Connects a block of the wallet's spends and keeps its coinbase.
void grow(testChain& t, wallet& w) {
    int32_t height = t.tip()->height + 1;
    auto txs = w.spendsFor(height);
    auto block = t.connect(txs, {.fees = w.fees});
    const auto& cb = *block->MsgBlock()->Transactions[0];
    t.coinbases.push_back({{cb.TxHash(), 0}, cb.TxOut[0].Value, payKind::p2pkh, height, true, {}});
}

size_t undoRows(database::DB& db, const BlockChain& chain, int32_t from, int32_t to) {
    size_t n = 0;
    EXPECT_FALSE(db.View([&](database::Tx& tx) -> base::Error {
        auto journal = tx.Metadata()->NestedBucket(base::AsBytes(spendJournalBucketName));
        for (int32_t h = from; h <= to; h++) {
            auto row = journal->Get(chain.bestChain.NodeByHeight(h)->hash.bytes);
            if (row && row->has_value()) n++;
        }
        return {};
    }));
    return n;
}

TEST(EndToEnd, AChainOfRealSpends) {
    testChain t;
    ASSERT_FALSE(t.open());
    t.extend(t.params.CoinbaseMaturity + 1);
    wallet w{t};
    while (t.tip()->height < chainLength) {
        grow(t, w);
        if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(w.tokens.size(), 2u);
    EXPECT_EQ(t.stored(), t.recompute());

    // A heavier side chain from five below the tip.
    blockNode* fork = t.chain->bestChain.NodeByHeight(chainLength - 5);
    const int32_t forkHeight = fork->height;
    const blockNode* parent = fork;
    std::shared_ptr<vornutil::Block> last;
    for (int i = 0; i < 7; i++) {
        last = t.makeBlock(parent, {}, {.tag = 77});
        ASSERT_TRUE(t.process(last)) << i;
        parent = t.node(last->Hash());
        ASSERT_NE(parent, nullptr);
    }
    ASSERT_EQ(t.tip()->hash, last->Hash());
    EXPECT_EQ(t.stored(), t.recompute());

    // Invalidate twenty below the tip and reconsider it.
    blockNode* tipBefore = t.tip();
    blockNode* x = t.chain->bestChain.NodeByHeight(tipBefore->height - 20);
    ASSERT_FALSE(t.chain->InvalidateBlock(x->hash));
    EXPECT_EQ(t.tip(), x->parent);
    EXPECT_EQ(t.stored(), t.recompute());
    ASSERT_FALSE(t.chain->ReconsiderBlock(x->hash));
    EXPECT_EQ(t.tip(), tipBefore);
    EXPECT_EQ(t.stored(), t.recompute());
    const auto want = t.stored();
    const chainhash::Hash tipHash = t.tip()->hash;
    const int32_t tipHeight = t.tip()->height;
    t.close();

    // A pruned copy keeps the undo data of the last 288 blocks only.
    testChain pruned;
    std::filesystem::copy(t.dbDir, pruned.dbDir, std::filesystem::copy_options::recursive);
    ASSERT_FALSE(pruned.open([](Config& cfg) {
        cfg.Prune = true;
        cfg.PruneDepth = 288;
    }));
    EXPECT_EQ(pruned.tip()->hash, tipHash);
    EXPECT_EQ(pruned.stored(), want);
    pruned.extend(1);
    const int32_t pruneHeight = tipHeight + 1 - 288;
    EXPECT_EQ(undoRows(*pruned.db, *pruned.chain, 1, pruneHeight - 1), 0u);
    EXPECT_EQ(undoRows(*pruned.db, *pruned.chain, pruneHeight, tipHeight + 1),
              size_t(tipHeight + 1 - pruneHeight + 1));
    pruned.close();

    // The original, restarted through New, goes on where it stopped. Its oldest
    // unspent coinbase lies below the fork.
    ASSERT_FALSE(t.open());
    EXPECT_EQ(t.tip()->hash, tipHash);
    EXPECT_EQ(t.stored(), want);
    coin c = t.matureCoinbase();
    ASSERT_LT(c.height, forkHeight);
    t.connect({t.spend({c}, {c.value - fee}, payKind::p2pkh, true)}, {.fees = fee});
    EXPECT_EQ(t.stored(), t.recompute());
}

}  // namespace
}  // namespace blockchain
