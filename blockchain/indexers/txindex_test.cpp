/*
 * Exercises the transaction index against a real test database: recovery of the ID counter,
 * connects and disconnects, deferred writes, damaged rows, rollback and dropping. Most tests share
 * a fixture that creates the buckets and wraps each connect or disconnect in an update of its own,
 * then inspect the result through the index's lookups or the raw rows. The last test leaves the
 * index aside and compares blockTxLocs with the locations a fully decoded block reports.
 */
#include "blockchain/indexers/txindex.h"

#include "base/endian.h"
#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/manager.h"
#include "blockchain/indexers/testutil_test.h"

namespace indexers {
namespace {

using namespace indexers::testing;

// Each test starts with fresh, empty buckets. Init is left to the test, since some fill the
// buckets before calling it.
struct txIndexFixture : ::testing::Test {
    void SetUp() override {
        idx = NewTxIndex(t.db.get());
        ASSERT_FALSE(t.update([&](database::Tx& tx) { return idx->Create(tx); }));
    }
    base::Error connect(const vornutil::Block& b) {
        return t.update([&](database::Tx& tx) { return idx->ConnectBlock(tx, b, {}); });
    }
    base::Error disconnect(const vornutil::Block& b) {
        return t.update([&](database::Tx& tx) { return idx->DisconnectBlock(tx, b, {}); });
    }
    // A read error also comes back as nullopt, but it has already failed the test through
    // EXPECT_TRUE, so a nullopt in a passing test means that there is no entry.
    std::optional<database::BlockRegion> region(const chainhash::Hash& h) {
        auto r = idx->TxBlockRegion(h);
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r : std::nullopt;
    }
    std::optional<uint32_t> idOf(const chainhash::Hash& h) {
        std::optional<uint32_t> id;
        EXPECT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
            auto r = dbFetchBlockIDByHash(tx, h);
            if (r) id = *r;
            // The condition covers both a found ID and errNoBlockIDEntry; an unknown hash
            // therefore yields nullopt, while every other error reaches the EXPECT_FALSE around
            // the view.
            return r || r.error() == errNoBlockIDEntry ? base::Error() : r.error();
        }));
        return id;
    }
    // Declared before idx so that it is destroyed after it: the index keeps a plain pointer to
    // this database.
    testDB t;
    std::shared_ptr<TxIndex> idx;
};

using TxIndexStore = txIndexFixture;

// Checks the result of Init and also its path, by way of the trace lines it logs.
TEST_F(TxIndexStore, StartUpSearchFindsTheHighestID) {
    struct searchCase {
        uint32_t used;  // IDs 1 to used are stored
        std::string forward;
        std::string lastBinary;  // empty: no bisection
    };
    // With one ID the probe finds 1 and misses 100001, and the bisection then shrinks the upper
    // bound down to 2. With none, the first probe already misses and no bisection runs.
    const std::vector<searchCase> cases = {
        {0, "Forward scan (highest known 0, next unknown 1)", ""},
        {1, "Forward scan (highest known 1, next unknown 100001)",
         "Binary scan (highest known 1, next unknown 2)"},
        {250000, "Forward scan (highest known 200001, next unknown 300001)",
         "Binary scan (highest known 250000, next unknown 250001)"},
    };
    // Kept across the cases, which must therefore be in ascending order: the third adds IDs 2 to
    // 250000 to the one already stored.
    uint32_t written = 0;
    for (const auto& c : cases) {
        ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
            for (; written < c.used; written++) {
                chainhash::Hash h;
                // The ID in the first four bytes makes each hash distinct, so no row of the hash
                // bucket overwrites another.
                base::PutLE32(h.data(), written + 1);
                if (auto err = dbPutBlockIDIndexEntry(tx, h, written + 1)) return err;
            }
            return {};
        }));
        // The scan lines are logged at trace level, so the capture has to be opened that low.
        capturedLog log(vornlog::LevelTrace);
        ASSERT_FALSE(idx->Init());
        EXPECT_EQ(idx->curBlockID(), c.used);
        EXPECT_TRUE(log.has(c.forward)) << log.text();
        EXPECT_EQ(log.has("Binary scan"), !c.lastBinary.empty());
        if (!c.lastBinary.empty()) {
            // One line is logged per bisection step; only the last shows the bounds next to each
            // other.
            auto last = log.text().rfind("Binary scan");
            EXPECT_EQ(log.text().substr(last, c.lastBinary.size()), c.lastBinary);
        }
        EXPECT_TRUE(log.has(fmt::format("Current internal block ID: {}", c.used)));
    }
}

