/*
 * Checks the byte layout of the records a chain keeps in its database, and the errors that reading
 * a damaged one gives. Most tests work inside the single read-write transaction their fixture
 * opens: they write with the chain's own functions, then compare the raw bytes or the value read
 * back. Damaged rows are planted by putting bytes straight into a bucket. The test that reads
 * outputs in batches uses committed transactions and reopens its database instead, because there
 * it matters where a row is stored.
 */
#include "blockchain/chainstateio.h"

#include <gtest/gtest.h>

#include "blockchain/chain.h"
#include "blockchain/dberrors.h"
#include "blockchain/error.h"
#include "blockchain/utxoformat.h"
#include "blockchain/utxotestutil_test.h"
#include "database/error.h"

namespace blockchain {
namespace {

using namespace utxotest;

// A database with the chain's buckets, and a read-write transaction on it.
struct layoutFixture {
    // gtest's ASSERT macros cannot be used in a constructor, so a failure here is only recorded
    // and the lines after it still run.
    layoutFixture() {
        db = createDB(dir.path);
        auto t = db->Begin(true);
        EXPECT_TRUE(t);
        tx = std::move(*t);
        for (auto name : {hashIndexBucketName, heightIndexBucketName, ablaStateIndexBucketName,
                          spendJournalBucketName, utxoSetBucketName}) {
            EXPECT_TRUE(tx->Metadata()->CreateBucket(base::AsBytes(name)));
        }
    }
    // The transaction is dropped before the database it was begun on is closed. None of the tests
    // commits it.
    ~layoutFixture() {
        tx.reset();
        (void)db->Close();
    }
    void put(std::string_view key, base::Bytes value) {
        ASSERT_FALSE(tx->Metadata()->Put(base::AsBytes(key), value));
    }
    void putIn(std::string_view bucket, base::ByteSpan key, base::Bytes value) {
        ASSERT_FALSE(tx->Metadata()->NestedBucket(base::AsBytes(bucket))->Put(key, value));
    }

    // Members are destroyed in reverse order, so the directory outlives the database, and the
    // database the transaction.
    scratchDir dir;
    std::unique_ptr<database::DB> db;
    std::unique_ptr<database::Tx> tx;
};

// Compares the whole text as well as the code, so a message that names the wrong record or size
// fails too.
void expectCorruption(const base::Error& err, const std::string& text) {
    EXPECT_TRUE(database::IsErrorCode(err, database::ErrCorruption)) << err.Message();
    EXPECT_EQ(err.Message(), text);
}

// The layout is a 32-byte hash, a 4-byte height, an 8-byte transaction count, a 4-byte length of
// the work and then the work's own bytes. Zero work has length 0 and no bytes, which gives the
// smallest record: 48 bytes.
TEST(ChainStateRecords, BestChainState) {
    bestChainState zero{hashOf(7), 5, 9, 0};
    base::Bytes b = serializeBestChainState(zero);
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(base::HexEncode(b), base::HexEncode(repeat(7, 32)) +
                                      "05000000"
                                      "0900000000000000"
                                      "00000000");

    // The bytes within each number differ, so the expected text shows the little-endian order:
    // 0x01020304 is stored as 04030201. The work needs five bytes, hence the length 05000000.
    bestChainState worked{hashOf(7), 0x01020304, 0x1122334455667788, cpp_int(0x0100000001)};
    b = serializeBestChainState(worked);
    // Skips the hash: 32 bytes are 64 hex digits.
    EXPECT_EQ(base::HexEncode(b).substr(64),
              "04030201"
              "8877665544332211"
              "05000000"
              "0100000001");
    auto back = deserializeBestChainState(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hash, worked.hash);
    EXPECT_EQ(back->height, worked.height);
    EXPECT_EQ(back->totalTxns, worked.totalTxns);
    EXPECT_EQ(back->workSum, worked.workSum);

    // Nothing at all, one byte short of the fixed 48, and 52 of 53 bytes. In the last the fixed
    // part is whole, but the length promises five bytes of work and four follow.
    for (size_t cut : {size_t(0), size_t(47), b.size() - 1}) {
        auto r = deserializeBestChainState(base::ByteSpan(b).first(cut));
        ASSERT_FALSE(r) << cut;
        expectCorruption(r.error(), "corrupt best chain state");
    }
}

TEST(ChainStateRecords, FixedWidthValues) {
    layoutFixture f;
    auto& tx = *f.tx;
    auto v = dbFetchVersion(tx, utxoSetVersionKeyName);
    // A version that was never stored reads as 0, not as an error.
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 0u);
    ASSERT_TRUE(dbFetchOrCreateVersion(tx, utxoSetVersionKeyName, 2));
    EXPECT_EQ(*dbFetchVersion(tx, utxoSetVersionKeyName), 2u);
    // A stored 0 counts as no version: the call returns the given 1 and also writes it, as the
    // next read shows.
    f.put(spendJournalVersionKeyName, {0, 0, 0, 0});
    EXPECT_EQ(*dbFetchOrCreateVersion(tx, spendJournalVersionKeyName, 1), 1u);
    EXPECT_EQ(*dbFetchVersion(tx, spendJournalVersionKeyName), 1u);
    ASSERT_FALSE(dbPutPruneHeight(tx, 1234));
    EXPECT_EQ(*dbFetchPruneHeight(tx), 1234u);

