/*
 * Tests the header layout, block round trips, transaction offsets and the limits on the
 * transaction count. Blocks are built from SampleHeader and transactions of known size, so
 * expected offsets can be worked out by hand. The count tests append a bare count to a valid
 * header and run it through both stream and in-memory readers, because the two take different
 * paths to an error.
 */
#include "wire/msgblock.h"

#include <gtest/gtest.h>

#include "wire/common.h"
#include "wire/testutil_test.h"

namespace wire {
namespace {

using testing::Hex;
using testing::StreamReader;

BlockHeader SampleHeader() {
    BlockHeader h;
    h.Version = -1;
    // Different fill bytes for the two hashes make a swapped field order visible.
    h.PrevBlock.bytes.fill(0x11);
    h.MerkleRoot.bytes.fill(0x22);
    h.Timestamp = Timestamp(std::chrono::seconds(0x5a5b5c5d));
    h.Bits = 0x1d00ffff;
    h.Nonce = 0x01020304;
    return h;
}

// A transaction of exactly `size` bytes (size >= 51 and < 304).
std::shared_ptr<MsgTx> TxOfSize(size_t size) {
    auto tx = std::make_shared<MsgTx>(1);
    // The fixed parts take 51 bytes: version 4, input count 1, outpoint 36, script length 1,
    // sequence 4, output count 1 and lock time 4. The script fills the rest; from 253 script bytes
    // its length would need three bytes, hence the upper bound of 304.
    tx->AddTxIn(NewTxIn(OutPoint{}, base::Bytes(size - 51, 0x51)));
    return tx;
}

TEST(BlockHeader, LayoutAndHash) {
    BlockHeader h = SampleHeader();
    base::BytesWriter w;
    ASSERT_FALSE(h.Serialize(w));
    auto b = w.Take();
    ASSERT_EQ(b.size(), 80u);
    EXPECT_EQ(base::HexEncode(base::ByteSpan(b).subspan(0, 4)), "ffffffff");
    EXPECT_EQ(b[4], 0x11);
    EXPECT_EQ(b[36], 0x22);
    // Offset 68 follows the version and two hashes (4 + 32 + 32); time, bits and nonce are each
    // little-endian.
    EXPECT_EQ(base::HexEncode(base::ByteSpan(b).subspan(68, 12)), "5d5c5b5affff001d04030201");
    EXPECT_EQ(h.BlockHash(), chainhash::DoubleHashH(b));

    BlockHeader back;
    base::BytesReader r(b);
    ASSERT_FALSE(back.Deserialize(r));
    EXPECT_EQ(back, h);

    // The time field has 32 bits, so 2^32 seconds is written as its low half, zero.
    h.Timestamp = Timestamp(std::chrono::seconds(int64_t{1} << 32));
    base::BytesWriter w2;
    ASSERT_FALSE(h.Serialize(w2));
    EXPECT_EQ(base::HexEncode(base::ByteSpan(w2.Data()).subspan(68, 4)), "00000000");

    base::BytesReader shortR(base::ByteSpan(b).subspan(0, 79));
    EXPECT_EQ(back.Deserialize(shortR), base::ErrUnexpectedEOF);
}

TEST(MsgBlock, RoundTripAndTxLoc) {
    MsgBlock blk = NewMsgBlock(SampleHeader());
    blk.AddTransaction(TxOfSize(100));
    blk.AddTransaction(TxOfSize(250));
    base::BytesWriter w;
    ASSERT_FALSE(blk.Serialize(w));
    auto b = w.Take();
    EXPECT_EQ(blk.SerializeSize(), static_cast<int>(b.size()));

    MsgBlock back;
    base::BytesReader r(b);
    auto locs = back.DeserializeTxLoc(r);
    ASSERT_TRUE(locs) << locs.error().Message();
    // The first transaction starts after 80 header bytes and a one-byte count; the second at 81 +
    // 100 = 181.
    EXPECT_EQ(*locs, (std::vector<TxLoc>{{81, 100}, {181, 250}}));
    ASSERT_EQ(back.Transactions.size(), 2u);
    // Compares the transactions themselves, since the decoded block holds its own objects behind
    // different pointers.
    EXPECT_EQ(*back.Transactions[1], *blk.Transactions[1]);
    EXPECT_EQ(back.BlockHash(), blk.BlockHash());
    EXPECT_EQ(back.TxHashes(), blk.TxHashes());
    MsgBlock withLocs;
    base::BytesReader r2(b);
    std::vector<TxLoc> locs2;
    ASSERT_FALSE(withLocs.VornDecode(r2, 0, BaseEncoding, locs2));
    EXPECT_EQ(locs2, *locs);
    EXPECT_EQ(withLocs.TxHashes(), blk.TxHashes());

    MsgBlock viaStream;
    StreamReader sr(b);
    ASSERT_FALSE(viaStream.Deserialize(sr));
    EXPECT_EQ(viaStream.TxHashes(), blk.TxHashes());
}

TEST(MsgBlock, Counts) {
    base::BytesWriter w;
    ASSERT_FALSE(SampleHeader().Serialize(w));
    auto header = w.Take();
    // Copies the header on each call, so one case's count does not leak into the next.
    auto withCount = [&](const char* hex) {
        auto b = header;
        auto c = Hex(hex);
        b.insert(b.end(), c.begin(), c.end());
        return b;
    };
    {
        auto b = withCount("00");
        MsgBlock blk;
        base::BytesReader r(b);
        ASSERT_FALSE(blk.Deserialize(r));
        EXPECT_TRUE(blk.Transactions.empty());
        EXPECT_TRUE(blk.TxHashes().empty());
    }
    struct Case {
        const char* count;
        bool stream;
        std::string err;
    } cases[] = {
        {"fe0150c300", true, "EOF"},  // 12,800,001 passes the check
        {"fe0250c300", true,
         "MsgBlock.VornDecode: too many transactions to fit into a block [count 12800002, max "
         "12800001]"},
        // In memory a count the bytes left cannot hold fails with the end of the input.
        {"fe0150c300", false, "EOF"},
    };
    for (const auto& c : cases) {
        auto b = withCount(c.count);
        MsgBlock blk;
        base::Error err;
        if (c.stream) {
            StreamReader sr(b);
            err = blk.Deserialize(sr);
        } else {
            base::BytesReader r(b);
            err = blk.Deserialize(r);
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), c.err);
        // A stream reserves at most 4096 slots before reading, and an in-memory reader fails
        // before reserving, so a huge count costs little memory.
        EXPECT_LE(blk.Transactions.capacity(), 4096u);
    }
    auto b = withCount("fe0250c300");
    base::BytesReader r(b);
    MsgBlock blk;
    // The same limit, but the message names the method that was called.
    EXPECT_EQ(blk.DeserializeTxLoc(r).error().Message(),
              "MsgBlock.DeserializeTxLoc: too many transactions to fit into a block [count "
              "12800002, max 12800001]");
    b = withCount("fe0150c300");
    base::BytesReader r2(b);
    EXPECT_EQ(blk.DeserializeTxLoc(r2).error().Message(), "EOF");
    // Recording the places changes none of the decoder's errors.
    std::vector<TxLoc> locs;
    b = withCount("fe0250c300");
    base::BytesReader r3(b);
    EXPECT_EQ(blk.VornDecode(r3, 0, BaseEncoding, locs).Message(),
              "MsgBlock.VornDecode: too many transactions to fit into a block [count 12800002, "
              "max 12800001]");
}

TEST(MsgBlock, SizeCountsAThreeByteCount) {
    MsgBlock blk = NewMsgBlock(SampleHeader());
    auto tx = std::make_shared<MsgTx>(1);
    // 253 is the first count that takes three bytes. One empty transaction of 10 bytes is shared
    // by all the entries, and each entry is still counted and written.
    for (int i = 0; i < 253; ++i) blk.AddTransaction(tx);
    EXPECT_EQ(blk.SerializeSize(), 80 + 3 + 253 * 10);
    base::BytesWriter w;
    ASSERT_FALSE(blk.Serialize(w));
    EXPECT_EQ(w.Size(), static_cast<size_t>(blk.SerializeSize()));
    EXPECT_EQ(blk.Command(), "block");
    blk.ClearTransactions();
    EXPECT_TRUE(blk.Transactions.empty());
}

}  // namespace
}  // namespace wire