// Block b takes ID 2 and gives it up when disconnected, so its sibling c, on the same parent,
// receives 2 again. Without the reuse the IDs would have a gap and the search in Init could stop
// at the wrong place.
TEST_F(TxIndexStore, IDsFollowConnectsAndAreReusedAfterADisconnect) {
    auto a = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(1)))});
    auto b = makeBlock(a->Hash(), 1, {makeCoinbase(2, p2pkh(hash20(2))), makeTx({}, {{0x51}}, 7)});
    auto c = makeBlock(a->Hash(), 1, {makeCoinbase(3, p2pkh(hash20(3)))});
    ASSERT_FALSE(idx->Init());
    ASSERT_FALSE(connect(*a));
    ASSERT_FALSE(connect(*b));
    EXPECT_EQ(idOf(a->Hash()), 1u);
    EXPECT_EQ(idOf(b->Hash()), 2u);
    ASSERT_FALSE(disconnect(*b));
    EXPECT_EQ(idx->curBlockID(), 1u);
    // Both the block's ID and its transactions' entries must be gone, as they live in different
    // buckets.
    EXPECT_EQ(idOf(b->Hash()), std::nullopt);
    EXPECT_EQ(region(b->Transactions()[1]->Hash()), std::nullopt);
    ASSERT_FALSE(connect(*c));
    EXPECT_EQ(idOf(c->Hash()), 2u);

    // The regions read back the transactions' own bytes from the stored block.
    ASSERT_FALSE(t.update([&](database::Tx& tx) { return tx.StoreBlock(*c); }));
    // The lookup needs only the index buckets; the stored block matters for reading the bytes
    // behind the region.
    auto r = region(c->Transactions()[0]->Hash());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Hash, c->Hash());
    ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        auto bytes = tx.FetchBlockRegion(*r);
        EXPECT_TRUE(bytes);
        base::BytesWriter w;
        EXPECT_FALSE(c->MsgBlock()->Transactions[0]->Serialize(w));
        // Equality with the serialized transaction proves offset and length together, since an
        // error in either would change the bytes.
        EXPECT_EQ(*bytes, w.Data());
        return {};
    }));
    // A restart finds the same counter.
    ASSERT_FALSE(idx->Init());
    // The value now comes from the buckets, which hold IDs 1 and 2, and not from the counter that
    // the connects left in memory.
    EXPECT_EQ(idx->curBlockID(), 2u);
}

// The index has one row per transaction hash, so connecting b replaces the entry pointing to a.
// Disconnecting b deletes that row and does not bring the older one back.
TEST_F(TxIndexStore, ATransactionInTwoBlocksKeepsTheLaterEntryUntilItsBlockGoes) {
    auto dup = makeCoinbase(9, p2pkh(hash20(9)));
    auto a = makeBlock({}, 0, {dup});
    auto b = makeBlock(a->Hash(), 1, {dup}, 1);
    ASSERT_FALSE(idx->Init());
    ASSERT_FALSE(connect(*a));
    ASSERT_FALSE(connect(*b));
    EXPECT_EQ(region(dup->TxHash())->Hash, b->Hash());
    ASSERT_FALSE(disconnect(*b));
    EXPECT_EQ(region(dup->TxHash()), std::nullopt);
    // Its entry is gone, so the first block can no longer be disconnected whole.
    auto err = disconnect(*a);
    EXPECT_EQ(err.Message(), fmt::format("can't remove non-existent transaction {} from the "
                                         "transaction index",
                                         dup->TxHash()));
}