    // Short values are never written; reading one is corruption, not a guess.
    f.put(utxoSetVersionKeyName, {2, 0});
    expectCorruption(dbFetchVersion(tx, utxoSetVersionKeyName).error(),
                     "corrupt utxosetversion: 2 bytes stored where 4 are expected");
    // The creating call must report the short row too, not take it for a missing one and answer 2.
    expectCorruption(dbFetchOrCreateVersion(tx, utxoSetVersionKeyName, 2).error(),
                     "corrupt utxosetversion: 2 bytes stored where 4 are expected");
    f.put(pruneHeightKeyName, {1});
    expectCorruption(dbFetchPruneHeight(tx).error(),
                     "corrupt pruneheight: 1 bytes stored where 4 are expected");
    f.putIn(hashIndexBucketName, hashOf(3), {1, 2, 3});
    expectCorruption(
        dbFetchHeightByHash(tx, hashOf(3)).error(),
        "corrupt height of block " + hashOf(3).String() + ": 3 bytes stored where 4 are expected");
}

TEST(ChainStateRecords, MainChainAndABLAIndexes) {
    layoutFixture f;
    auto& tx = *f.tx;
    // One put writes two rows, hash to height and height to hash. 258 is 0x0102, so the
    // little-endian key of the second row is 02 01 00 00.
    ASSERT_FALSE(dbPutBlockIndex(tx, hashOf(1), 258));
    EXPECT_EQ(*dbFetchHeightByHash(tx, hashOf(1)), 258);
    auto byHeight = tx.Metadata()
                        ->NestedBucket(base::AsBytes(heightIndexBucketName))
                        ->Get(base::Bytes{0x02, 0x01, 0, 0});
    // The outer value says whether the lookup worked, the inner one whether a row was found.
    ASSERT_TRUE(byHeight && *byHeight);
    EXPECT_EQ(**byHeight, hashOf(1).CloneBytes());
    ASSERT_FALSE(dbRemoveBlockIndex(tx, hashOf(1), 258));
    // A missing block is an error of its own kind, so callers can tell it from a corrupt row.
    auto gone = dbFetchHeightByHash(tx, hashOf(1));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(isNotInMainChainErr(gone.error()));
    EXPECT_EQ(gone.error().Message(), "block " + hashOf(1).String() + " is not in the main chain");

    // The row holds only the second and third numbers, 16 bytes in all. The height 77 is found in
    // the key alone.
    ABLAState s{77, 0x0102030405060708, 9};
    ASSERT_FALSE(dbPutABLAStateIndex(tx, s, 77));
    auto row = tx.Metadata()
                   ->NestedBucket(base::AsBytes(ablaStateIndexBucketName))
                   ->Get(base::Bytes{77, 0, 0, 0});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(base::HexEncode(**row),
              "0807060504030201"
              "0900000000000000");
    EXPECT_EQ(*dbFetchAblaStateByHeight(tx, 77), s);
    ASSERT_FALSE(dbRemoveABLAStateIndex(tx, 77));
    auto none = dbFetchAblaStateByHeight(tx, 77);
    ASSERT_FALSE(none);
    EXPECT_TRUE(isNotInMainChainErr(none.error()));
    EXPECT_EQ(none.error().Message(), "no ABLA state at height 77 exists");
    // One byte short of the two 8-byte numbers.
    f.putIn(ablaStateIndexBucketName, base::Bytes{78, 0, 0, 0}, repeat(1, 15));
    expectCorruption(dbFetchAblaStateByHeight(tx, 78).error(), "corrupt ABLA state");
}

TEST(ChainStateRecords, ConsistencyRecord) {
    layoutFixture f;
    auto& tx = *f.tx;
    // With no record stored the call succeeds, giving the empty code and no hash.
    auto none = dbFetchUtxoStateConsistency(tx);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->code, ucsEmpty);
    EXPECT_FALSE(none->hash);
    ASSERT_FALSE(dbPutUtxoStateConsistency(tx, ucsFlushOngoing, hashOf(5)));
    auto stored = tx.Metadata()->Get(base::AsBytes(utxoStateConsistencyKeyName));
    // One byte of code, then the 32 bytes of the hash.
    EXPECT_EQ(base::HexEncode(**stored), "02" + base::HexEncode(repeat(5, 32)));
    auto back = dbFetchUtxoStateConsistency(tx);
    EXPECT_EQ(back->code, ucsFlushOngoing);
    EXPECT_EQ(back->hash, hashOf(5));

