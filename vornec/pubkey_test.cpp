/*
 * Runs the big-integer parser and the field-only parser over the same encodings and expects the
 * same outcome from both. Keys come from the testsign helpers, and hex, cat and be32 assemble
 * encodings byte by byte. The tests cover round trips in the three formats, the message for each
 * kind of bad input, the tolerated first byte 0x05, and the choice between the two roots.
 */
#include "vornec/pubkey.h"

#include <gtest/gtest.h>

#include "vornec/testsign_test_helpers.h"

namespace vornec {
namespace {

// Dereferences the decoder's result unchecked, so s must be valid hex.
base::Bytes hex(std::string_view s) { return *base::HexDecode(s); }

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fixed width, unlike BigBytes, so leading zero bytes stay in place as the encodings need.
base::Bytes be32(const BigInt& v) {
    base::Bytes b(32);
    BigPutBytes(v, b.data(), 32);
    return b;
}

const BigInt& P() { return S256()->params.P; }

TEST(PubKey, RoundTripsInEachEncoding) {
    // An odd-y key, an even-y key and one whose X has a leading zero byte.
    std::vector<PublicKey> keys = {testsign::PubKeyFor(1), testsign::PubKeyFor(2)};
    for (uint64_t seed = 0; keys.size() < 3; seed++) {
        // About one key in 256 has an X below 2^248, so the search usually takes a few hundred
        // seeds.
        PublicKey k = testsign::PubKeyFor(testsign::PrivFromSeed(seed));
        if (k.X < (BigInt(1) << 248)) keys.push_back(k);
    }
    for (const auto& k : keys) {
        for (auto enc : {k.SerializeCompressed(), k.SerializeUncompressed(), k.SerializeHybrid()}) {
            auto parsed = ParsePubKey(enc, S256());
            ASSERT_TRUE(parsed) << parsed.error().Message();
            EXPECT_TRUE(parsed->IsEqual(k));
            uint8_t xy[64];
            // An error object tests true when it holds a failure, so false means the key was
            // accepted.
            ASSERT_FALSE(ParsePubKeyS256(enc, xy));
            EXPECT_EQ(base::Bytes(xy, xy + 64), cat({be32(k.X), be32(k.Y)}));
            // Length 33 picks the compressed form and a first byte of 0x04 the uncompressed one;
            // what remains is hybrid, with 0x06 or 0x07.
            base::Bytes again = enc.size() == 33 ? parsed->SerializeCompressed()
                                : enc[0] == 0x04 ? parsed->SerializeUncompressed()
                                                 : parsed->SerializeHybrid();
            EXPECT_EQ(again, enc);
        }
    }
    // Byte 1 is the top byte of X, and zero here shows that the padding was written.
    EXPECT_EQ(keys[2].SerializeCompressed()[1], 0x00);
    EXPECT_TRUE(IsCompressedPubKey(keys[0].SerializeCompressed()));
    EXPECT_FALSE(IsCompressedPubKey(keys[0].SerializeUncompressed()));
}

TEST(PubKey, ParseErrors) {
    PublicKey g = testsign::PubKeyFor(1);  // G, whose y is even
    base::Bytes gx = be32(g.X), gy = be32(g.Y);
    BigInt offX = 0;
    // x >= P whose remainder is a valid x: the point decompresses, then fails the range.
    BigInt bigX = P() + 1;
    while (!decompressPoint(S256(), bigX, false)) bigX += 1;
    // be32 has room for 32 bytes only, and just 2^32 + 977 values lie between P and 2^256, so the
    // search must have ended within them.
    ASSERT_LT(bigX, BigInt(1) << 256);
    // Each input must give the same message from both parsers. X = 0 leaves Y^2 = 7, and 7 is no
    // square modulo P; 0x07 claims an odd y where G's is even; and 0x02 in front of 64 bytes is
    // judged by the rules for length 65.
    struct Case {
        base::Bytes in;
        std::string err;
    } cases[] = {
        {{}, "pubkey string is empty"},
        {cat({{0x04}, gx}), "invalid magic in compressed pubkey string: 4"},
        {cat({{0x02}, gx, gy}), "invalid magic in pubkey str: 2"},
        {cat({{0x07}, gx, gy}), "ybit doesn't match oddness"},
        {cat({{0x02}, gx, {0x00}}), "invalid pub key length 34"},
        {cat({{0x02}, be32(0)}), "invalid square root"},
        {cat({{0x02}, be32(bigX)}), "pubkey X parameter is >= to P"},
        {cat({{0x04}, be32(P()), gy}), "pubkey X parameter is >= to P"},
        {cat({{0x04}, gx, be32(P())}), "pubkey Y parameter is >= to P"},
        {cat({{0x04}, gx, be32(g.Y + 1)}), "pubkey isn't on secp256k1 curve"},
    };
    for (const auto& c : cases) {
        auto r = ParsePubKey(c.in, S256());
        ASSERT_FALSE(r) << base::HexEncode(c.in);
        EXPECT_EQ(r.error().Message(), c.err) << base::HexEncode(c.in);
        uint8_t xy[64];
        auto err = ParsePubKeyS256(c.in, xy);
        EXPECT_EQ(err ? err.Message() : "", c.err) << base::HexEncode(c.in);
    }
}

// The low bit of 0x05 claims an odd y although G's is even, and the key still parses because
// parity is compared for the hybrid form only. Writing it back gives 0x04.
TEST(PubKey, Magic05ParsesAsUncompressed) {
    PublicKey g = testsign::PubKeyFor(1);
    auto r = ParsePubKey(cat({{0x05}, be32(g.X), be32(g.Y)}), S256());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->SerializeUncompressed()[0], 0x04);
    EXPECT_TRUE(r->IsEqual(g));
    uint8_t xy[64];
    EXPECT_FALSE(ParsePubKeyS256(cat({{0x05}, be32(g.X), be32(g.Y)}), xy));
}

TEST(PubKey, DecompressParity) {
    PublicKey g = testsign::PubKeyFor(1);
    // The two roots add up to P, so the odd one must be P - g.Y.
    auto even = decompressPoint(S256(), g.X, false), odd = decompressPoint(S256(), g.X, true);
    ASSERT_TRUE(even && odd);
    EXPECT_EQ(*even, g.Y);
    EXPECT_EQ(*odd, P() - g.Y);
    auto known = ParsePubKey(
        hex("0379be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"), S256());
    ASSERT_TRUE(known);
    // The prefix 0x03 asks for the odd root, so the key has G's x but the negated y.
    EXPECT_EQ(known->Y, P() - g.Y);
}

}  // namespace
}  // namespace vornec
