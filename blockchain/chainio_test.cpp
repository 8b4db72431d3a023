/*
 * Stores block nodes through a real database and reads them back with a cursor, then checks the
 * row decoder on lengths around 81 bytes and the key layout. The nodes come from nodeAt and have
 * no parents, so each row can be compared with its node alone.
 */
#include "blockchain/chainio.h"

#include <gtest/gtest.h>

#include "base/endian.h"
#include "base/io.h"
#include "blockchain/testutil_test.h"

namespace blockchain {
namespace {

// The node has no parent to take its height from, so the height is set by hand after
// initBlockNode. Timestamp and nonce depend on the height, which gives each node its own hash.
blockNode nodeAt(int32_t height, blockStatus status) {
    wire::BlockHeader h;
    h.Version = 0x20000000;
    h.Timestamp = wire::Timestamp(std::chrono::seconds(1600000000 + height));
    h.Bits = 0x207fffff;
    h.Nonce = static_cast<uint32_t>(height);
    blockNode n;
    initBlockNode(n, h, nullptr);
    n.height = height;
    n.status = status;
    return n;
}

TEST(BlockIndexRows, CursorMeetsRowsInHeightOrder) {
    // Inserted out of order on purpose. The heights also tell byte orders apart: as little-endian
    // keys 65536 (00 00 01 00) would come before 256 (00 01 00 00) and 1 (01 00 00 00), the
    // reverse of what is expected below.
    testing::testDB store;
    std::vector<blockNode> nodes = {nodeAt(65536, statusDataStored), nodeAt(1, statusValid),
                                    nodeAt(256, statusValidateFailed | statusDataStored)};
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the transaction
    // succeeded.
    ASSERT_FALSE(store.db->Update([&](database::Tx& tx) -> base::Error {
        for (const auto& n : nodes) {
            if (auto err = dbStoreBlockNode(tx, n)) return err;
        }
        return {};
    }));

    std::vector<uint32_t> heights;
    ASSERT_FALSE(store.db->View([&](database::Tx& tx) -> base::Error {
        auto bucket = tx.Metadata()->NestedBucket(base::AsBytes(blockIndexBucketName));
        auto cur = bucket->Cursor();
        for (bool ok = cur->First(); ok; ok = cur->Next()) {
            auto key = *cur->Key();
            EXPECT_EQ(key.size(), blockIndexKeySize);
            uint32_t h = base::GetBE32(key.data());
            heights.push_back(h);
            auto row = deserializeBlockRow(*cur->Value());
            EXPECT_TRUE(row);
            // The height in the key selects the node, since the cursor's order differs from that
            // of the vector.
            const blockNode& n = *std::find_if(nodes.begin(), nodes.end(), [&](const blockNode& b) {
                return b.height == int32_t(h);
            });
            EXPECT_EQ(row->first, n.Header());
            EXPECT_EQ(row->second, n.status);
            EXPECT_TRUE(std::equal(key.begin() + 4, key.end(), n.hash.bytes.begin()));
        }
        return {};
    }));
    EXPECT_EQ(heights, (std::vector<uint32_t>{1, 256, 65536}));
}

TEST(BlockIndexRows, RowLengths) {
    blockNode n = nodeAt(7, statusDataStored | statusValid);
    auto full = serializeBlockRow(n);
    base::Bytes row(full.begin(), full.end());

    base::Bytes longer = row;
    longer.push_back(0xee);  // 82 bytes: the extra byte is ignored
    auto got = deserializeBlockRow(longer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, n.Header());
    EXPECT_EQ(got->second, statusDataStored | statusValid);

    // Each length is a prefix of the valid row. At 79 bytes the header breaks off midway, while at
    // 0 the reader is at the end before its first byte, hence the different errors.
    struct {
        size_t len;
        base::Error want;
    } shortCases[] = {
        {80, base::ErrEOF},  // the status byte is missing
        {79, base::ErrUnexpectedEOF},
        {0, base::ErrEOF},
    };
    for (const auto& c : shortCases) {
        auto r = deserializeBlockRow(base::ByteSpan(row).first(c.len));
        ASSERT_FALSE(r) << c.len;
        EXPECT_EQ(r.error(), c.want) << c.len << ": " << r.error().Message();
    }
}

TEST(BlockIndexRows, KeyAndMissingBucket) {
    chainhash::Hash h;
    // The two marked bytes are the ends of the hash: 0xaa must follow the four height bytes at
    // index 4, and 0xbb must be the last byte, at index 35.
    h[0] = 0xaa;
    h[31] = 0xbb;
    auto key = blockIndexKey(h, 0x01020304);
    EXPECT_EQ(base::HexEncode(base::ByteSpan(key).first(5)), "01020304aa");
    EXPECT_EQ(key.back(), 0xbb);

    // A bare database is created here because testDB already has the bucket, as the cursor test
    // relies on. The error raised inside the callback must come out of Update with its code
    // intact.
    testing::tempDir dir;
    auto db = database::Create(ffldb::dbType,
                               {(dir.path / "db").string(), database::BitcoinNet{0xd9b4bef9}});
    ASSERT_TRUE(db);
    auto err = (*db)->Update(
        [&](database::Tx& tx) { return dbStoreBlockNode(tx, nodeAt(1, statusNone)); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(database::IsErrorCode(err, database::ErrBucketNotFound)) << err.Message();
    (void)(*db)->Close();
}

}  // namespace
}  // namespace blockchain
