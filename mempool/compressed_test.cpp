/*
 * Exercises DecodeCompressedBlock against pools whose entries and orphans are put in by hand. The
 * usual path is txsOf for the transactions, blockOf for the block, compactOf for the message, then
 * a decode whose slots are compared with the original transactions. A slot nobody could fill is a
 * null pointer in a successful result, so the tests check success and contents separately. The
 * prefilled-position cases build the message directly, to reach indexes that a message made from a
 * real block would not have.
 */
#include <gtest/gtest.h>

#include "mempool/compressedtest_test.h"
#include "wire/msggetblocktxn.h"
#include "wire/msgping.h"

namespace mempool {
namespace {

using compressedtest::blockOf;
using compressedtest::emptyPool;
using compressedtest::txOf;
using TxPtr = std::shared_ptr<vornutil::Tx>;

// Every transaction but the first goes as a short id.
std::unique_ptr<wire::MsgCmpctBlock> compactOf(const wire::MsgBlock& block) {
    // Leaving position 0 out of this map makes the message carry that transaction whole, which is
    // why slot 0 comes back filled although txs[0] is not in the pool.
    std::unordered_map<chainhash::Hash, bool> known;
    for (size_t i = 1; i < block.Transactions.size(); ++i)
        known[block.Transactions[i]->TxHash()] = true;
    auto m = wire::NewMsgCmpctBlockFromBlock(block, known);
    EXPECT_TRUE(m);
    return std::move(*m);
}

// Seeds start at 100, so for the small n used here none of them meets the 999 of the unrelated
// pool entry below.
std::vector<TxPtr> txsOf(int n) {
    std::vector<TxPtr> v;
    for (int i = 0; i < n; ++i) v.push_back(txOf(uint32_t(100 + i)));
    return v;
}

TEST(DecodeCompressedBlock, RebuildsFromPoolAndOrphansSharingTheirTransactions) {
    auto pool = emptyPool();
    auto txs = txsOf(5);
    // 0 is the prefilled coinbase, 1 and 3 pooled, 2 an orphan, 4 unknown.
    compressedTestAccess::addEntry(*pool, txs[1]);
    compressedTestAccess::addEntry(*pool, txs[3]);
    compressedTestAccess::addOrphan(*pool, txs[2]);
    compressedTestAccess::addEntry(*pool, txOf(999));  // in no block
    auto block = blockOf(txs);
    auto cb = compactOf(block);

    auto got = pool->DecodeCompressedBlock(*cb);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->Header.BlockHash(), block.Header.BlockHash());
    ASSERT_EQ((*got)->Transactions.size(), 5u);
    EXPECT_EQ((*got)->Transactions[0], txs[0]->MsgTx());
    // Comparing addresses shows that the block shares the pool's transaction object; an equal copy
    // would fail here.
    EXPECT_EQ((*got)->Transactions[1].get(), txs[1]->MsgTx().get());
    EXPECT_EQ((*got)->Transactions[2].get(), txs[2]->MsgTx().get());
    EXPECT_EQ((*got)->Transactions[3].get(), txs[3]->MsgTx().get());
    // An unknown transaction does not fail the decode: its slot is left null for the caller to
    // request.
    EXPECT_EQ((*got)->Transactions[4], nullptr);

    // Once the last one is pooled the block is whole.
    compressedTestAccess::addEntry(*pool, txs[4]);
    // The same message is decoded again, so only the pool's contents differ from the first
    // attempt.
    got = pool->DecodeCompressedBlock(*cb);
    ASSERT_TRUE(got);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*got)->Transactions[i], txs[i]->MsgTx()) << i;
}

TEST(DecodeCompressedBlock, OrphanWinsOverAPoolEntryOfTheSameShortID) {
    auto pool = emptyPool();
    auto txs = txsOf(2);
    // Two objects of one transaction: the same short id, told apart by address.
    auto copy = vornutil::NewTx(std::make_shared<wire::MsgTx>(*txs[1]->MsgTx()));
    compressedTestAccess::addEntry(*pool, txs[1]);
    compressedTestAccess::addOrphan(*pool, copy);
    // Both objects hash alike and hit the same candidate slot. The pool walk writes txs[1] there
    // first, then the orphan walk overwrites it with copy.
    auto got = pool->DecodeCompressedBlock(*compactOf(blockOf(txs)));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->Transactions[1].get(), copy->MsgTx().get());
}

TEST(DecodeCompressedBlock, MissingSlotsGiveTheGetBlockTxnIndexes) {
    // Second and fourth of five missing: positions 1 and 3, sent as 1 and 1.
    auto pool = emptyPool();
    auto txs = txsOf(5);
    compressedTestAccess::addEntry(*pool, txs[2]);
    compressedTestAccess::addEntry(*pool, txs[4]);
    auto block = blockOf(txs);
    auto got = pool->DecodeCompressedBlock(*compactOf(block));
    ASSERT_TRUE(got);
    // Indexes are sent as gaps: position 1 goes as 1, and position 3 as 3 - 1 - 1 = 1. The request
    // is built from the decoded block's null slots alone.
    auto req = wire::NewMsgGetBlockTxnsFromBlock(**got);
    EXPECT_EQ(req->BlockHash, block.Header.BlockHash());
    EXPECT_EQ(req->Indexes, (std::vector<uint32_t>{1, 1}));
}