// The rows of the transaction index, key and value.
std::vector<std::pair<base::Bytes, base::Bytes>> txIndexRows(testDB& t) {
    // Keys and values are copied, because the result is used after the view that supplied the
    // spans has ended.
    std::vector<std::pair<base::Bytes, base::Bytes>> rows;
    EXPECT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        return metaBucket(tx, txIndexKey)->ForEach([&](base::ByteSpan k, base::ByteSpan v) {
            rows.emplace_back(base::Bytes(k.begin(), k.end()), base::Bytes(v.begin(), v.end()));
            return base::Error();
        });
    }));
    return rows;
}

// The same two blocks go into two databases, one with direct puts and one deferred, and the
// resulting rows have to match byte for byte.
TEST_F(TxIndexStore, EntriesDeferredToTheUpdatesEndAreThoseOfOnePutAfterAnother) {
    // Enough transactions per block that they go in as one run; one of them is in
    // both blocks, and the later block's entry is the one kept.
    auto dup = makeTx({}, {{0x52}}, 99);
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    chainhash::Hash prev;
    for (int h = 0; h < 2; h++) {
        std::vector<std::shared_ptr<wire::MsgTx>> txs{makeCoinbase(h, p2pkh(hash20(h)))};
        // The last argument runs from 0 to 29 in the first block and from 100 to 129 in the
        // second, so that dup is the only transaction the blocks have in common.
        for (uint32_t i = 0; i < 30; i++) txs.push_back(makeTx({}, {{0x51}}, 100 * h + i));
        // Position 5 in the first block and 15 in the second.
        txs.insert(txs.begin() + 5 + 10 * h, dup);
        blocks.push_back(makeBlock(prev, h, txs));
        prev = blocks.back()->Hash();
    }
    ASSERT_FALSE(idx->Init());
    for (const auto& b : blocks) ASSERT_FALSE(connect(*b));

    testDB deferredDB;
    auto deferred = NewTxIndex(deferredDB.db.get());
    ASSERT_FALSE(deferredDB.update([&](database::Tx& tx) { return deferred->Create(tx); }));
    ASSERT_FALSE(deferred->Init());
    // With fail set, the update ends in an error after the connects but before WriteDeferred,
    // which leaves the clean-up to the callback that DeferWrites registered.
    auto connectAll = [&](bool fail) {
        return deferredDB.update([&](database::Tx& tx) -> base::Error {
            deferred->DeferWrites(tx);
            for (const auto& b : blocks) {
                if (auto err = deferred->ConnectBlock(tx, *b, {})) return err;
            }
            if (fail) return base::New("failed");
            return deferred->WriteDeferred(tx);
        });
    };
    // A failed update leaves nothing deferred behind for the next.
    ASSERT_TRUE(connectAll(true));
    EXPECT_TRUE(txIndexRows(deferredDB).empty());
    // The same index object is used again. Its counter must be back at 0 so that the blocks get
    // IDs 1 and 2 once more; other IDs would show up in the row values compared below.
    ASSERT_FALSE(connectAll(false));
    auto rows = txIndexRows(t);
    // Each block has a coinbase, 30 transactions and dup, 32 in all. Two blocks make 64 entries,
    // and the shared hash leaves 63 rows.
    EXPECT_EQ(rows.size(), 63u);
    EXPECT_EQ(txIndexRows(deferredDB), rows);
    auto r = deferred->TxBlockRegion(dup->TxHash());
    // Two checks in one: the lookup succeeded, and it found an entry.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Hash, blocks[1]->Hash());
}

