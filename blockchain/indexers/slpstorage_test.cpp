/*
 * Checks how token records are written to and read from the index's buckets, and the order in
 * which a block's transactions are judged. The first tests run metadata through serialization and
 * back, and feed the decoder records of chosen lengths to see which error each gives. Others write
 * sound and damaged records in one update and read them back in a view, once with the index's
 * buckets present and once without them. The last sorts small transaction graphs and compares the
 * result with a fixed order.
 */
#include "blockchain/indexers/slpstorage.h"

#include <gtest/gtest.h>

#include "blockchain/indexers/slptestutil_test.h"
#include "database/error.h"

namespace indexers {
namespace {

using namespace slptesting;

// Fills all 32 bytes with one value, so records under different numbers never share a key and a
// mismatch is easy to read in the hex output.
chainhash::Hash h(uint8_t b) {
    chainhash::Hash out;
    out.bytes.fill(b);
    return out;
}

TEST(SlpStorage, MetadataRecordForms) {
    constexpr auto Child = slp::TokenTypeNft1Child;
    struct {
        const char* name;
        TokenMetadata md;
        // The length tells the forms apart. The ID (32 bytes) and type (2) make 34; a group ID
        // adds 32 for 66; a baton's hash and four-byte output index add 36 for 70.
        size_t size;
    } cases[] = {
        {"plain", {h(1), 1, std::nullopt, std::nullopt, 0}, 34},
        {"group", {h(1), Child, h(2), std::nullopt, 0}, 66},
        {"baton", {h(1), 0x81, std::nullopt, h(3), 2}, 70},
        {"a group leaves no room for a baton", {h(1), Child, h(2), h(3), 2}, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = serializeTokenMetadata(c.md);
        ASSERT_EQ(rec.size(), c.size);
        EXPECT_EQ(base::HexEncode(base::ByteSpan(rec).first(32)), base::HexEncode(h(1)));
        auto back = deserializeTokenMetadata(rec);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->NftGroupID, c.md.NftGroupID);
        // When a group is set the baton is dropped on writing, so the last case reads back without
        // h(3) although it was passed in.
        EXPECT_EQ(back->MintBatonHash, c.md.NftGroupID ? std::nullopt : c.md.MintBatonHash);
        EXPECT_EQ(back->SlpVersion, c.md.SlpVersion);
    }
    auto baton = serializeTokenMetadata({h(1), 1, std::nullopt, h(3), 2});
    // The baton's output index closes the record, low byte first: 2 becomes 02 00 00 00.
    EXPECT_EQ(base::HexEncode(base::ByteSpan(baton).last(4)), "02000000");
}

TEST(SlpStorage, MetadataDecodingErrors) {
    // Builds a record of any length with 0xab as filler and the type in bytes 32 and 33, low byte
    // first. Below 34 bytes there is no room for the type, so the argument has no effect.
    auto withType = [](size_t size, uint16_t type) {
        base::Bytes b(size, 0xab);
        if (size >= 34) {
            b[32] = static_cast<uint8_t>(type);
            b[33] = static_cast<uint8_t>(type >> 8);
        }
        return b;
    };
    struct {
        const char* name;
        base::Bytes record;
        std::string want;  // empty: decodes as a plain record
    } cases[] = {
        {"70 bytes of an nft1 child", withType(70, 0x41),
         "cannot have this stored data length with nft1 child, drop and add slpindex"},
        {"66 bytes of type 1", withType(66, 1),
         "cannot have this stored data length if not nft1 child, drop and add slpindex"},
        {"50 bytes of type 1", withType(50, 1), ""},
        {"33 bytes", withType(33, 0),
         "missing token version type for token metadata of token ID " + h(0xab).String()},
        {"31 bytes", withType(31, 0), "corrupt token metadata entry of 31 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = deserializeTokenMetadata(c.record);
        // Only 66 and 70 bytes promise extra fields. The 50-byte record therefore decodes as a
        // plain one, its 16 bytes after the type ignored and the baton's output left at 0.
        if (c.want.empty()) {
            ASSERT_TRUE(got);
            EXPECT_FALSE(got->NftGroupID);
            EXPECT_FALSE(got->MintBatonHash);
            EXPECT_EQ(got->MintBatonVout, 0u);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message().find(c.want) != std::string::npos, true)
            << got.error().Message();
    }
    // A record too short for even the ID must carry the corruption code, not just the message
    // checked above.
    EXPECT_TRUE(database::IsErrorCode(deserializeTokenMetadata(withType(31, 0)).error(),
                                      database::ErrCorruption));
}

TEST(SlpStorage, StoredRecordsAndTheirFailures) {
    slpFixture f;
    auto txHash = h(7);
    TokenMetadata md = PlainTokenMetadata(h(1), 1);
    ASSERT_FALSE(f.t.update([&](database::Tx& tx) -> base::Error {
        // The token's metadata goes in under number 3 because the transaction record below refers
        // to its token by that number.
        if (auto err = dbPutTokenIDIndexEntry(tx, 3, md)) return err;
        base::Bytes script(37, 0x6a);
        // The token ID hash is left out here, yet the fetch below returns h(1): it is found
        // through token number 3, not taken from the entry passed in.
        return dbPutSlpTxRecord(tx, txHash, SlpTxEntry{3, {}, 1, script});
    }));
    ASSERT_FALSE(f.t.update([&](database::Tx& tx) -> base::Error {
        // The record's shortest sound length and one byte less.
        auto b = metaBucket(tx, slpIndexKey);
        base::Bytes rec = serializeSlpTxRecord(3, 1, base::Bytes(37, 0x6a));
        if (auto err = b->Put(h(8), base::ByteSpan(rec).first(42))) return err;
        // An empty value is reported as a missing entry, not as corruption, unlike the 42-byte one
        // above.
        if (auto err = b->Put(h(9), base::Bytes{})) return err;
        // Two bytes are too few for a token number, and the 20 bytes stored for token 5 below are
        // too few for a token ID; both must read as corrupt.
        if (auto err = metaBucket(tx, tokenIDByHashIndexBucketName)->Put(h(4), base::Bytes{1, 0}))
            return err;
        return metaBucket(tx, tokenMetadataByIDIndexBucketName)
            ->Put(serializeTokenNumber(5), base::Bytes(20, 1));
    }));
    ASSERT_FALSE(f.t.view([&](database::Tx& tx) -> base::Error {
        auto e = dbFetchSlpIndexEntry(tx, txHash);
        EXPECT_TRUE(e) << e.error().Message();
        if (e) {
            EXPECT_EQ(e->TokenID, 3u);
            EXPECT_EQ(e->TokenIDHash, h(1));
            EXPECT_EQ(e->SlpOpReturn.size(), 37u);
        }
        auto short42 = dbFetchSlpIndexEntry(tx, h(8));
        EXPECT_TRUE(database::IsErrorCode(short42.error(), database::ErrCorruption));
        EXPECT_NE(short42.error().Message().find("corrupt slp index entry for " + h(8).String()),
                  std::string::npos);
        EXPECT_EQ(dbFetchSlpIndexEntry(tx, h(9)).error().Message(),
                  "slp entry does not exist " + h(9).String());
        // h(2) and number 4 were never stored, so these lookups give the plain "no entry" errors,
        // which a caller can tell from corruption.
        EXPECT_EQ(dbFetchTokenIDByHash(tx, h(2)).error(), errNoTokenIDHashEntry);
        EXPECT_TRUE(
            database::IsErrorCode(dbFetchTokenIDByHash(tx, h(4)).error(), database::ErrCorruption));
        EXPECT_EQ(dbFetchTokenMetadataByID(tx, 4).error(), errNoTokenMetadataEntry);
        EXPECT_TRUE(database::IsErrorCode(dbFetchTokenMetadataByID(tx, 5).error(),
                                          database::ErrCorruption));
        return {};
    }));
    // An NFT1 child without a group is refused, the number in decimal.
    auto err = f.t.update([&](database::Tx& tx) {
        return dbPutTokenIDIndexEntry(tx, 7, PlainTokenMetadata(h(2), slp::TokenTypeNft1Child));
    });
    EXPECT_EQ(err.Message(), "missing nft group id for NFT child 7");
}

TEST(SlpStorage, MissingBuckets) {
    // A bare testDB has only the tips bucket; the index's own buckets come from Create, which
    // slpFixture calls. Each fetch must then return an error naming its bucket.
    testDB t;
    ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        EXPECT_EQ(dbFetchSlpIndexEntry(tx, h(1)).error().Message(),
                  "bucket nil for key: slptxbyhashidx");
        EXPECT_EQ(dbFetchTokenIDByHash(tx, h(1)).error().Message(),
                  "bucket nil for key: tokenidbyhashidx");
        EXPECT_EQ(dbFetchTokenMetadataByID(tx, 1).error().Message(),
                  "bucket nil for key: tokenhashbyididx");
        return {};
    }));
}

