#include "vornutil/block.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "vornutil/tx.h"

namespace vornutil {
namespace {

std::shared_ptr<wire::MsgBlock> SampleBlock(int ntx) {
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Header.Version = 1;
    mb->Header.Bits = 0x207fffff;
    for (int i = 0; i < ntx; ++i) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        tx->AddTxIn(wire::NewTxIn(wire::OutPoint{}, base::Bytes(static_cast<size_t>(i + 1), 0x51)));
        tx->AddTxOut(wire::NewTxOut(i, base::Bytes{0x51}));
        mb->AddTransaction(tx);
    }
    return mb;
}

TEST(Tx, CachesIdAndIndex) {
    auto mtx = SampleBlock(1)->Transactions[0];
    auto tx = NewTx(mtx);
    EXPECT_EQ(tx->Index(), TxIndexUnknown);
    EXPECT_EQ(tx->Hash(), mtx->TxHash());
    EXPECT_EQ(&tx->Hash(), &tx->Hash());
    tx->SetIndex(3);
    EXPECT_EQ(tx->Index(), 3);
    EXPECT_EQ(tx->MsgTx(), mtx);
}

// Readers racing on first use each get the one kept id, whichever of them stored it.
TEST(Tx, RacingFirstReadersAgreeOnTheKeptId) {
    auto mb = SampleBlock(64);
    std::vector<std::shared_ptr<Tx>> txs;
    for (const auto& mtx : mb->Transactions) txs.push_back(NewTx(mtx));
    constexpr int readers = 6;
    std::vector<std::vector<const chainhash::Hash*>> seen(readers);
    std::latch start(readers);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < readers; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (const auto& tx : txs) seen[t].push_back(&tx->Hash());
            });
        }
    }
    for (size_t i = 0; i < txs.size(); ++i) {
        EXPECT_EQ(*seen[0][i], mb->Transactions[i]->TxHash());
        for (int t = 1; t < readers; ++t) EXPECT_EQ(seen[t][i], seen[0][i]);
    }
    auto given = std::make_shared<Tx>(mb->Transactions[1], mb->Transactions[1]->TxHash());
    EXPECT_EQ(given->Hash(), mb->Transactions[1]->TxHash());
}

TEST(Block, TxWrappersAreMadeOncePerTransaction) {
    auto b = NewBlock(SampleBlock(5));
    EXPECT_EQ(b->Height(), BlockHeightUnknown);
    struct Case {
        int i;
        std::string err;
    } bad[] = {
        {-1, "transaction index -1 is out of range - max 4"},
        {5, "transaction index 5 is out of range - max 4"},
    };
    for (const auto& c : bad) {
        auto got = b->Tx(c.i);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.err);
        EXPECT_NE(got.error().As<OutOfRangeError>(), nullptr);
        EXPECT_FALSE(b->TxHash(c.i));
    }
    auto t2 = b->Tx(2);
    ASSERT_TRUE(t2);
    EXPECT_EQ((*t2)->Index(), 2);
    const auto& all = b->Transactions();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[2], *t2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(all[i]->Index(), i);
        EXPECT_EQ(*b->TxHash(i), b->MsgBlock()->Transactions[i]->TxHash());
    }
    EXPECT_EQ(&b->Transactions(), &all);
    EXPECT_EQ(*b->Tx(4), all[4]);
    b->SetHeight(7);
    EXPECT_EQ(b->Height(), 7);
}

TEST(Block, GivenWrappersAreKeptWithTheirIds) {
    auto mb = SampleBlock(3);
    // An id no hashing of the record gives: kept, the wrappers were used as given.
    chainhash::Hash marked;
    marked[0] = 0x5a;
    std::vector<std::shared_ptr<Tx>> txs;
    for (const auto& t : mb->Transactions) txs.push_back(std::make_shared<Tx>(t, marked));
    auto given = txs;
    auto b = NewBlockFromTxs(mb, std::move(txs));
    const auto& all = b->Transactions();
    ASSERT_EQ(all.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i], given[i]);
        EXPECT_EQ(all[i]->Index(), i);
        EXPECT_EQ(all[i]->Hash(), marked);
        EXPECT_EQ(*b->Tx(i), given[i]);
    }

    // Wrappers that do not match the block's records are not taken.
    struct Case {
        std::string name;
        std::vector<std::shared_ptr<Tx>> txs;
    } cases[] = {
        {"too few", {given[0], given[1]}},
        {"out of order", {given[1], given[0], given[2]}},
        {"a null", {given[0], nullptr, given[2]}},
    };
    for (auto& c : cases) {
        auto fresh = NewBlockFromTxs(mb, std::move(c.txs));
        const auto& got = fresh->Transactions();
        ASSERT_EQ(got.size(), 3u) << c.name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i]->Hash(), mb->Transactions[i]->TxHash()) << c.name;
            EXPECT_EQ(got[i]->Index(), i) << c.name;
        }
    }
}

TEST(Block, BytesAreKeptAndReused) {
    auto mb = SampleBlock(2);
    auto b = NewBlock(mb);
    auto first = b->Bytes();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), static_cast<size_t>(mb->SerializeSize()));
    EXPECT_EQ(b->Bytes()->data(), first->data());
    EXPECT_EQ(b->Hash(), mb->BlockHash());

    base::Bytes raw(first->begin(), first->end());
    const uint8_t* rawData = raw.data();
    auto fromBytes = NewBlockFromBytes(std::move(raw));
    ASSERT_TRUE(fromBytes);
    EXPECT_EQ((*fromBytes)->Bytes()->data(), rawData);  // the very bytes, not re-encoded
    EXPECT_EQ((*fromBytes)->Hash(), b->Hash());

    auto locs = (*fromBytes)->TxLoc();
    ASSERT_TRUE(locs);
    ASSERT_EQ(locs->size(), 2u);
    EXPECT_EQ((*locs)[0].TxStart, 81);
    EXPECT_EQ((*locs)[0].TxLen, mb->Transactions[0]->SerializeSize());
    EXPECT_EQ((*locs)[1].TxStart, 81 + (*locs)[0].TxLen);

    base::Bytes odd{1, 2, 3};
    auto kept = NewBlockFromBlockAndBytes(mb, odd);
    EXPECT_EQ(base::Bytes(kept->Bytes()->begin(), kept->Bytes()->end()), odd);

    auto bad = NewBlockFromBytes(base::Bytes(50, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), base::ErrUnexpectedEOF);
}

TEST(Block, ConcurrentFirstUseAgrees) {
    auto b = NewBlock(SampleBlock(20));
    std::vector<std::jthread> threads;
    std::vector<const Tx*> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            (void)b->Hash();
            (void)b->Bytes();
            seen[t] = b->Transactions()[7].get();
            (void)seen[t]->Hash();
        });
    }
    threads.clear();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace vornutil