TEST(DecodeCompressedBlock, PrefilledPositions) {
    struct tc {
        const char* name;
        size_t shortIDs;
        std::vector<uint32_t> indexes;
        std::vector<size_t> want;  // positions filled; empty when the decode fails
    };
    // Each later index counts the slots skipped since the one before. With {0, 2} and two short
    // ids the block has 4 slots and the second lands on 0 + 2 + 1 = 3, the last one; {0, 3} gives
    // 4 and is refused. In the wrapping case 1 + 0xffffffff + 1 is 2^32 + 1, which 32 bits would
    // turn into the valid position 1.
    const tc cases[] = {
        {"consecutive zeros", 1, {0, 0, 0}, {0, 1, 2}},
        {"a gap of two", 2, {0, 2}, {0, 3}},
        {"first not at zero", 2, {2}, {2}},
        {"only prefilled", 0, {0, 0}, {0, 1}},
        {"first past the end", 2, {3}, {}},
        {"first at the end", 0, {1}, {}},
        {"gap one too far", 2, {0, 3}, {}},
        {"gap that would wrap 32 bits", 2, {1, 0xffffffff}, {}},
        {"largest first index", 3, {0xffffffff}, {}},
    };
    for (const auto& c : cases) {
        auto pool = emptyPool();
        wire::MsgCmpctBlock cb;
        cb.Header.Nonce = 3;
        for (size_t i = 0; i < c.indexes.size(); ++i)
            cb.PrefilledTxs.push_back({c.indexes[i], txOf(uint32_t(i))->MsgTx()});
        // The pool is empty, so these short ids match nothing whatever they hold; they just add
        // slots to the block that must stay null.
        cb.ShortIDs.resize(c.shortIDs);
        auto got = pool->DecodeCompressedBlock(cb);
        if (c.want.empty()) {
            EXPECT_FALSE(got) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
        ASSERT_EQ((*got)->Transactions.size(), c.indexes.size() + c.shortIDs);
        std::vector<size_t> filled;
        for (size_t i = 0; i < (*got)->Transactions.size(); ++i)
            if ((*got)->Transactions[i]) filled.push_back(i);
        EXPECT_EQ(filled, c.want) << c.name;
        // Prefilled transaction i belongs at want[i], so this also catches transactions that fill
        // the right slots in the wrong order.
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ((*got)->Transactions[c.want[i]], cb.PrefilledTxs[i].Tx) << c.name;
    }
}

TEST(DecodeCompressedBlock, RepeatedShortIDFillsOnlyTheLaterPosition) {
    auto pool = emptyPool();
    auto txs = txsOf(3);
    for (const auto& tx : txs) compressedTestAccess::addEntry(*pool, tx);
    auto cb = compactOf(blockOf(txs));
    ASSERT_EQ(cb->ShortIDs.size(), 2u);
    // Both short ids now name txs[2]. The map keeps index 1 for them, so candidate 0, which feeds
    // block position 1, is never set even though txs[1] is pooled.
    cb->ShortIDs[0] = cb->ShortIDs[1];
    auto got = pool->DecodeCompressedBlock(*cb);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->Transactions[1], nullptr);
    EXPECT_EQ((*got)->Transactions[2], txs[2]->MsgTx());
}

TEST(DecodeCompressedBlock, NoPrefilledTakesEverySlotFromTheShortIDs) {
    auto pool = emptyPool();
    auto txs = txsOf(4);
    for (const auto& tx : txs) compressedTestAccess::addEntry(*pool, tx);
    auto block = blockOf(txs);
    std::unordered_map<chainhash::Hash, bool> known;
    // Here position 0 is listed as known too, so nothing is prefilled and the short ids run from
    // slot 0 with no offset.
    for (const auto& tx : txs) known[tx->Hash()] = true;
    auto cb = wire::NewMsgCmpctBlockFromBlock(block, known);
    ASSERT_TRUE(cb);
    ASSERT_TRUE((*cb)->PrefilledTxs.empty());
    auto got = pool->DecodeCompressedBlock(**cb);
    ASSERT_TRUE(got);
    for (size_t i = 0; i < txs.size(); ++i) EXPECT_EQ((*got)->Transactions[i], txs[i]->MsgTx());
}

TEST(DecodeCompressedBlock, KeysDependOnHeaderAndNonceTogether) {
    auto pool = emptyPool();
    auto txs = txsOf(3);
    for (const auto& tx : txs) compressedTestAccess::addEntry(*pool, tx);
    auto block = blockOf(txs);
    auto a = compactOf(block);
    auto b = compactOf(block);
    // Adding one guarantees that the two nonces differ, whatever a was given. The short ids must
    // then be recomputed, since their keys come from the header and the nonce.
    b->Nonce = a->Nonce + 1;
    b->ShortIDs.clear();
    auto [k0, k1] = wire::shortIDKey(b->Header, b->Nonce);
    for (size_t i = 1; i < txs.size(); ++i)
        b->ShortIDs.push_back(wire::shortID(k0, k1, txs[i]->Hash()));
    EXPECT_NE(a->ShortIDs, b->ShortIDs);
    for (const auto* m : {a.get(), b.get()}) {
        auto got = pool->DecodeCompressedBlock(*m);
        ASSERT_TRUE(got);
        for (size_t i = 0; i < txs.size(); ++i) EXPECT_EQ((*got)->Transactions[i], txs[i]->MsgTx());
    }
    // A's short ids under B's nonce match nothing.
    a->Nonce = b->Nonce;
    // Slot 0 is prefilled and does not depend on the keys, so only slots 1 and 2 are checked for
    // null.
    auto got = pool->DecodeCompressedBlock(*a);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->Transactions[1], nullptr);
    EXPECT_EQ((*got)->Transactions[2], nullptr);
}

TEST(DecodeCompressedBlock, RefusesOtherMessages) {
    auto pool = emptyPool();
    wire::MsgPing ping(1);
    // The type is checked before the pool is looked at, so an empty pool is enough here.
    auto got = pool->DecodeCompressedBlock(ping);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "unknown block type");
}

}  // namespace
}  // namespace mempool