TEST(TopologicallySortTxs, ParentsFirstInPassOrder) {
    auto w = [](std::shared_ptr<wire::MsgTx> tx) { return std::make_shared<vornutil::Tx>(tx); };
    auto a = makeTx({}, {{0x51}, {0x51}}, 1);
    auto b = makeTx({op(a, 0)}, {{0x51}}, 2);
    auto c = makeTx({op(b, 0)}, {{0x51}}, 3);
    auto d = makeTx({}, {{0x51}}, 4);
    // Has parents in two branches, so it must wait until both a and d are placed.
    auto e = makeTx({op(a, 1), op(d, 0)}, {{0x51}}, 5);
    // An input naming an output its parent lacks spends nothing pending.
    auto x = makeTx({op(d, 5)}, {{0x51}}, 6);
    struct {
        const char* name;
        // Each pass takes, in block order, the transactions with no parent still waiting. For e,
        // c, d, b, a, x the first pass takes d, a, x, the second e and b, and the third c.
        std::vector<std::shared_ptr<wire::MsgTx>> in, want;
    } cases[] = {
        {"already sorted", {a, b, c}, {a, b, c}},
        {"reversed chain: one pass each", {c, b, a}, {a, b, c}},
        {"later roots stay in block order within their pass",
         {e, c, d, b, a, x},
         {d, a, x, e, b, c}},
        {"no parent in the block: block order", {d, c, a}, {d, c, a}},
        {"a repeated transaction: its spenders wait on its first copy", {b, a, a}, {a, a, b}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        std::vector<std::shared_ptr<vornutil::Tx>> txs;
        for (const auto& t : cs.in) txs.push_back(w(t));
        auto got = TopologicallySortTxs(txs);
        ASSERT_EQ(got.size(), cs.want.size());
        // Compares pointers, so the sort must hand back the very transactions it was given.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cs.want[i]) << i;
    }
}

}  // namespace
}  // namespace indexers