    // The record is exactly 33 bytes long, so one byte fewer and one byte more are both refused.
    expectCorruption(deserializeUtxoStateConsistency(repeat(1, 32)).error(),
                     "corrupt utxo state consistency status");
    expectCorruption(deserializeUtxoStateConsistency(repeat(1, 34)).error(),
                     "corrupt utxo state consistency status");
    // The length is right here, so it is the code 3 that gets refused, with a message of its own.
    expectCorruption(deserializeUtxoStateConsistency(cat({{3}, repeat(0, 32)})).error(),
                     "corrupt utxo state consistency status: unknown code");
}

// Outputs read together must each be read as alone, wherever the stored state lies
// (the store's tables, its write cache, a removal over a stored row), for absent,
// repeated and undecodable ones alike.
TEST(ChainStateRecords, StoredOutputsReadTogetherAsOneByOne) {
    scratchDir dir;
    // The amounts differ from row to row, so a result handed back for the wrong output shows up.
    auto entry = [](int64_t amount) {
        return std::make_shared<UtxoEntry>(amount, wire::Script(p2pkh(1)), 3, wire::TokenData{},
                                           tfModified);
    };
    auto put = [&](database::DB& db, utxoEntryMap m, std::vector<wire::OutPoint> deletes,
                   std::optional<wire::OutPoint> corrupt) {
        // Puts, removals and the damaged row share one transaction. The bytes 03 32 end right
        // after the compressed amount, so that row exists but cannot be decoded.
        ASSERT_FALSE(db.Update([&](database::Tx& tx) -> base::Error {
            if (auto err = dbPutUtxoEntries(tx, m)) return err;
            if (auto err = dbDeleteUtxoEntries(tx, deletes)) return err;
            if (!corrupt) return {};
            return tx.Metadata()
                ->NestedBucket(base::AsBytes(utxoSetBucketName))
                ->Put(outpointKey(*corrupt), base::Bytes{0x03, 0x32});
        }));
    };
    {
        auto db = createDB(dir.path);
        ASSERT_FALSE(db->Update([](database::Tx& tx) {
            auto b = tx.Metadata()->CreateBucket(base::AsBytes(utxoSetBucketName));
            return b ? base::Error() : b.error();
        }));
        utxoEntryMap m;
        for (uint32_t i = 0; i < 40; i++) m[{hashOf(1), i}] = entry(100 + i);
        put(*db, m, {}, wire::OutPoint{hashOf(1), 41});
        ASSERT_FALSE(db->Close());
    }
    // Reopened, the rows above lie in the store's tables; these in its write cache.
    auto db = openDB(dir.path);
    // Output 50 is new, while 3 replaces the stored amount 103 with 8.
    utxoEntryMap later{{{hashOf(1), 50}, entry(7)}, {{hashOf(1), 3}, entry(8)}};
    // Output 4 is removed over its stored row. Output 60 was never stored, and removing it must
    // still succeed.
    put(*db, later, {{hashOf(1), 4}, {hashOf(1), 60}}, wire::OutPoint{hashOf(2), 0});
    std::vector<wire::OutPoint> ops;
    // Deliberately out of order and with 0 asked for twice, so results must follow the request and
    // not the order of the keys.
    for (uint32_t i : {9u, 0u, 3u, 4u, 41u, 50u, 60u, 200u, 0u, 39u}) ops.push_back({hashOf(1), i});
    ops.push_back({hashOf(2), 0});
    ops.push_back({hashOf(0), 1});
    // Turns entries, absent outputs and errors into text, so that one comparison covers all three.
    auto show = [](const base::Result<UtxoEntryRef>& r) {
        return r ? describe(*r) : "error: " + r.error().Message();
    };
    ASSERT_FALSE(db->View([&](database::Tx& tx) -> base::Error {
        auto bucket = dbUtxoSetBucket(tx);
        if (!bucket) return bucket.error();
        auto got = dbFetchUtxoEntries(**bucket, ops);
        // ASSERT cannot be used in a lambda that returns a value, so a wrong count is only
        // recorded and the loop below stays within both sizes.
        EXPECT_EQ(got.size(), ops.size());
        for (size_t i = 0; i < ops.size() && i < got.size(); i++) {
            EXPECT_EQ(show(got[i]), show(dbFetchUtxoEntry(**bucket, ops[i]))) << ops[i].String();
        }
        // Two readers that agree could still both be wrong, so some answers are fixed: output 0
        // from the tables, the newer amount of output 3, the removed output 4, and the two damaged
        // rows, one in the tables and one in the write cache.
        EXPECT_EQ(show(got[1]), describe(entry(100)));
        EXPECT_EQ(show(got[2]), describe(entry(8)));
        EXPECT_EQ(show(got[3]), describe(UtxoEntryRef()));
        EXPECT_FALSE(got[4]);
        EXPECT_FALSE(got[10]);
        return {};
    }));
    ASSERT_FALSE(db->Close());
}