TEST_F(TxIndexStore, DamagedEntriesAreCorruptionAndUnknownHashesNone) {
    chainhash::Hash txHash, blockHash, unknown;
    txHash[0] = 1;
    blockHash[0] = 2;
    unknown[0] = 3;
    struct damageCase {
        const char* name;
        base::Bytes entry;                   // under txHash
        std::optional<base::Bytes> idValue;  // under blockHash in "idbyhashidx"
        std::string want;                    // message of the corruption error
    };
    // A well-formed entry with block ID 5, offset 0 and length 0. It is damaged only in that no
    // hash is stored under ID 5.
    base::Bytes good(12, 0);
    base::PutLE32(good.data(), 5);
    const std::vector<damageCase> cases = {
        {"11-byte entry", base::Bytes(11, 0), std::nullopt,
         fmt::format("corrupt transaction index entry for {}", txHash)},
        {"unknown block ID", good, std::nullopt,
         fmt::format("corrupt transaction index entry for {}: no entry in the block ID index",
                     txHash)},
        {"short block-ID value", good, base::Bytes{5, 0, 0},
         fmt::format("corrupt block ID index entry for block {}", blockHash)},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
            // The same key is used every time, so each case replaces the entry of the one before.
            if (auto err = dbPutTxIndexEntry(tx, txHash, c.entry)) return err;
            if (!c.idValue) return {};
            return metaBucket(tx, idByHashIndexBucketName)->Put(blockHash, *c.idValue);
        }));
        ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
            base::Error err;
            // The third case damages the hash-to-ID row, which a transaction lookup never reads,
            // so it goes through dbFetchBlockIDByHash instead.
            if (c.idValue) {
                auto r = dbFetchBlockIDByHash(tx, blockHash);
                err = r ? base::Error() : r.error();
            } else {
                auto r = dbFetchTxIndexEntry(tx, txHash);
                err = r ? base::Error() : r.error();
            }
            EXPECT_TRUE(database::IsErrorCode(err, database::ErrCorruption)) << c.name;
            EXPECT_EQ(err.Message(), c.want) << c.name;
            return {};
        }));
    }
    EXPECT_EQ(region(unknown), std::nullopt);
}

// Covers both directions: a failed connect must not leave the counter raised, nor a failed
// disconnect leave it lowered.
TEST_F(TxIndexStore, ARolledBackUpdateLeavesTheCounterAtTheCommittedState) {
    auto a = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(1)))});
    auto b = makeBlock(a->Hash(), 1, {makeCoinbase(2, p2pkh(hash20(2)))});
    ASSERT_FALSE(idx->Init());
    ASSERT_FALSE(connect(*a));
    // The chain's update fails after the index wrote its part.
    auto err = t.update([&](database::Tx& tx) -> base::Error {
        if (auto err = idx->ConnectBlock(tx, *b, {})) return err;
        // Inside the update the counter has already moved; it returns to 1 only when the
        // transaction ends without a commit.
        EXPECT_EQ(idx->curBlockID(), 2u);
        return base::New("later step failed");
    });
    EXPECT_EQ(err.Message(), "later step failed");
    EXPECT_EQ(idx->curBlockID(), 1u);
    err = t.update([&](database::Tx& tx) -> base::Error {
        if (auto err = idx->DisconnectBlock(tx, *a, {})) return err;
        return base::New("later step failed");
    });
    EXPECT_EQ(idx->curBlockID(), 1u);
    ASSERT_FALSE(connect(*b));
    // Had the failed disconnect left the counter at 0, b would have taken ID 1, which still
    // belongs to a.
    EXPECT_EQ(idOf(b->Hash()), 2u);
    EXPECT_EQ(idOf(a->Hash()), 1u);
}

TEST(TxIndexDrop, DropsTheIndexAndTheBlockIDBucketsWhenTheAddressIndexIsAbsent) {
    testDB t;
    auto idx = NewTxIndex(t.db.get());
    auto a = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(1)))});
    ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
        if (auto err = idx->Create(tx)) return err;
        if (auto err = idx->ConnectBlock(tx, *a, {})) return err;
        // Stored by hand, as ConnectBlock writes no tip; the checks at the end need one to see
        // that the drop removes it.
        return dbPutIndexerTip(tx, txIndexKey, a->Hash(), 0);
    }));
    capturedLog log;
    ASSERT_FALSE(DropTxIndex(*t.db, nullptr));
    EXPECT_TRUE(log.has("Not dropping address index because it does not exist"));
    EXPECT_TRUE(log.has("Dropped transaction index"));
    ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        for (auto name : {txIndexKey, idByHashIndexBucketName, hashByIDIndexBucketName}) {
            EXPECT_FALSE(metaBucket(tx, name)) << name;
        }
        // The tips bucket itself stays. What must be gone are the row under the index key and the
        // one under its drop key.
        auto tips = metaBucket(tx, indexTipsBucketName);
        EXPECT_FALSE(*tips->Get(base::AsBytes(txIndexKey)));
        EXPECT_FALSE(*tips->Get(indexDropKey(txIndexKey)));
        return {};
    }));
}

}  // namespace
}  // namespace indexers

