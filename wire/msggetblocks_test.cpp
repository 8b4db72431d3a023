/*
 * Tests the locator codec shared by getblocks and getheaders: sizes, leading bytes, the hash limit
 * and the error texts, which must name the message type in use.
 */
#include "wire/msggetblocks.h"

#include <gtest/gtest.h>

#include "wire/msggetheaders.h"
#include "wire/msgtestutil_test.h"

namespace wire {
namespace {

using namespace testutil;

chainhash::Hash hashOf(uint8_t b) {
    chainhash::Hash h;
    h.bytes.fill(b);
    return h;
}

TEST(Locator, EncodingAndConstructors) {
    auto gb = NewMsgGetBlocks(hashOf(0xee));
    auto p = *Encode(*gb, ProtocolVersion);
    // 4 version bytes + a 1-byte count of 0 + the 32-byte stop hash.
    ASSERT_EQ(p.size(), 37u);
    // The version is little-endian, 0x00011180 = 70016, and the fifth byte is the empty locator's
    // count.
    EXPECT_EQ(base::HexEncode(base::ByteSpan(p).first(5)), "8011010000");
    EXPECT_EQ(p[5], 0xee);

    auto gh = NewMsgGetHeaders();
    ASSERT_FALSE(gh->AddBlockLocatorHash(hashOf(1)));
    auto q = *Encode(*gh, ProtocolVersion);
    // The version is zero here, unlike in getblocks above; the 01 is the count.
    EXPECT_EQ(base::HexEncode(base::ByteSpan(q).first(5)), "0000000001");
    MsgGetHeaders back;
    ASSERT_FALSE(Decode(back, q, ProtocolVersion));
    ASSERT_EQ(back.BlockLocatorHashes.size(), 1u);
    EXPECT_EQ(back.BlockLocatorHashes[0], hashOf(1));
    EXPECT_EQ(back.HashStop, chainhash::Hash{});
    // 4 + 9 + 500 * 32 + 32.
    EXPECT_EQ(gb->MaxPayloadLength(0), 16045u);
}

TEST(Locator, LimitOf500) {
    MsgGetBlocks full;
    // The cast wraps after 255, so hashes repeat; the list accepts duplicates.
    for (int i = 0; i < 500; ++i) ASSERT_FALSE(full.AddBlockLocatorHash(hashOf(uint8_t(i))));
    EXPECT_EQ(ErrText(full.AddBlockLocatorHash(hashOf(0))),
              "MsgGetBlocks.AddBlockLocatorHash: too many block locator hashes for message [max "
              "500]");
    auto p = *Encode(full, ProtocolVersion);
    EXPECT_EQ(p.size(), full.MaxPayloadLength(0) - 6);  // a 3-byte count, not 9
    // Decodes getblocks bytes as getheaders, which works only while both keep the same layout.
    MsgGetHeaders back;
    ASSERT_FALSE(Decode(back, p, ProtocolVersion));
    EXPECT_EQ(back.BlockLocatorHashes.size(), 500u);

    // Appending to the vector directly skips the check in AddBlockLocatorHash, leaving it to the
    // encoder.
    full.BlockLocatorHashes.push_back(hashOf(0));
    EXPECT_EQ(ErrText(Encode(full, ProtocolVersion).error()),
              "MsgGetBlocks.VornEncode: too many block locator hashes for message [count 501, max "
              "500]");
    MsgGetHeaders over;
    // fd announces a two-byte count and f501 is 501 in little-endian. No hashes follow, so the
    // count must be refused before one is read.
    EXPECT_EQ(ErrText(Decode(over, Hex("00000000fdf501"), ProtocolVersion)),
              "MsgGetHeaders.VornDecode: too many block locator hashes for message [count 501, max "
              "500]");
}

}  // namespace
}  // namespace wire