TEST(ChainStateRecords, StoredOutputsAndJournal) {
    layoutFixture f;
    auto& tx = *f.tx;
    wire::OutPoint op{hashOf(1), 2};
    utxoEntryMap m{{op, std::make_shared<UtxoEntry>(5, wire::Script(p2pkh(1)), 3, wire::TokenData{},
                                                    tfModified)}};
    ASSERT_FALSE(dbPutUtxoEntries(tx, m));
    auto e = dbFetchUtxoEntry(tx, op);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->Amount(), 5);
    // The map shares the entry, so this spends the very one handed to the next put. Spent outputs
    // have to be deleted; storing one is refused.
    m[op]->Spend();
    EXPECT_EQ(dbPutUtxoEntries(tx, m).Message(),
              "assertion failed: trying to store nil or spent entry");
    ASSERT_FALSE(dbDeleteUtxoEntries(tx, {op}));
    // An absent output is a success holding a null entry, not an error.
    EXPECT_FALSE(*dbFetchUtxoEntry(tx, op));

    f.putIn(utxoSetBucketName, outpointKey(op), {0x03, 0x32});
    auto bad = dbFetchUtxoEntry(tx, op);
    ASSERT_FALSE(bad);
    expectCorruption(bad.error(), "corrupt utxo entry for " + op.String() +
                                      ": unable to decode utxo: unexpected end of data after "
                                      "compressed amount");

    // The spender has one input, and the coinbase's does not count, so the journal must hold one
    // spent output for this block.
    auto spender = msgTx({{hashOf(9), 0}}, {txOut(1, p2pkh(2))});
    auto block = makeBlock(10, {coinbase(1, {txOut(50, p2pkh(1))}), spender});
    auto missing = dbFetchSpendJournalEntry(tx, *block);
    ASSERT_FALSE(missing);
    // A missing journal row where spends are expected is an assertion error, unlike a row that is
    // there but cannot be decoded.
    EXPECT_TRUE(missing.error().As<AssertError>());
    EXPECT_EQ(missing.error().Message(),
              "assertion failed: mismatched spend journal serialization - no serialization for "
              "expected 1 stxos");
    // The single byte is read as the header code, and the data ends there.
    f.putIn(spendJournalBucketName, block->Hash(), {0x03});
    auto corrupt = dbFetchSpendJournalEntry(tx, *block);
    ASSERT_FALSE(corrupt);
    expectCorruption(corrupt.error(), "corrupt spend information for " + block->Hash().String() +
                                          ": unable to decode stxo for " + hashOf(9).String() +
                                          ":0: unexpected end of data after header code");
    std::vector<SpentTxOut> stxos = {{7, p2pkh(3), 4, false}};
    ASSERT_FALSE(dbPutSpendJournalEntry(tx, block->Hash(), stxos));
    EXPECT_EQ(*dbFetchSpendJournalEntry(tx, *block), stxos);
    ASSERT_FALSE(dbRemoveSpendJournalEntry(tx, block->Hash()));

    // A block whose transactions after the coinbase spend nothing has no entry.
    auto lone = makeBlock(11, {coinbase(2, {txOut(50, p2pkh(1))})});
    // No spends are expected, so the missing row that was an error for the block above gives an
    // empty list here.
    auto empty = dbFetchSpendJournalEntry(tx, *lone);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace blockchain