namespace indexers {
namespace {

// Locations read from the lengths alone agree with a full decode, at every CompactSize
// width of counts and scripts and with token prefixes; bytes cut short are an error.
TEST(TxLocations, AgreeWithTheFullDecodeAndFailOnShortBytes) {
    // The nonce and lock time only give the fields non-zero values; the shapes passed to addTx
    // below are what varies the layout.
    auto msg = std::make_shared<wire::MsgBlock>();
    msg->Header.Nonce = 7;
    auto addTx = [&](size_t ins, size_t sigLen, size_t outs, size_t pkLen, bool token) {
        auto tx = std::make_shared<wire::MsgTx>(2);
        for (size_t i = 0; i < ins; i++) {
            wire::TxIn in;
            in.PreviousOutPoint.Index = static_cast<uint32_t>(i);
            in.SignatureScript = base::Bytes(sigLen, 0x51);
            tx->TxIn.push_back(in);
        }
        for (size_t o = 0; o < outs; o++) {
            wire::TxOut out;
            out.Value = 1000 + static_cast<int64_t>(o);
            out.PkScript = base::Bytes(pkLen, 0x6a);
            if (token) {
                out.TokenData.CategoryID[0] = 1;
                out.TokenData.BitField = wire::HAS_AMOUNT;
                out.TokenData.Amount = 70000;
            }
            tx->TxOut.push_back(out);
        }
        tx->LockTime = 9;
        msg->Transactions.push_back(tx);
    };
    // A CompactSize takes 1 byte up to 252, 3 bytes from 253 and 5 bytes from 65536. The calls sit
    // on these limits: scripts of 252, 253 and 65536 bytes and a count of 253 inputs, so a misread
    // width shifts every later location.
    addTx(1, 0, 1, 25, false);
    addTx(1, 252, 2, 253, false);
    addTx(253, 1, 1, 0, true);
    addTx(2, 65536, 300, 22, false);
    addTx(1, 72, 2, 25, true);

    base::BytesWriter w(static_cast<size_t>(msg->SerializeSize()));
    ASSERT_FALSE(msg->VornEncode(w, 0, wire::BaseEncoding));
    base::Bytes bytes = w.Take();
    auto decoded = vornutil::NewBlockFromBytes(bytes);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    auto want = (*decoded)->TxLoc();
    ASSERT_TRUE(want);
    auto got = blockTxLocs(**decoded);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < want->size(); i++) {
        EXPECT_EQ((*got)[i].TxStart, (*want)[i].TxStart) << i;
        EXPECT_EQ((*got)[i].TxLen, (*want)[i].TxLen) << i;
    }
    // A block made from the record alone serializes it first.
    auto fromRecord = blockTxLocs(*vornutil::NewBlock(msg));
    ASSERT_TRUE(fromRecord);
    // The last start depends on the lengths of all transactions before it, so this one comparison
    // stands for the whole list.
    EXPECT_EQ(fromRecord->back().TxStart, want->back().TxStart);

    // The cuts leave nothing, half a header, the 80-byte header with the one-byte transaction
    // count, half the block, and all but the last byte.
    for (size_t cut : {size_t(0), size_t(40), size_t(81), bytes.size() / 2, bytes.size() - 1}) {
        // Pairs the complete record with the shortened bytes, so the error can only come from
        // reading locations out of those bytes.
        auto b = vornutil::NewBlockFromBlockAndBytes(
            msg, base::Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)));
        auto r = blockTxLocs(*b);
        ASSERT_FALSE(r) << cut;
        EXPECT_TRUE(database::IsErrorCode(r.error(), database::ErrCorruption)) << cut;
    }
}

}  // namespace
}  // namespace indexers
