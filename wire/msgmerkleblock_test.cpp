#include "wire/msgmerkleblock.h"

#include <gtest/gtest.h>

#include "wire/msgtestutil_test.h"

namespace wire {
namespace {

using namespace testutil;

// A merkle block payload whose hash count and flag length are given, with only as
// many hash bytes as `hashesPresent`.
base::Bytes merklePayload(uint64_t hashCount, uint64_t hashesPresent) {
    base::BytesWriter w;
    (void)writeBlockHeader(w, 0, BlockHeader{});
    (void)writeElement(w, uint32_t{7});
    (void)WriteVarInt(w, 0, hashCount);
    for (uint64_t i = 0; i < hashesPresent; ++i) (void)writeElement(w, chainhash::Hash{});
    return w.Take();
}

TEST(MerkleBlock, EmptyAndRoundTrip) {
    MsgMerkleBlock m;
    auto p = *Encode(m, BIP0037Version);
    EXPECT_EQ(p.size(), 86u);
    m.Transactions = 3;
    chainhash::Hash h;
    h[5] = 9;
    ASSERT_FALSE(m.AddTxHash(h));
    m.Flags = {0x1d};
    MsgMerkleBlock back;
    ASSERT_FALSE(Decode(back, *Encode(m, BIP0037Version), BIP0037Version));
    EXPECT_EQ(back.Hashes, m.Hashes);
    EXPECT_EQ(back.Flags, m.Flags);
    EXPECT_EQ(back.Transactions, 3u);
    EXPECT_EQ(m.MaxPayloadLength(0), Ebs());

    EXPECT_EQ(ErrText(Encode(m, 70000).error()),
              "MsgMerkleBlock.VornEncode: merkleblock message invalid for protocol version 70000");
    EXPECT_EQ(ErrText(Decode(back, p, 70000)),
              "MsgMerkleBlock.VornDecode: merkleblock message invalid for protocol version 70000");
}

TEST(MerkleBlock, Limits) {
    ASSERT_EQ(maxTxPerBlock(), 12800001u);
    ASSERT_EQ(maxFlagsPerMerkleBlock(), 1600000u);

    // A small payload that announces the most hashes fails as a short read,
    // without making room for 12.8 million of them.
    MsgMerkleBlock m;
    EXPECT_EQ(Decode(m, merklePayload(12800001, 2), BIP0037Version), base::ErrEOF);
    EXPECT_EQ(m.Hashes.size(), 2u);
    EXPECT_LE(m.Hashes.capacity(), 2u);
    EXPECT_EQ(ErrText(Decode(m, merklePayload(12800002, 0), BIP0037Version)),
              "MsgMerkleBlock.VornDecode: too many transaction hashes for message [count 12800002, "
              "max 12800001]");

    // Flags: 1,600,000 bytes pass, one more fails in the byte-string reader.
    for (uint64_t n : {uint64_t{1600000}, uint64_t{1600001}}) {
        base::BytesWriter w;
        auto head = merklePayload(0, 0);
        (void)w.Write(head);
        (void)WriteVarBytes(w, 0, base::Bytes(n, 0xff));
        MsgMerkleBlock f;
        EXPECT_EQ(ErrText(Decode(f, w.Data(), BIP0037Version)),
                  n == 1600000 ? ""
                               : "ReadVarBytes: merkle block flags size is larger than the max "
                                 "allowed size [count 1600001, max 1600000]");
    }
    // A huge flag count over a tiny payload is a short read.
    base::Bytes tiny = merklePayload(0, 0);
    tiny.insert(tiny.end(), {0xfe, 0x00, 0x6a, 0x18, 0x00, 0x01});
    MsgMerkleBlock f;
    EXPECT_EQ(Decode(f, tiny, BIP0037Version), base::ErrUnexpectedEOF);

    MsgMerkleBlock enc;
    enc.Flags.assign(1600001, 0);
    EXPECT_EQ(ErrText(Encode(enc, BIP0037Version).error()),
              "MsgMerkleBlock.VornEncode: too many flag bytes for message [count 1600001, max "
              "1600000]");
}

TEST(MerkleBlock, LimitsFollowTheBound) {
    SetLimits(64'000'000);  // ebs 256,000,000
    EXPECT_EQ(maxTxPerBlock(), 25600001u);
    EXPECT_EQ(maxFlagsPerMerkleBlock(), 3200000u);
    EXPECT_EQ(MsgMerkleBlock().MaxPayloadLength(0), 256000000u);
    SetLimits(1);  // ebs 4: one transaction per block
    MsgMerkleBlock m;
    ASSERT_FALSE(m.AddTxHash(chainhash::Hash{}));
    EXPECT_EQ(ErrText(m.AddTxHash(chainhash::Hash{})),
              "MsgMerkleBlock.AddTxHash: too many tx hashes for message [max 1]");
    EXPECT_EQ(m.Hashes.size(), 1u);
    SetLimits(32'000'000);
    EXPECT_EQ(maxTxPerBlock(), 12800001u);
}

}  // namespace
}  // namespace wire
